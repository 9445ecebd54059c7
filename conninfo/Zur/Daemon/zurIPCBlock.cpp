/*
 * Builds framed messages and moves them over a connection as a 20-byte header followed by the
 * payload. For sending, the constructor fills the header fields, AddData appends to the payload,
 * and Send fixes the total length and writes both parts. For receiving, ReceiveFrom reads and
 * checks the header, then reads as many payload bytes as it announces; GetWord and GetResult pick
 * the answer out of them. Senders share one lock and one sequence counter.
 */
#include "conninfo/Zur/Daemon/zurIPCBlock.h"

#include <atomic>
#include <cstring>
#include <new>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Source/Core/zurDiagHook.h"
#include "conninfo/Zur/Source/Core/zurMemory.h"

namespace {
std::atomic<std::uint32_t> g_sequence{0x01000000};
std::atomic<std::uint32_t> g_restMs{ZURIPCBlockRestMs};
ZURCriticalSection g_sendLock;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
}  // namespace

void ZURIPCSetBlockRestTimeForTest(std::uint32_t ms) { g_restMs.store(ms ? ms : ZURIPCBlockRestMs); }

// Returns the raised value, so the first number handed out is 0x01000001.
std::uint32_t ZURIPCNextSequence() { return g_sequence.fetch_add(1) + 1; }

// A sequence of 0 asks for a fresh number; another value is kept, so a block can carry a number
// chosen by the caller.
ZURIPCBlock::ZURIPCBlock(std::uint32_t handle, std::uint32_t command, std::uint32_t sequence)
    : mMagic(ZURIPCBlockMagic), mTotalLength(ZURIPCHeaderSize), mSequence(sequence ? sequence : ZURIPCNextSequence()),
      mHandle(handle), mCommand(command) {}

ZURIPCBlock::~ZURIPCBlock() { delete mPayload; }

void ZURIPCBlock::AddData(const void* data, std::uint32_t length) {
    if (!mPayload) {
        auto* block = new (std::nothrow) ZURMemoryBlock(length, 1);
        if (!block || !block->GetDataPointer()) {
            delete block;
            ZURLOG(DiagWarning, "ZURIPCBlock::AddData", "Out of memory");
            return;
        }
        if (length) std::memcpy(block->GetDataPointer(), data, length);
        mPayload = block;
        return;
    }
    const std::uint32_t old = mPayload->GetLength();
    if (!mPayload->Extend(length)) {
        ZURLOG(DiagWarning, "ZURIPCBlock::AddData", "Out of memory");
        return;
    }
    // Written at an offset from a newly fetched pointer, so it holds even if growing moved the
    // buffer. With 4 bytes present, the new data starts at offset 4.
    if (length) std::memcpy(mPayload->GetDataPointer() + old, data, length);
}

const std::uint8_t* ZURIPCBlock::GetPayload() const { return mPayload ? mPayload->GetDataPointer() : nullptr; }
std::uint32_t ZURIPCBlock::GetPayloadLength() const { return mPayload ? mPayload->GetLength() : 0; }

bool ZURIPCBlock::GetWord(std::uint32_t n, std::uint32_t* value) const {
    // Computed in 64 bits: for n = 0x40000000 a 32-bit product would wrap to 0 and pass. A payload
    // of 8 bytes holds words 0 and 1; word 2 would need 12 bytes and is refused, with value left
    // unchanged.
    if (!mPayload || static_cast<std::uint64_t>(n) * 4 + 4 > mPayload->GetLength()) return false;
    std::memcpy(value, mPayload->GetDataPointer() + 4 * n, 4);
    return true;
}

std::uint32_t ZURIPCBlock::GetFirstWord() const {
    std::uint32_t v = 0;
    // A missing word and a word of 0 look the same here; use GetWord where the difference matters.
    return GetWord(0, &v) ? v : 0;
}

ZURResult ZURIPCBlock::GetResult() const {
    std::uint32_t v = 0;
    // A reply too short for a result word counts as an error, so an empty answer is not taken for
    // success.
    return GetWord(0, &v) ? v : ZURResult_GeneralError;
}

