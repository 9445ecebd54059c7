#pragma once
#include <cstddef>
#include <cstdint>

#include "oxaThreadCommon.h"
#include "oxaTypes.h"
#include "platform/packet/packet_driver.h"

namespace pf::pipes {
class Connection;
}

// The last result of the driver interface and of the PPPoE session, under a lock of its own.
class CPPPoEError {
public:
    CPPPoEError();
    virtual ~CPPPoEError();
    CPPPoEError(const CPPPoEError&) = delete;
    CPPPoEError& operator=(const CPPPoEError&) = delete;

    // Waits up to 1000 ms for the lock. False when out is null, there is no lock, or the wait
    // failed or timed out.
    bool Get(OXAResult* out);
    // Waits up to 1000 ms for the lock; on a time-out or a failed wait the value stays.
    void Set(OXAResult value);

private:
    OXAResult m_value = 0;
    OXAEvent* m_lock;  // signalled while free: an unowned lock with timed waits
};

inline constexpr std::size_t kPPPoEMaxAdapters = 10;
inline constexpr std::size_t kPPPoEMaxExportNames = 64;

// What the driver reported of its adapters. The session and the wizard read it.
struct AdapterTable {
    std::uint32_t count;
    char descriptions[kPPPoEMaxAdapters][128];
    char deviceNames[kPPPoEMaxAdapters][256];
    std::uint8_t macAddresses[kPPPoEMaxAdapters][6];
    std::uint32_t adapterIds[kPPPoEMaxAdapters];
    std::uint32_t mediaConnected[kPPPoEMaxAdapters];  // 1 = a cable is connected
};
static_assert(offsetof(AdapterTable, descriptions) == 4);
static_assert(offsetof(AdapterTable, deviceNames) == 4 + 10 * 128);
static_assert(offsetof(AdapterTable, macAddresses) == 4 + 10 * 128 + 10 * 256);
static_assert(offsetof(AdapterTable, adapterIds) == 3904);
static_assert(sizeof(AdapterTable) == 3984);

// One opened adapter.
struct AdapterInstance {
    pf::PacketHandle* handle;
    char fileName[124];  // the device that was opened: the adapter's interface name
    std::uint32_t adapterId;
};

// The overlapped part of a packet record: the driver's operation and the manual-reset event
// that its completion signals.
struct PacketOverlappedRecord {
    pf::PacketOverlapped operation;
    std::uint32_t offset;
    std::uint32_t offsetHigh;
    OXAEvent* event;
};

struct PacketRecord {
    std::uint32_t reserved1;
    PacketOverlappedRecord overlapped;
    void* buffer;  // not owned
    std::uint32_t length;
    std::uint32_t reserved2;
};

// An OID request as the driver takes it: adapter id, OID, data length, data.
#pragma pack(push, 1)
struct OidRequest {
    std::uint32_t adapterId;
    std::uint32_t oid;
    std::uint32_t length;
    std::uint8_t data[1];
};
#pragma pack(pop)
static_assert(offsetof(OidRequest, oid) == 4);
static_assert(offsetof(OidRequest, length) == 8);
static_assert(offsetof(OidRequest, data) == 12);
inline constexpr std::size_t kOidRequestHeader = 12;

// The interface to the PPPoE packet driver "QEVPKTDE": loads it, lists its adapters, opens
// them and moves frames. See platform/packet/packet_driver.h for the Linux driver.
class CDriverInterface {
public:
    explicit CDriverInterface(const char* name);
    virtual ~CDriverInterface();
    CDriverInterface(const CDriverInterface&) = delete;
    CDriverInterface& operator=(const CDriverInterface&) = delete;

    bool IsDriverOpen() const { return m_driverOpen != 0; }
    AdapterTable* GetAdapterTable() { return &m_adapterTable; }
    bool IsWindows9x() const { return m_windows9x != 0; }
    OXAResult GetLastResult();

    // The adapter count, or -1 on failure.
    int GetAdapterList();

