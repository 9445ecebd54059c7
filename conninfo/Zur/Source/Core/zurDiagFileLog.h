#pragma once
#include <cstdint>
#include <string>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURList;

// The diagnostic file log "diaglog" in the connection service's variable data folder: a file
// of fixed size made of 50 blocks of 10000 bytes, written as a ring. All numbers are 32-bit
// big-endian.
//
//   file header (20 bytes): "ZURD", format 0, block count 50, blocks used (0..50), current block
//   block i at 20 + i * 10000: header "ZURC", used length (12..9999, header included), flags 2,
//   then records back to back:
//   record: length (40 + F + M + T), 0, category, time, thread id, line, code,
//           F, function, M, module, T, text
//
// Every record write rereads the file header and the current block's header under a lock on the
// file, so that several processes write one file in turn and a reader always finds consistent
// lengths. The lock is the kernel's lock on the file (flock): it serialises every process that
// opens the file, of any user, and goes with a process that dies holding it.

inline constexpr ZURResult ZURResult_DiagFileError = 0x81008101;      // open, seek, read, write, bad block header
inline constexpr ZURResult ZURResult_DiagRange = 0x81008102;          // size or offset out of range, no memory
inline constexpr ZURResult ZURResult_DiagRecordTooLong = 0x81008103;  // a record of 1024 bytes or more
inline constexpr ZURResult ZURResult_DiagBlockFull = 0x81008105;
inline constexpr ZURResult ZURResult_DiagNotOpen = 0x81008106;
inline constexpr ZURResult ZURResult_DiagNoPath = 0x81008109;          // no path, or no usable lock
inline constexpr ZURResult ZURResult_DiagBadHeader = 0x8100810D;

inline constexpr std::uint32_t ZURDiagFileHeaderSize = 20;
inline constexpr std::uint32_t ZURDiagBlockCount = 50;
inline constexpr std::uint32_t ZURDiagBlockSize = 10000;
inline constexpr std::uint32_t ZURDiagBlockHeaderSize = 12;
inline constexpr std::uint32_t ZURDiagBlockMaxUsed = 9999;
inline constexpr std::uint32_t ZURDiagRecordLimit = 1024;
inline constexpr std::uint32_t ZURDiagOffsetLimit = ZURDiagFileHeaderSize + ZURDiagBlockCount * ZURDiagBlockSize;

// Serialised form of a record: its length, and the bytes into a buffer of at least that length.
std::uint32_t ZURDiagRecordSerializedLength(const ZURDiagRecord& record);
std::uint32_t ZURDiagRecordSerialize(const ZURDiagRecord& record, std::uint8_t* buffer, std::uint32_t capacity);
// Decodes a record of at most length bytes; the texts of 255 bytes at most each (a longer one
// stops the decoding, the rest stays empty). The record's serialised length, 0 when the bytes
// cannot be a record.
std::uint32_t ZURDiagRecordDeserialize(const std::uint8_t* bytes, std::uint32_t length, ZURDiagRecord* record);

class ZURDiagFileStore {
public:
    ZURDiagFileStore() = default;
    ~ZURDiagFileStore();
    ZURDiagFileStore(const ZURDiagFileStore&) = delete;
    ZURDiagFileStore& operator=(const ZURDiagFileStore&) = delete;

    // The lock that serialises the processes using the file; a negative (failed) status makes
    // the store unusable.
    ZURResult InitLock(const char* name);
    ZURResult GetLockStatus() const { return mLockStatus; }
    // Takes the file lock, waiting up to 10000 ms; Unlock gives it back.
    ZURResult Lock();
    void Unlock();

    ZURResult Open(const char* path);
    void Close();
    bool IsOpen() const { return mOpen; }
    std::uint32_t GetSize() const;
    ZURResult ReadAt(void* destination, std::uint32_t length, std::uint32_t offset, std::uint32_t* moved = nullptr);
    ZURResult WriteAt(const void* source, std::uint32_t length, std::uint32_t offset, std::uint32_t* moved = nullptr);

private:
    ZURResult mLockStatus = ZURResult_DiagNoPath;
    bool mOpen = false;
    int mFd = -1;
    int mLockDepth = 0;
};

