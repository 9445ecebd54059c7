// The benchmark program's main: the benchmarks run inside isolated folders
// (tests/support/isolated_folders.h).
#include <benchmark/benchmark.h>

#include "tests/support/isolated_folders.h"

int main(int argc, char** argv) {
    static const mivtest::IsolatedFolders folders;  // removed at the very end (tests/support/test_main.cpp)
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