ZURResult ZURIPCBlock::Send(ZURIPCProtocol* protocol) {
    if (!ZURIPCProtocol::IsValidProtocol(protocol)) return ZURResult_InvalidObject;
    // AddData does not update this field, so it is set here: 8 bytes of payload give 28.
    mTotalLength = GetPayloadLength() + ZURIPCHeaderSize;
    std::uint32_t header[5] = {mMagic, mTotalLength, mSequence, mHandle, mCommand};
    // The hook sees every block the client means to send, whether or not it gets through.
    ZURDiagHookLogIPC(protocol, 1, header, sizeof header, GetPayload(), GetPayloadLength());
    ZURResult result;
    {
        // Header and payload go out in two writes. Without the lock another thread's block could
        // land between them, and the reader would take its header for payload.
        ZURLock lock(&g_sendLock);
        result = protocol->Write(header, sizeof header);
        if (!ZURFailed(result) && GetPayloadLength() > 0) result = protocol->Write(GetPayload(), GetPayloadLength());
    }
    if (ZURFailed(result)) ZURLOG_CODE(DiagResult, "ZURIPCBlock::Send", result, "0x%X = ZURIPCBlock::Send()", result);
    return result;
}

// Takes no lock, so two threads must not receive on one connection at once: one could take a
// header and the other its payload.
ZURResult ZURIPCBlock::Receive(ZURIPCProtocol* protocol) {
    const ZURResult result = ReceiveFrom(
        [](void* context, void* buffer, std::uint32_t* length, std::uint32_t firstMs, std::uint32_t restMs) {
            return static_cast<ZURIPCProtocol*>(context)->Read(buffer, length, firstMs, restMs);
        },
        protocol);
    // Also after a failure: the hook sees what arrived of the block.
    const std::uint32_t header[5] = {mMagic, mTotalLength, mSequence, mHandle, mCommand};
    ZURDiagHookLogIPC(protocol, 0, header, sizeof header, GetPayload(), GetPayloadLength());
    return result;
}

ZURResult ZURIPCBlock::ReceiveFrom(ReadFunction read, void* context) {
    std::uint32_t header[5] = {};
    std::uint32_t length = sizeof header;
    // Loaded once, so header and payload get the same limit even if the setting changes meanwhile.
    const std::uint32_t restMs = g_restMs.load();
    // A block that has begun and stalls would hold the connection for good.
    auto late = [restMs](ZURResult r) {
        if (r != ZURResult_Timeout) return r;
        ZURLOG(DiagWarning, "ZURIPCBlock::Receive", "ZURIPCBlock the rest of a block did not come within %u ms", restMs);
        return ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
    };
    // The first byte is awaited without limit, as a connection may stay quiet; a timeout here
    // therefore means a header that has begun and stalled.
    ZURResult result = late(read(context, header, &length, kForever, restMs));
    if (!ZURFailed(result)) {
        // Copied before the checks, so the hook in Receive also shows a header that is refused.
        mMagic = header[0];
        mTotalLength = header[1];
        mSequence = header[2];
        mHandle = header[3];
        mCommand = header[4];
        if (mMagic != ZURIPCBlockMagic) {
            ZURLOG(DiagWarning, "ZURIPCBlock::Receive", "ZURIPCBlock invalid magic bytes in header");
            result = ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
        } else if (mTotalLength < ZURIPCHeaderSize || mTotalLength - ZURIPCHeaderSize > ZURIPCMaxPayload) {
            // A length that the header cannot have ends the connection like a bad magic.
            ZURLOG(DiagWarning, "ZURIPCBlock::Receive", "ZURIPCBlock invalid length %u in header", mTotalLength);
            // Accepted totals run from 20 to 16777236, the header plus ZURIPCMaxPayload. The check
            // precedes the allocation, so a wild length reserves no memory.
            result = ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
        } else {
            // An earlier payload is dropped once the new header has passed; a refused header
            // leaves it in place.
            delete mPayload;
            mPayload = nullptr;
            const std::uint32_t n = mTotalLength - ZURIPCHeaderSize;
            if (n > 0) {
                auto* block = new (std::nothrow) ZURMemoryBlock(n, 1);
                if (!block || !block->GetDataPointer()) {
                    delete block;
                    result = ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
                    ZURLOG(DiagWarning, "ZURIPCBlock::Receive", "Out of Memory");
                } else {
                    std::uint32_t got = n;
                    result = late(read(context, block->GetDataPointer(), &got, restMs, restMs));
                    // Kept even if the read failed, so that Receive can log what came and the
                    // destructor frees it. The payload length is then the announced one, not the
                    // received one.
                    mPayload = block;
                }
            }
        }
    }
    if (ZURFailed(result)) ZURLOG_CODE(DiagResult, "ZURIPCBlock::Receive", result, "0x%X = ZURIPCBlock::Receive()", result);
    return result;
}
