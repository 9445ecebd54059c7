/*
 * Feeds arbitrary bytes to one parser of system information per run and traps when a result breaks
 * its bounds. The first byte, modulo six, picks the parser and the rest becomes its text. Strings
 * that come back mostly go through one shared check of length and control characters, while the
 * memory reader is only run for faults. No state is kept between inputs.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/system_facts.h"

namespace {

// Bytes from 0x80 up pass, so UTF-8 text is accepted; a tab or line end traps.
void CheckText(const std::string& text, std::size_t limit = 255) {
    if (text.size() > limit) __builtin_trap();
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
}

}  // namespace

// The readers of /proc and sysfs texts, of the PCI id database and of dpkg's status take any
// bytes: no fault, clean and bounded results. The first byte chooses the reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            // The callback answers 1000 for 0, 3, 6 and -1 for other numbers, so both outcomes of
            // the speed lookup are exercised.
            for (const pf::ProcessorFacts& cpu : pf::ParseCpuInfo(text, [](unsigned n) { return n % 3 ? -1 : 1000; })) {
                CheckText(cpu.identifier);
                CheckText(cpu.vendorIdentifier);
                if (cpu.speedMHz < -1) __builtin_trap();
            }
            break;
        case 1:
            pf::MemTotalBytes(text);
            break;
        case 2:
            for (const pf::ModemFacts& modem : pf::ParseCapiControllers(text)) {
                CheckText(modem.friendlyName);
                CheckText(modem.attachedTo);
            }
            break;
        case 3: {
            if (text.size() < 4) break;
            // Ids are read low byte first: 0x86 0x80 gives 0x8086. The length check above keeps
            // data[4] in bounds.
            const auto vendor = static_cast<std::uint16_t>(data[1] | data[2] << 8);
            const auto device = static_cast<std::uint16_t>(data[3] | data[4] << 8);
            CheckText(pf::PciIdsName(text.substr(4), vendor, device), 255);
            break;
        }
        case 4: {
            const std::string version = pf::LibraryVersionFromName(text);
            for (const char c : version)
                if (!(c >= '0' && c <= '9') && c != '.') __builtin_trap();
            CheckText(pf::CleanSystemText(text, 64), 64);
            break;
        }
        default: {
            // dpkg's status: the package name is the text's first line.
            const std::size_t end = text.find('\n');
            const std::string_view package = text.substr(0, end);
            // Without a line end, end + 1 would wrap to 0 and pass the whole text again as the
            // status.
            const std::string_view status = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            CheckText(pf::PackageMaintainerName(status, package), 255);
            break;
        }
    }
    return 0;
}
