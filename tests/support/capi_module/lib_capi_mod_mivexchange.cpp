// A libcapi20 driver module that reaches the tests' CAPI exchange (tests/support/capi_exchange.h)
// over the Unix socket named by MIV_CAPI_EXCHANGE. Without that variable it reports that no
// CAPI is there, so a copy of it in the library's module folder changes nothing.
//
// It keeps the library's own conventions: application ids and receive buffers come from the
// library, a DATA_B3_REQ's data is gathered behind the message, and a DATA_B3_IND's data lies
// behind the message in a library buffer until its DATA_B3_RESP gives the buffer back.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <capi_mod.h>
}

#include "tests/support/capi_exchange_wire.h"

namespace {

using namespace mivtest::capiwire;

// CAPI fields are little-endian, so the bytes 34 12 read as 0x1234. Going byte by byte works at
// any alignment of p.
unsigned Le16(const unsigned char* p) { return static_cast<unsigned>(p[0] | p[1] << 8); }
void Put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void Put32(unsigned char* p, unsigned v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

int ConnectExchange() {
    const char* path = std::getenv(kSocketVariable);
    if (!path || !*path) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs its terminating zero inside sun_path, so a path exactly as long as the array
    // is refused too and the copy below fits.
    if (std::strlen(path) >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path);
    // SEQPACKET keeps packet boundaries: what one send writes, one recv returns, so no length
    // prefix is needed.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its answer; the answer's length, or -1.
int Ask(int fd, const unsigned char* request, std::size_t length, unsigned char* answer, std::size_t room) {
    if (fd < 0) return -1;
    if (::send(fd, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return -1;
    pollfd p{fd, POLLIN, 0};
    // A silent exchange costs at most kAnswerTimeoutMs and then counts as a failure, so the
    // library's call does not hang.
    if (::poll(&p, 1, kAnswerTimeoutMs) != 1) return -1;
    const ssize_t n = ::recv(fd, answer, room, 0);
    return n > 0 ? static_cast<int>(n) : -1;
}

int AskController(int fd, unsigned char op, unsigned controller, unsigned char* answer, std::size_t room) {
    // Op 3 for controller 1 goes out as 03 01 00 00 00.
    unsigned char request[5] = {op};
    Put32(request + 1, controller);
    return Ask(fd, request, sizeof request, answer, room);
}

// The connected descriptor is itself the answer, with -1 for no CAPI. The Get functions below
// receive it as fd.
int IsInstalled() { return ConnectExchange(); }

// The connection comes first because the library ties the application id to its descriptor, and
// the exchange must be told that id. Each failure undoes what was done so far, in reverse. On
// success the descriptor stays open and carries this application's messages.
unsigned Register(unsigned maxLogicalConnection, unsigned maxBDataBlocks, unsigned maxBDataLen, unsigned* applId) {
    *applId = 0;
    const int fd = ConnectExchange();
    if (fd < 0) return static_cast<unsigned>(-1);
    const unsigned id = capi_alloc_applid(fd);
    if (id == 0) {
        ::close(fd);
        return static_cast<unsigned>(-1);
    }
    unsigned char request[17] = {kOpRegister};
    Put32(request + 1, id);
    Put32(request + 5, maxLogicalConnection);
    Put32(request + 9, maxBDataBlocks);
    Put32(request + 13, maxBDataLen);
    unsigned char answer[2] = {};
    // Only a two-byte answer with info 0 counts as registered; a timeout, a closed socket and a
    // refusal all end here.
    if (Ask(fd, request, sizeof request, answer, sizeof answer) != 2 || Le16(answer) != 0) {
        capi_freeapplid(id);
        ::close(fd);
        return static_cast<unsigned>(-1);
    }
    *applId = id;
    return static_cast<unsigned>(fd);
}

unsigned PutMessage(int fd, unsigned applId, unsigned char* message) {
    const unsigned length = Le16(message);
    // The result is the message length plus any data gathered behind it, which is why total and
    // not length is sent below.
    const int total = capi_processMessage(message, applId, message[4], message[5], static_cast<int>(length));
    if (total < static_cast<int>(length)) return 0x1108;
    if (::send(fd, message, static_cast<std::size_t>(total), MSG_NOSIGNAL) != total)
        return errno == EBADF ? 0x1101 : 0x1108;
    return 0;
}

unsigned GetMessage(int fd, unsigned applId, unsigned char** buffer) {
    std::size_t size = 0;
    unsigned offset = 0;
    // From here each path must either give the buffer back or, for a DATA_B3_IND, leave it
    // reserved under its offset.
    unsigned char* b = capi_get_buffer(applId, &size, &offset);
    *buffer = b;
    if (!b) return 0x1108;
    // Nothing waits here: with no packet queued, recv fails with EAGAIN and the caller gets
    // 0x1104.
    const ssize_t n = ::recv(fd, b, size, MSG_DONTWAIT);
    // The code below reads up to b[11], so 12 bytes is the least it accepts. Zero means that the
    // exchange closed the connection.
    if (n < static_cast<ssize_t>(12)) {
        capi_return_buffer(applId, offset);
        *buffer = nullptr;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0x1104;
        return n <= 0 ? 0x1108 : 0x1102;
    }
    Put16(b + 2, applId);
    if (b[4] == 0x86 && b[5] == 0x82) {
        // The library keeps the buffer for the application until the DATA_B3_RESP; the data
        // handle becomes the buffer's number and the data pointer points behind the message.
        capi_save_datahandle(applId, offset, Le16(b + 18), Le16(b + 8) | Le16(b + 10) << 16);
        // If the exchange sent handle 7 and the library gave buffer 3, the application sees 3, and
        // the library keeps 7 for the response.
        Put16(b + 18, offset);
        unsigned length = Le16(b);
        const unsigned dataLength = Le16(b + 16);
        // The 64-bit data pointer fills bytes 22 to 29, so a shorter message must grow to 30
        // before the pointer is written. With length 22 and 100 data bytes, the data moves from
        // 22..121 to 30..129. It must move before the gap is cleared, since the two overlap.
        if (length < 30 && 30 + dataLength <= size) {
            std::memmove(b + 30, b + length, dataLength);
            std::memset(b + length, 0, 30 - length);
            length = 30;
            Put16(b, length);
        }
        // Taken after the possible move, because length may have changed to 30.
        const auto pointer = reinterpret_cast<std::uintptr_t>(b + length);
        // The 32-bit pointer field is zeroed; the address goes into the 64-bit field, low byte
        // first.
        std::memset(b + 12, 0, 4);
        for (int i = 0; i < 8; ++i) b[22 + i] = static_cast<unsigned char>((static_cast<unsigned long long>(pointer) >> (8 * i)) & 0xFF);
        return 0;
    }
    capi_return_buffer(applId, offset);
    // A DISCONNECT_IND ends the connection, so buffers still waiting for a DATA_B3_RESP on this
    // PLCI are released here.
    if (b[4] == 0x04 && b[5] == 0x82) cleanup_buffers_for_plci(applId, Le16(b + 8) | Le16(b + 10) << 16);
    return 0;
}

// Serves fixed-size binary facts as well as text, such as the 16 version bytes. The length may be
// at most 64, the room in answer. The caller's buffer is written only after a complete answer with
// info 0.
unsigned char* GetText(int fd, unsigned char op, unsigned controller, unsigned char* buffer, std::size_t length) {
    unsigned char answer[2 + 64] = {};
    if (AskController(fd, op, controller, answer, 2 + length) != static_cast<int>(2 + length) || Le16(answer) != 0)
        return nullptr;
    std::memcpy(buffer, answer + 2, length);
    return buffer;
}

unsigned char* GetManufacturer(int fd, unsigned controller, unsigned char* buffer) {
    return GetText(fd, kOpManufacturer, controller, buffer, 64);
}
unsigned char* GetVersion(int fd, unsigned controller, unsigned char* buffer) {
    return GetText(fd, kOpVersion, controller, buffer, 16);
}
unsigned char* GetSerialNumber(int fd, unsigned controller, unsigned char* buffer) {
    return GetText(fd, kOpSerial, controller, buffer, 8);
}

unsigned GetProfile(int fd, unsigned controller, unsigned char* buffer) {
    unsigned char answer[2 + 64] = {};
    if (AskController(fd, kOpProfile, controller, answer, sizeof answer) != static_cast<int>(sizeof answer))
        return 0x1108;
    // Unlike GetText, this passes the exchange's own info code on to the caller.
    const unsigned info = Le16(answer);
    if (info == 0) std::memcpy(buffer, answer + 2, 64);
    return info;
}

sModuleOperations MakeOperations() {
    sModuleOperations ops;
    // Operations not assigned below stay null.
    std::memset(&ops, 0, sizeof ops);
    ops.IsInstalled = &IsInstalled;
    ops.Register = &Register;
    ops.PutMessage = &PutMessage;
    ops.GetMessage = &GetMessage;
    ops.GetManufactor = &GetManufacturer;
    ops.GetVersion = &GetVersion;
    ops.GetSerialNumber = &GetSerialNumber;
    ops.GetProfile = &GetProfile;
    return ops;
}

// The library keeps a pointer to this table, so it has static storage and is filled while the
// module loads, before InitModule runs.
sModuleOperations g_operations = MakeOperations();

}  // namespace

// The library looks this entry point up by name after loading the module, hence the C linkage and
// default visibility.
extern "C" __attribute__((visibility("default"))) int InitModule(sModule* module) {
    module->pnName = ::strdup("mivexchange");
    module->nVersion = MODULE_LOADER_VERSION;
    module->psOperations = &g_operations;
    return 0;
}
