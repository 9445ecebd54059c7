#pragma once

namespace pf {

// Whether Scroll Lock is toggled on, from the keyboard's Scroll Lock LED in sysfs, re-read at
// most every 100 ms. OXA_SCROLL_KEY=1 or 0 overrides it for headless runs. (Caps Lock is the
// debug key, IsDebugKeyOn.)
bool IsScrollLockOn();

// Tests set the key: 1 on, 0 off, -1 back to the real key.
void SetScrollLockForTest(int state);

}  // namespace pf
