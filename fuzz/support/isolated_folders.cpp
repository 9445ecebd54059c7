// Linked into every fuzz target: from before the fuzzer starts to the end of the process, the
// target runs inside isolated folders (tests/support/isolated_folders.h).
#include "tests/support/isolated_folders.h"

namespace {
const mivtest::IsolatedFolders gFolders;
}  // namespace
