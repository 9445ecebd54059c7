#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"
#include "tests/support/temp_folders.h"

namespace {

// What one record costs the diagnostics' writer thread: the file lock, the header and block
// header read back, the record and both headers written.
void BM_DiagFileLogWriteRecord(benchmark::State& state) {
    mivtest::TempFolders folders("benchdiag", {}, true);
    const std::string path = folders.Root() + "/diaglog";
    ZURDiagFileLog log(path.c_str());
    if (log.Open(false) != 0) {
        state.SkipWithError("cannot open the log");
        return;
    }
    ZURDiagRecord record;
    std::snprintf(record.function, sizeof record.function, "ZURIPCStub::RequestResponse");
    std::snprintf(record.module, sizeof record.module, "velsahost");
    std::snprintf(record.text, sizeof record.text, "Command 0x%x took %d ms to execute", 0x11000000, 12000);
    for (auto _ : state) {
        if (log.WriteRecord(record) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagFileLogWriteRecord);

}  // namespace
