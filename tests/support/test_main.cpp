// The main of every test program: the tests run inside isolated folders (isolated_folders.h).
#include <gtest/gtest.h>

#include "tests/support/isolated_folders.h"

int main(int argc, char** argv) {
    const mivtest::IsolatedFolders folders;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
