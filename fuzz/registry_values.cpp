// The registry as other processes may have filled it: key paths, value names, types and bytes
// of any kind, then read the way the system reads them: the dial-up phonebook, the VPN
// clients' values, and OXARegistry's value reads and searches. The stores lie in a temporary
// folder of the fuzz target (on /dev/shm where there is one) and are emptied for every input.
// Every text handed back ends inside its buffer; the VPN flags hold only the two clients' bits.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxaLog.h"
#include "oxaRegistry.h"
#include "oxaVPNMonitorWin32.h"
#include "platform/ras/ras.h"
#include "platform/registry/registry_store.h"

using pf::registry::Key;
using pf::registry::Root;

namespace {

// Stays empty until LLVMFuzzerInitialize has made the folder, which is how RemoveFolder knows
// whether there is anything to remove.
std::string g_folder;

// Runs at exit. rmdir takes only empty directories, so the files go first, then the two store
// folders, then their parent. Results are ignored, since a store or journal may not exist.
void RemoveFolder() {
    if (g_folder.empty()) return;
    for (const char* store : {"/machine/machine.db", "/machine/machine.db-journal", "/user/user.db", "/user/user.db-journal"})
        unlink((g_folder + store).c_str());
    rmdir((g_folder + "/machine").c_str());
    rmdir((g_folder + "/user").c_str());
    rmdir(g_folder.c_str());
}

// The order matters: the phonebook step passes a count of 2 to Pick and so draws from the first
// two paths only.
const char* const kPaths[] = {
    "RemoteAccess\\Phonebook\\Vekaro",
    "RemoteAccess\\Phonebook\\VEKARO DSL",
    "Software\\Nortel Networks\\Extranet Access Client",
    "Software\\Cisco Systems\\VPN Client",
    "System\\CurrentControlSet\\Services\\Class\\Net\\0000",
    "System\\CurrentControlSet\\Services\\Class\\Net\\0001",
    "System\\CurrentControlSet\\Services\\Class\\Modem\\0000",
};
const char* const kNames[] = {
    "DeviceName", "DeviceType", "LocalPhoneNumber", "Options", "NetProtocols", "FramingProtocol",
    "Flipper", "TunnelEstablished", "DriverDesc", "FriendlyName", "AttachedTo", "MaxMTU", "",
};

// Gives either a table entry, so that inputs readily reach the keys and names in the tables, or up
// to 300 arbitrary bytes. The count must be at least 1, as count - 1 would wrap at 0.
std::string Pick(FuzzedDataProvider& in, const char* const* table, std::size_t count) {
    if (in.ConsumeBool()) return table[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
    return in.ConsumeRandomLengthString(300);
}

// strnlen returns its limit when it meets no terminator, so a result of kBufferSize means the text
// runs to the buffer's end unterminated. Null passes, for reads that hand back no buffer.
void CheckBuffer(const char* buffer) {
    if (buffer && strnlen(buffer, OXARegistry::kBufferSize) == OXARegistry::kBufferSize) std::abort();
}

// Checks the text before releasing it, then clears the caller's pointer, so that the variable can
// serve another read without holding a freed address.
void Free(char*& buffer) {
    CheckBuffer(buffer);
    OXARegistry::FreeBuffer(buffer);
    buffer = nullptr;
}

// N is deduced from the array itself, so each record field is checked against its own size.
template <std::size_t N>
void CheckField(const char (&field)[N]) {
    if (strnlen(field, N) == N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OxaSetLogEnabled(0);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/miv-fuzz-registry-XXXXXX";
    // mkdtemp replaces the X's in place, so g_folder can take the name only afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    g_folder = pattern;
    setenv("MIV_REGISTRY_MACHINE_DIR", (g_folder + "/machine").c_str(), 1);
    setenv("MIV_REGISTRY_USER_DIR", (g_folder + "/user").c_str(), 1);
    atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Key machine = Key::RootKey(Root::LocalMachine);
    const Key user = Key::RootKey(Root::CurrentUser);
    if (!machine.IsOpen() || !user.IsOpen()) std::abort();
    // Values left by an earlier input would make a failure depend on the order of runs instead of
    // on this input alone.
    machine.DeleteTree("");
    user.DeleteTree("");

    // What other processes wrote.
    const int writes = in.ConsumeIntegralInRange(0, 24);
    for (int i = 0; i < writes && in.remaining_bytes() > 0; ++i) {
        const Key& root = in.ConsumeBool() ? machine : user;
        std::string path = Pick(in, kPaths, sizeof kPaths / sizeof *kPaths);
        if (in.ConsumeBool()) path += "\\" + in.ConsumeRandomLengthString(40);
        Key key;
        // A path the store refuses is skipped before its name, type and bytes are consumed; the
        // next round reads that input as its own.
        if (root.Create(path, &key) != pf::registry::Status::Ok) continue;
        const std::string name = Pick(in, kNames, sizeof kNames / sizeof *kNames);
        // Half the choices keep to the small type numbers 0 to 7, the rest may be any 32-bit
        // number.
        const std::uint32_t type = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 7) : in.ConsumeIntegral<std::uint32_t>();
        const std::string bytes = in.ConsumeRandomLengthString(600);
        key.SetValue(name, type, bytes);
    }

    // The phonebook: entries by the names given and by those that are there.
    std::vector<std::string> entries{Pick(in, kPaths, 2).substr(0, 300)};
    Key phonebook;
    if (user.Open("RemoteAccess\\Phonebook", &phonebook) == pf::registry::Status::Ok) {
        std::string name;
        // At most eight names are taken, which bounds the work: with the picked one, nine entries
        // are read at most.
        for (std::uint32_t i = 0; i < 8 && phonebook.EnumSubkey(i, &name) == pf::registry::Status::Ok; ++i)
            entries.push_back(name);
    }
    for (const std::string& entryName : entries) {
        pf::ras::EntryRecord entry{};
        entry.size = sizeof entry;
        std::uint32_t recordSize = sizeof entry;
        if (pf::ras::RasGetEntryProperties(nullptr, entryName.c_str(), &entry, &recordSize, nullptr, nullptr) == 0) {
            CheckField(entry.localPhoneNumber);
            CheckField(entry.deviceType);
            CheckField(entry.deviceName);
        }
    }

    // The VPN clients.
    for (std::uint32_t before : {0u, 0xFFFFFFFFu}) {
        // The mask turns the two starting values into 0 and 3, so polling begins once with both
        // flags clear and once with both set. A result of 4, for example, would leave a bit under
        // ~3 and abort.
        const std::uint32_t flags = OXAVPNMonitor::PollFlags(before & 3);
        if (flags & ~3u) std::abort();
    }

    // OXARegistry's reads and searches, from either root and a subkey of the input.
    OXARegistry registry(in.ConsumeBool() ? Root::LocalMachine : Root::CurrentUser);
    const std::string subkey = in.ConsumeBool() ? Pick(in, kPaths, sizeof kPaths / sizeof *kPaths) : std::string();
    const std::string name = Pick(in, kNames, sizeof kNames / sizeof *kNames);
    const std::string wanted = in.ConsumeRandomLengthString(300);
    std::uint32_t type = 0;
    char* buffer = nullptr;
    registry.ReadValue(subkey.empty() ? nullptr : subkey.c_str(), name.c_str(), &type, &buffer);
    Free(buffer);
    (void)registry.KeyExists(subkey.c_str());

    char* foundName = nullptr;
    char* foundData = nullptr;
    char* nameArgument = in.ConsumeBool() ? nullptr : const_cast<char*>(name.c_str());
    char* dataArgument = in.ConsumeBool() ? nullptr : const_cast<char*>(wanted.c_str());
    // These pointers go in as arguments and may come back replaced. A changed pointer is a buffer
    // to free; an unchanged one still points into name or wanted, which own their memory and must
    // not reach FreeBuffer.
    foundName = nameArgument;
    foundData = dataArgument;
    OXAResult rc = registry.FindFirstValue(subkey.empty() ? nullptr : subkey.c_str(), &foundName, &type, &foundData);
    if (foundName != nameArgument) Free(foundName);
    if (foundData != dataArgument) Free(foundData);
    for (int i = 0; i < 12 && rc == OXAResult_NoError; ++i) {
        // Set again each round, because Free has nulled the pointer if the last call replaced it.
        foundData = dataArgument;
        rc = registry.FindNextValue(&type, &foundData);
        if (foundData != dataArgument) Free(foundData);
    }
    rc = registry.FindFirstValueMatch(subkey.c_str(), in.ConsumeBool() ? nullptr : name.c_str(), &type, wanted.c_str());
    for (int i = 0; i < 12 && rc == OXAResult_NoError; ++i) rc = registry.FindNextValueMatch();
    // The earlier Free left buffer null, so if this read sets nothing, the Free below sees null
    // and not a stale address.
    registry.ReadValue(nullptr, name.c_str(), &type, &buffer);
    Free(buffer);
    return 0;
}