class ZURDiagFileLog;

// One block of the file, for writing or (ZURDiagBlockReader) for reading.
class ZURDiagBlock {
public:
    virtual ~ZURDiagBlock() = default;
    virtual ZURResult SetBlock(std::uint32_t index, bool startNew) = 0;
    // Writing: appends the record; reading operations answer 0.
    virtual ZURResult Append(const ZURDiagRecord& record) = 0;
    virtual ZURResult AppendSerialized(const std::uint8_t* bytes, std::uint32_t length) = 0;
    virtual std::uint32_t ReadNext(ZURDiagRecord* record) = 0;
    virtual std::uint32_t GetIndex() const = 0;
    virtual std::uint32_t GetUsedLength() const = 0;
    virtual std::uint32_t GetFlags() const = 0;
};

class ZURDiagBlockWriter final : public ZURDiagBlock {
public:
    explicit ZURDiagBlockWriter(ZURDiagFileLog* log) : mLog(log) {}
    ZURResult SetBlock(std::uint32_t index, bool startNew) override;
    ZURResult Append(const ZURDiagRecord& record) override;
    ZURResult AppendSerialized(const std::uint8_t* bytes, std::uint32_t length) override;
    std::uint32_t ReadNext(ZURDiagRecord*) override { return 0; }
    std::uint32_t GetIndex() const override { return mIndex; }
    std::uint32_t GetUsedLength() const override { return mUsedLength; }
    std::uint32_t GetFlags() const override { return mFlags; }

private:
    ZURResult ReadBlockHeader();
    ZURResult WriteBlockHeader();
    ZURDiagFileLog* mLog;
    std::uint32_t mIndex = 0;
    std::uint32_t mUsedLength = ZURDiagBlockHeaderSize;
    std::uint32_t mFlags = 0;
};

// Reads a block back (this library writes only; the reader defines how the file is read).
class ZURDiagBlockReader final : public ZURDiagBlock {
public:
    // Loads the block; Status tells whether that worked.
    ZURDiagBlockReader(ZURDiagFileLog* log, std::uint32_t index);
    // Reads a block from bytes in memory (a copy of at most 10000 bytes).
    ZURDiagBlockReader(const std::uint8_t* bytes, std::uint32_t length);
    ~ZURDiagBlockReader() override;
    ZURResult Status() const { return mStatus; }

    ZURResult SetBlock(std::uint32_t index, bool startNew) override;
    ZURResult Append(const ZURDiagRecord&) override { return 0; }
    ZURResult AppendSerialized(const std::uint8_t*, std::uint32_t) override { return 0; }
    // The next record's length (0 at the end, or for a length that cannot be a record; a
    // length of 1020 or more is answered without reading it).
    std::uint32_t ReadNext(ZURDiagRecord* record) override;
    std::uint32_t Rewind(ZURDiagRecord* record);
    std::uint32_t SkipNext();
    // Lists the block's records, then reads the newest; ReadPrevious reads the next older.
    std::uint32_t LoadIndex(ZURDiagRecord* record);
    std::uint32_t ReadPrevious(ZURDiagRecord* record);
    bool IsIndexUnset() const { return mBackward == 0; }
    std::uint32_t GetIndex() const override { return mIndex; }
    std::uint32_t GetUsedLength() const override { return mUsedLength; }
    std::uint32_t GetFlags() const override { return mFlags; }

private:
    ZURResult CheckHeader();
    std::uint32_t ReadAtPosition(std::uint32_t position, ZURDiagRecord* record, std::uint32_t* length);

