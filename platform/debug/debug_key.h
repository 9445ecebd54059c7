#pragma once

namespace pf {

// The debug key: whether Caps Lock is toggled on. Read from the keyboard's Caps Lock LED in
// sysfs (readable by every user), re-read at most every 100 ms. The environment variable
// OXA_DEBUG_KEY=1 or 0 overrides it for headless runs.
bool IsDebugKeyOn();

// Tests set the key: 1 on, 0 off, -1 back to the real key.
void SetDebugKeyForTest(int state);

}  // namespace pf
