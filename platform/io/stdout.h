#pragma once
#include <cstddef>

namespace pf {

// Writes to the standard output without ever blocking: when the output is a pipe or terminal
// that cannot take the whole text now, the text is dropped. A reader that went away does not
// raise SIGPIPE. Returns true when the text was written whole.
bool WriteStdoutNonBlocking(const char* text, std::size_t length);

}  // namespace pf