    ZURDiagFileLog* mLog = nullptr;
    ZURResult mStatus = 0;
    std::uint32_t mIndex = 0;
    std::uint32_t mUsedLength = ZURDiagBlockHeaderSize;
    std::uint32_t mReadPosition = ZURDiagBlockHeaderSize;
    std::uint32_t mFlags = 0;
    std::uint8_t mCopy[ZURDiagBlockSize] = {};
    ZURList* mRecordIndex = nullptr;  // {length, offset} of each record, oldest first
    std::uint32_t mBackward = 0;      // records of the index not yet read backwards, + 1
};

class ZURDiagBlockCursor {
public:
    ZURDiagBlockCursor(ZURDiagFileLog* log, bool readMode, std::uint32_t currentBlock, std::uint32_t blocksUsed);
    ~ZURDiagBlockCursor();
    ZURDiagBlockCursor(const ZURDiagBlockCursor&) = delete;
    ZURDiagBlockCursor& operator=(const ZURDiagBlockCursor&) = delete;

    ZURResult SetCurrentBlock(std::uint32_t index);
    // The blocks used as the file header says now.
    void SetBlocksUsed(std::uint32_t blocksUsed);
    ZURResult NextBlock();
    ZURDiagBlock* GetBlock() const { return mBlock; }
    std::uint32_t GetCurrentBlock() const { return mCurrentBlock; }
    std::uint32_t GetBlocksUsed() const { return mBlocksUsed; }

private:
    ZURDiagBlock* mBlock = nullptr;
    ZURDiagFileLog* mLog;
    bool mReadMode;
    std::uint32_t mCurrentBlock;
    std::uint32_t mBlocksUsed;
    std::uint32_t mBlockCount = ZURDiagBlockCount;
};

class ZURDiagFileLog {
public:
    explicit ZURDiagFileLog(const char* path);
    virtual ~ZURDiagFileLog();
    ZURDiagFileLog(const ZURDiagFileLog&) = delete;
    ZURDiagFileLog& operator=(const ZURDiagFileLog&) = delete;

    ZURResult Open(bool startNew);
    ZURResult WriteRecord(const ZURDiagRecord& record);
    // The same for a record already serialised (length bytes).
    ZURResult WriteSerialized(const std::uint8_t* bytes, std::uint32_t length);
    ZURResult Close();
    bool IsOpen() const { return mOpen; }

    ZURResult ReadAt(void* destination, std::uint32_t size, std::uint32_t count, std::uint32_t offset);
    ZURResult WriteAt(const void* source, std::uint32_t size, std::uint32_t count, std::uint32_t offset);
    ZURResult ReadFileHeader();
    ZURResult WriteFileHeader();
    // Writes blocks used and current block (the header's words at offset 12).
    ZURResult WritePosition(std::uint32_t blocksUsed, std::uint32_t currentBlock);
    ZURResult Lock() { return mStore.Lock(); }
    void Unlock() { mStore.Unlock(); }

    const char* GetPath() const { return mPath; }
    const char* GetLockName() const { return mLockName; }
    std::uint32_t GetBlocksUsed() const { return mBlocksUsed; }
    std::uint32_t GetCurrentBlock() const { return mCurrentBlock; }

private:
    ZURResult WriteLocked(const std::uint8_t* bytes, std::uint32_t length);

    ZURDiagBlockCursor* mCursor = nullptr;
    ZURDiagFileStore mStore;
    char mPath[256] = {};
    char mLockName[256] = {};
    ZURCriticalSection mLock;
    std::uint32_t mBlocksUsed = 0;
    std::uint32_t mCurrentBlock = 0;
    std::uint32_t mFormat = 0;
    std::uint32_t mOffsetLimit = ZURDiagOffsetLimit;
    std::uint32_t mBlockCount = ZURDiagBlockCount;
    bool mOpen = false;
};

// The file log's switch: on from the library's static initialisation (tests turn it off).
bool ZURDiagFileLogSwitch();
void ZURDiagSetFileLogSwitchForTest(bool on);
// The process's file log, "diaglog" in the variable data folder, made and opened; null when it
// cannot be opened. The diagnostics' writer thread makes it when it starts.
ZURDiagFileLog* ZURDiagOpenFileLog();
