// Stand-in of the diagnostics hook library zurvsa.dll: records every call, one line each, in the
// file named by $ZURVSA_RECORD.
#include <cstdint>
#include <cstring>

#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "tests/support/standins/record.h"

namespace {
constexpr const char* kRecord = "ZURVSA_RECORD";
}

extern "C" {

std::uint32_t ZURVSAInit(const ZURVSAInitRecord* record) {
    RecordLine(kRecord, "Init size=%u reserved=%u", record ? record->size : 0u, record ? record->reserved : 0u);
    return 0;
}

std::uint32_t ZURVSAShutdown() {
    RecordLine(kRecord, "Shutdown");
    return 0;
}

std::uint32_t ZURVSALogIPC(const ZURVSALogIPCRecord* record) {
    if (!record || record->size != sizeof *record) {
        RecordLine(kRecord, "LogIPC bad record");
        return 0;
    }
    // The header's words: magic, total length, sequence, handle, command.
    std::uint32_t header[5] = {};
    if (record->block && record->length >= sizeof header) std::memcpy(header, record->block, sizeof header);
    RecordLine(kRecord, "LogIPC direction=%u pid=%u length=%u total=%u sequence=0x%08X command=0x%08X",
               record->direction, record->daemonPid, record->length, header[1], header[2], header[4]);
    return 0;
}

std::uint32_t ZURVSADiag(const ZURVSADiagRecord* record) {
    if (!record || record->size != sizeof *record) {
        RecordLine(kRecord, "Diag bad record");
        return 0;
    }
    RecordLine(kRecord, "Diag function=%s line=%u code=0x%08X category=%u text=%s", record->function, record->line,
               record->code, record->category, record->text);
    return 0;
}

}  // extern "C"
