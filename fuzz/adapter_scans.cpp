/*
 * Turns the fuzzer's bytes into a registry tree and a list of network devices, then runs both
 * adapter scans over the tree and again over a view built from the devices. All choices come from
 * one forward-only reader, so the same input gives the same tree and devices. What the scans
 * return is not looked at: a run fails only by a crash, a hang or a sanitizer report.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/debug/debug_output.h"
#include "platform/system/network_devices.h"
#include "platform/system/registry_view.h"
#include "wizard/miv_cla_bas_registry32.h"
#include "wizard/miv_cla_bas_registry9x.h"

namespace {

// Pieces that make the paths both scans read likely.
const char* const kPieces[] = {
    "\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards",
    "\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}",
    "\\System\\CurrentControlSet\\Enum",
    "\\Enum",
    "\\Config",
    "\\Control",
    "\\PCI\\VEN_8086&DEV_100E",
    "\\1",
    "\\0001",
    "\\#A",
};
const char* const kValues[] = {"Description", "ServiceName", "NetCfgInstanceId", "MatchingDeviceId", "DeviceInstance",
                               "DisableCount", "CSConfigFlags", "Class", "DeviceDesc"};

// Reads the input front to back. Past the end Byte gives 0, so an operation begun on the last
// bytes still completes, with zeros for the rest.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::string Bytes() {
        // The length is 0 to 23 (a byte of 47 gives 23), and the text is shorter when the data
        // runs out.
        const std::size_t n = Byte() % 24;
        std::string s;
        while (s.size() < n && More()) s.push_back(static_cast<char>(Byte()));
        return s;
    }
    std::string Path() {
        std::string path;
        // The loop also runs for 0, so a path has one to four parts and is never empty.
        for (int parts = Byte() % 4; parts >= 0; --parts) {
            const std::uint8_t choice = Byte();
            // Choices below 200 take a known piece, as 25 takes index 3 of the 11; the others make
            // a key part from raw bytes.
            path += choice < 200 ? kPieces[choice % (sizeof kPieces / sizeof *kPieces)] : "\\" + Bytes();
        }
        return path;
    }
};

void Ignore(const char*, std::size_t, void*) {}

}  // namespace

// Both scans read any registry tree without a fault, and the builder of the machine's view
// takes any device texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initialiser runs once per process, so the sink is in place before the first scan
    // and is not set again for each input.
    static const bool quiet = [] {
        pf::SetDebugOutputSinkForTest(&Ignore, nullptr);
        return true;
    }();
    (void)quiet;

    Input in{data, size};
    auto tree = std::make_shared<pf::RegistryTree>();
    std::vector<pf::NetworkDevice> devices;
    // The limit of 200 operations bounds the size of the tree, and so the time of one run.
    for (int ops = 0; in.More() && ops < 200; ++ops) {
        const std::uint8_t op = in.Byte();
        // The top bit picks the root but also counts in op % 6 below: 0x80 is 128, which gives
        // case 2 under CurrentConfig.
        const pf::RegistryRoot root = op & 0x80 ? pf::RegistryRoot::CurrentConfig : pf::RegistryRoot::LocalMachine;
        // Path and name are read for every operation, even where the case ignores them, and in
        // separate statements, so the order in which bytes are taken is fixed.
        const std::string path = in.Path();
        const std::uint8_t pick = in.Byte();
        const std::string name = pick < 230 ? kValues[pick % (sizeof kValues / sizeof *kValues)] : in.Bytes();
        switch (op % 6) {
            case 0: tree->AddKey(root, path); break;
            case 1: tree->SetString(root, path, name, in.Bytes()); break;
            // The signed cast makes negative numbers reachable: 0xFF is stored as -1.
            case 2: tree->SetInteger(root, path, name, static_cast<std::int8_t>(in.Byte())); break;
            case 3: tree->SetBinary(root, path, name, in.Bytes()); break;
            case 4: {
                pf::RegistryValue other;
                other.type = pf::RegistryType::Other;
                other.bytes = in.Bytes();
                tree->SetValue(root, path, name, other);
                break;
            }
            default: {
                pf::NetworkDevice d;
                d.serviceName = in.Bytes();
                d.description = in.Bytes();
                d.hardwareId = in.Bytes();
                d.instanceId = in.Bytes();
                d.disabled = in.Byte() & 1;
                devices.push_back(d);
                break;
            }
        }
    }
    // The debug setting follows the parity of the input's length, so it takes no byte from the
    // data.
    const int debug = size % 2;
    TMivRegistry32(debug, tree).GetInactiveAdapters();
    TMivRegistry9x(debug, tree).GetInactiveAdapters();
    // With no devices collected the view is still built and scanned, which covers the empty list.
    const auto view = pf::NetworkDevicesRegistry(devices);
    TMivRegistry32(debug, view).GetInactiveAdapters();
    TMivRegistry9x(debug, view).GetInactiveAdapters();
    return 0;
}
