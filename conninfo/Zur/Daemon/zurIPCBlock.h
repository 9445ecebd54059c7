#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURMemoryBlock;
class ZURIPCProtocol;

inline constexpr std::uint32_t ZURIPCBlockMagic = 0x2A616373;  // "sca*"
inline constexpr std::uint32_t ZURIPCHeaderSize = 20;
// The largest payload a block from the daemon may announce; a longer one is a protocol error.
inline constexpr std::uint32_t ZURIPCMaxPayload = 0x1000000;
inline constexpr std::uint32_t ZURIPCCommand_ReceivePlaceholder = 0x10000000;

// One framed message: a 20-byte header (magic, total length, sequence number, object handle,
// command code) and the payload.
class ZURIPCBlock {
public:
    ZURIPCBlock(std::uint32_t handle, std::uint32_t command, std::uint32_t sequence = 0);
    virtual ~ZURIPCBlock();
    ZURIPCBlock(const ZURIPCBlock&) = delete;
    ZURIPCBlock& operator=(const ZURIPCBlock&) = delete;

    void AddData(const void* data, std::uint32_t length);
    void AddWord(std::uint32_t value) { AddData(&value, 4); }
    ZURResult Send(ZURIPCProtocol* protocol);
    ZURResult Receive(ZURIPCProtocol* protocol);
    // Receive over any source of bytes that fills exactly the length asked for: the first bytes
    // within firstMs, the rest within restMs of them (0xFFFFFFFF: no limit; a source without
    // time may ignore both). A block's header may be awaited without limit; once it has begun,
    // the rest of the block has a deadline, after which the connection counts as broken.
    using ReadFunction = ZURResult (*)(void* context, void* buffer, std::uint32_t* length, std::uint32_t firstMs,
                                       std::uint32_t restMs);
    ZURResult ReceiveFrom(ReadFunction read, void* context);

    std::uint32_t GetFirstWord() const;
    ZURResult GetResult() const;
    // Word n of the payload, when the payload holds it.
    bool GetWord(std::uint32_t n, std::uint32_t* value) const;

    const std::uint8_t* GetPayload() const;
    std::uint32_t GetPayloadLength() const;

    std::uint32_t mMagic;
    std::uint32_t mTotalLength;
    std::uint32_t mSequence;
    std::uint32_t mHandle;
    std::uint32_t mCommand;

private:
    ZURMemoryBlock* mPayload = nullptr;
};

// The next value of the process-wide sequence counter.
std::uint32_t ZURIPCNextSequence();

// How long the rest of a block may take once it has begun (10000 ms); tests shorten it, 0
// restores it.
inline constexpr std::uint32_t ZURIPCBlockRestMs = 10000;
void ZURIPCSetBlockRestTimeForTest(std::uint32_t ms);
