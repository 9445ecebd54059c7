// The main of every test program: the tests run inside isolated folders (isolated_folders.h).
#include <gtest/gtest.h>

#include "tests/support/isolated_folders.h"

int main(int argc, char** argv) {
    // Removed at the very end of the process: after what its exit still runs that was set up
    // later (such as the end of the diagnostics' writer thread, which may be opening its file log
    // in these folders when the last test is over).
    static const mivtest::IsolatedFolders folders;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
