// The diagnostic file log over any file: a block read back from any bytes (forward, indexed and
// backward), and a record written into a file that holds any bytes. Reads stay inside the block,
// decoded texts inside their fields, and a file whose header is not sound is left unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"

namespace {

void ReadBack(ZURDiagBlockReader& reader) {
    ZURDiagRecord r;
    int guard = 0;
    for (std::uint32_t n = reader.Rewind(&r); n > 0 && n < 1020 && guard < 400; n = reader.ReadNext(&r), ++guard)
        if (strnlen(r.text, sizeof r.text) > 255 || strnlen(r.function, sizeof r.function) > 255) __builtin_trap();
    guard = 0;
    for (std::uint32_t n = reader.LoadIndex(&r); n > 0 && guard < 400; n = reader.ReadPrevious(&r), ++guard) {
    }
}

std::string FilePath() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-diaglog-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        ZURDiagBlockReader block(data, static_cast<std::uint32_t>(size < 10000 ? size : 10000));
        ReadBack(block);
    }
    static const std::string path = FilePath();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    {
        ZURDiagFileLog log(path.c_str());
        if (log.Open(false) == 0) {
            const bool sound = log.ReadFileHeader() == 0;
            ZURDiagRecord record;
            std::strcpy(record.function, "Fuzz");
            std::strcpy(record.text, "a line");
            const ZURResult written = log.WriteRecord(record);
            if (!sound && written == 0) __builtin_trap();
            for (std::uint32_t i = 0; i < 3; ++i) {
                ZURDiagBlockReader reader(&log, (log.GetCurrentBlock() + i) % 50);
                ReadBack(reader);
            }
        }
    }
    unlink(path.c_str());
    return 0;
}
