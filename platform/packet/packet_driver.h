#pragma once
#include <atomic>
#include <cstdint>

// The PPPoE packet driver: raw Ethernet frames on the adapters of the calling thread's network
// namespace. The privileged part is the helper program "qevpktde" beside the program, run as a
// service (platform/services/service_manager.h): it lists the adapters, holds the raw ports
// (AF_PACKET sockets, which need CAP_NET_RAW) and answers the driver's control codes. An
// adapter opened here is a data channel to the helper: frames written into it go out on that
// adapter when they are PPPoE frames of a host from the adapter's own address (others fail at
// once, see packet_wire.h), and the PPPoE frames addressed to the adapter come back through it.
// Nobody gets a raw socket, a view of other hosts' traffic, or a frame of another kind sent.
// Users without root give the helper the one right it needs, as with Wireshark's dumpcap (see
// README.md here).
namespace pf {

// The helper program's file name.
inline constexpr const char kPacketDriverProgram[] = "qevpktde";

// Control codes.
inline constexpr std::uint32_t kPacketQueryOid = 0x80000000u;
inline constexpr std::uint32_t kPacketSetOid = 0x80000004u;
inline constexpr std::uint32_t kPacketReserved = 0x8000000Cu;
inline constexpr std::uint32_t kPacketReceive9x = 0x80000010u;
inline constexpr std::uint32_t kPacketSend9x = 0x80000014u;
inline constexpr std::uint32_t kPacketGetAdapterList = 0x80000018u;
inline constexpr std::uint32_t kPacketSetExportName = 0x8000001Cu;
inline constexpr std::uint32_t kPacketCloseAdapter9x = 0x80000020u;
inline constexpr std::uint32_t kPacketGetStats = 0x80000024u;
inline constexpr std::uint32_t kPacketResetStats = 0x80000028u;
inline constexpr std::uint32_t kPacketCancelReads = 0x8000002Cu;

// OIDs.
inline constexpr std::uint32_t kOidCurrentAddress = 0x01010102u;
inline constexpr std::uint32_t kOidMediaConnectStatus = 0x00010114u;
inline constexpr std::uint32_t kOidCurrentPacketFilter = 0x0001010Eu;

// Packet filter bits. A port's filter is fixed at directed PPPoE frames; setting it to
// anything else is refused.
inline constexpr std::uint32_t kFilterDirected = 0x01u;
inline constexpr std::uint32_t kFilterMulticast = 0x02u;
inline constexpr std::uint32_t kFilterAllMulticast = 0x04u;
inline constexpr std::uint32_t kFilterBroadcast = 0x08u;
inline constexpr std::uint32_t kFilterPromiscuous = 0x20u;

inline constexpr std::uint32_t kAdapterListSize = 2560;
inline constexpr std::uint32_t kStatsBufferSize = 20;
inline constexpr std::uint32_t kCancelBufferSize = 13;

class PacketHandle;

// An operation that may complete later. The caller owns it and keeps it alive until it has
// completed or was cancelled; `complete` is called once, on the thread that completes it
// (possibly the caller's, inside PacketRead or PacketWrite), and must return quickly.
struct PacketOverlapped {
    std::atomic<int> status{0};           // 0 done, EINPROGRESS pending, ECANCELED, or an errno
    std::atomic<std::uint32_t> bytes{0};  // bytes transferred
    void (*complete)(PacketOverlapped* operation, void* context) = nullptr;
    void* context = nullptr;

    // Kept by the driver while the operation is pending.
    PacketHandle* handle = nullptr;
    void* buffer = nullptr;
    std::uint32_t length = 0;
    bool write = false;
    PacketOverlapped* next = nullptr;
};

enum class PacketIo { Done, Pending, Failed };

// Opens the control device of a driver (adapter null or empty) or a raw port on one adapter,
// named by its interface name. Null with *error (an errno value): ENOENT/ECONNREFUSED when the
// driver does not run, ENODEV for an unknown adapter, EPERM when raw ports are refused here.
PacketHandle* PacketOpen(const char* driver, const char* adapter, int* error);
// Cancels what is pending (each operation completes with ECANCELED) and closes the handle.
void PacketClose(PacketHandle* handle);

// A control code, synchronously. 0 or an errno value; *returned receives the output length.
int PacketDeviceIoControl(PacketHandle* handle, std::uint32_t code, const void* in,
                          std::uint32_t inLength, void* out, std::uint32_t outCapacity,
                          std::uint32_t* returned);

// Reads one frame (at most length bytes; a longer frame is cut). Done: the frame is in the
// buffer and `complete` has run already; Pending: it runs when a frame has come; Failed: the
// errno is in operation->status and `complete` is not called.
PacketIo PacketRead(PacketHandle* handle, void* buffer, std::uint32_t length,
                    PacketOverlapped* operation);
// Sends one frame exactly as given. Same outcomes as PacketRead; a frame that the helper would
// not send fails at once (EPERM: not a host's PPPoE frame from the adapter's address; EINVAL:
// malformed; EMSGSIZE: too long). Done means the helper has the frame.
PacketIo PacketWrite(PacketHandle* handle, const void* frame, std::uint32_t length,
                     PacketOverlapped* operation);

// Reads one frame on the calling thread, which waits for it itself (up to timeoutMs, or
// kPacketWaitForever): a frame then wakes this thread only, not the completing thread as
// well. Not while overlapped reads are pending on the handle. Done: the frame is in the
// buffer, its length in operation->bytes (`complete` is not called). Pending: the time passed,
// or PacketWakeReader woke the wait. Failed: the errno is in operation->status.
inline constexpr std::uint32_t kPacketWaitForever = 0xFFFFFFFFu;
PacketIo PacketReadHere(PacketHandle* handle, void* buffer, std::uint32_t length, PacketOverlapped* operation,
                        std::uint32_t timeoutMs);
// Ends a PacketReadHere that waits now, or the next one to wait, with Pending.
void PacketWakeReader(PacketHandle* handle);

// The descriptor of an adapter's data channel (-1 for the control device), for tests.
int PacketHandleDescriptor(const PacketHandle* handle);

// Cancels one operation when it is still pending (it completes with ECANCELED). Once this
// returns, the driver no longer touches the operation. True when it was pending.
bool PacketCancel(PacketHandle* handle, PacketOverlapped* operation);

}  // namespace pf