    AdapterInstance* OpenAdapter(const char* deviceName);
    void CloseAdapter(AdapterInstance* instance);
    bool CancelReadsOnAdapter(AdapterInstance* instance);

    PacketRecord* AllocatePacket();
    void SetPacketBuffer(PacketRecord* packet, void* buffer, unsigned length);
    void FreePacket(PacketRecord* packet);
    // A packet record held by a caller (zero-filled) gets its event here; false when none
    // could be made. ReleasePacketRecord closes it again.
    static bool InitPacketRecord(PacketRecord* packet);
    static void ReleasePacketRecord(PacketRecord* packet);
    // A packet record whose completion signals an event of the caller's (not owned: not to be
    // released with ReleasePacketRecord).
    static void BindPacketRecord(PacketRecord* packet, OXAEvent* event);

    bool SendPacket(AdapterInstance* instance, PacketRecord* packet, bool wait);
    bool ReceivePacket(AdapterInstance* instance, PacketRecord* packet, bool wait, unsigned* bytes);
    bool WaitPacket(AdapterInstance* instance, PacketRecord* packet, unsigned* bytes);
    // Reads one frame into the packet's buffer on the calling thread, which waits for it itself
    // until WakeReceiver: true with the frame (*woken false) or when woken (*woken true).
    bool ReceivePacketHere(AdapterInstance* instance, PacketRecord* packet, unsigned* bytes, bool* woken);
    void WakeReceiver(AdapterInstance* instance);

    bool Request(AdapterInstance* instance, bool set, OidRequest* request);
    // Allocates the request (the caller frees it with std::free) and returns the data length
    // the driver gave back (never more than asked for), 0 when the request failed, -1 when the
    // length is 0 or an argument is null.
    int QueryOid(AdapterInstance* instance, unsigned oid, OidRequest** out, int length);
    bool SetFilter(AdapterInstance* instance, unsigned filter);

    // The packet's buffer is the 20-byte statistics buffer.
    bool GetStats(AdapterInstance* instance, PacketRecord* packet);
    bool ResetStats(AdapterInstance* instance, PacketRecord* packet);

    // Loads the driver ahead of the first interface, as an interface's construction does
    // (its service registered, or brought up to date, and started), but without a pipe to the
    // outside driver-loading service and without adapters. False when it could not; the first
    // interface then tries again and tells why.
    static bool PreloadDriver(const char* name);
    // Undoes a PreloadDriver that succeeded: the driver's service is asked to end as soon as no
    // interface uses it.
    static void ReleasePreloadedDriver(const char* name);

private:
    bool OpenDriver(const char* name);
    void CloseDriver(const char* name);
    static bool GetDriverImagePath(char* path, std::size_t size);
    static bool CreateDriverService(const char* name, const char* path);
    static bool StartDriverService(const char* name, const char* path);
    static bool StopDriverService(const char* name);
    bool AskServiceManager(std::uint32_t command, const char* name, const char* path, bool* connected);
    bool SendServiceRequest(const void* request, std::size_t size);
    void ReadNetClassExports();
    int GetAdapterListNT();

    AdapterTable m_adapterTable;
    std::uint32_t m_driverOpen = 0;
    char* m_driverName = nullptr;
    std::uint32_t m_windows9x = 0;  // reported only: one driver serves every system family
    CPPPoEError* m_lastResult;
    pf::pipes::Connection* m_servicePipe = nullptr;
    char m_exportNames[kPPPoEMaxExportNames][128];
    std::uint32_t m_exportCount = 0;
};

// Reads the driver's adapter list (a count, then per adapter its description and device name as
// zero-terminated UTF-16LE texts) into the table, in code page 1252: only whole records inside
// the first `size` bytes, at most ten. Returns how many were kept.
std::uint32_t ParseAdapterList(const unsigned char* list, std::size_t size, AdapterTable* table);

// The system's text for the calling thread's last error (errno). The caller frees it with
// std::free.
char* GetLastErrorText();

// Exchanges host and network byte order of a 16-bit value.
inline std::uint16_t SwapBytes16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}
