/*
 * Stores diagnostic records in a ring of fixed-size blocks inside one file that several processes
 * may share. A record is turned into big-endian bytes, then appended to the current block under
 * two locks: an in-process one for threads and a file lock for other processes. Since another
 * process may have written in between, each write first reloads the position and the block header
 * from disk, and only then appends. When the block is full, the cursor moves to the next one,
 * going round to block 0 after the last, which overwrites the oldest records. Readers copy a whole
 * block under the file lock and decode it from memory, forwards or backwards. A log must be opened
 * before it is written to.
 */
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <new>

#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurList.h"

namespace {

constexpr std::uint8_t kFileMagic[4] = {'Z', 'U', 'R', 'D'};
constexpr std::uint8_t kBlockMagic[4] = {'Z', 'U', 'R', 'C'};
// Set in a block's flags when the block is started and again at each append; other bits found on
// disk are kept.
constexpr std::uint32_t kWriterFlag = 2;
constexpr std::uint32_t kLockWaitMs = 10000;
// A reader copies a whole block in one call, so a read may be that large, while a write never
// needs more than one record or header.
constexpr std::uint32_t kReadLimit = ZURDiagBlockSize;
constexpr std::uint32_t kWriteLimit = ZURDiagRecordLimit;
constexpr std::uint32_t kTextLimit = 255;
// Seven 32-bit words (28 bytes) plus a length word for each of the three texts (12 bytes).
constexpr std::uint32_t kRecordFixed = 40;

// Shifting byte by byte keeps the file format the same whatever the byte order or alignment of the
// machine.
void PutBE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetBE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Capped at 255 so that a decoded text and its terminator fit a 256-byte field. The bounded scan
// also copes with a field that has no terminator.
std::uint32_t FieldLength(const char* text, std::size_t size) {
    return static_cast<std::uint32_t>(strnlen(text, size < kTextLimit ? size : kTextLimit));
}

std::uint32_t BlockStart(std::uint32_t index) { return ZURDiagFileHeaderSize + index * ZURDiagBlockSize; }

// The monotonic clock keeps the lock timeout right when the wall clock is changed.
std::uint64_t NowMs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

std::uint32_t ZURDiagRecordSerializedLength(const ZURDiagRecord& record) {
    // Texts of 4, 5 and 2 characters give 40 + 11 = 51 bytes. The longest possible record is 40 +
    // 3 * 255 = 805.
    return kRecordFixed + FieldLength(record.function, sizeof record.function) +
           FieldLength(record.module, sizeof record.module) + FieldLength(record.text, sizeof record.text);
}

// Returns the bytes written, or 0 with the buffer untouched if it is null or too small. The length
// is worked out afresh; the record's own serialisedLength is ignored.
std::uint32_t ZURDiagRecordSerialize(const ZURDiagRecord& record, std::uint8_t* buffer, std::uint32_t capacity) {
    const std::uint32_t length = ZURDiagRecordSerializedLength(record);
    if (!buffer || capacity < length) return 0;
    PutBE(buffer, length);
    // The reserved word goes out as zero, whatever the record holds.
    PutBE(buffer + 4, 0);
    PutBE(buffer + 8, record.category);
    PutBE(buffer + 12, record.time);
    PutBE(buffer + 16, record.threadId);
    PutBE(buffer + 20, record.line);
    PutBE(buffer + 24, record.code);
    std::uint32_t at = 28;
    // Each text is a length word followed by its characters without a terminator. The order must
    // match ZURDiagRecordDeserialize.
    for (const auto* field : {&record.function, &record.module, &record.text}) {
        const std::uint32_t n = FieldLength(*field, sizeof *field);
        PutBE(buffer + at, n);
        std::memcpy(buffer + at + 4, *field, n);
        at += 4 + n;
    }
    return length;
}

// Returns the record's length taken from its first word, or 0 if that is below 40 or beyond the
// bytes given. Bytes after the record are allowed, so it can be called on the middle of a block.
// With a null record it only checks the length.
std::uint32_t ZURDiagRecordDeserialize(const std::uint8_t* bytes, std::uint32_t length, ZURDiagRecord* record) {
    if (!bytes || length < kRecordFixed) return 0;
    const std::uint32_t recordLength = GetBE(bytes);
    if (recordLength < kRecordFixed || recordLength > length) return 0;
    if (!record) return recordLength;
    *record = ZURDiagRecord{};
    record->serialisedLength = recordLength;
    record->reserved = GetBE(bytes + 4);
    record->category = GetBE(bytes + 8);
    record->time = GetBE(bytes + 12);
    record->threadId = GetBE(bytes + 16);
    record->line = GetBE(bytes + 20);
    record->code = GetBE(bytes + 24);
    std::uint32_t at = 28;
    for (auto* field : {&record->function, &record->module, &record->text}) {
        // This check also keeps the subtraction below from wrapping round.
        if (at + 4 > recordLength) break;
        const std::uint32_t n = GetBE(bytes + at);
        // A text longer than the record keeps stops the decoding; the rest stays empty.
        if (n > kTextLimit || n > recordLength - at - 4) break;
        std::memcpy(*field, bytes + at + 4, n);
        (*field)[n] = '\0';
        at += 4 + n;
    }
    // The full length is returned even when a text stopped the decoding, so the caller can still
    // step to the next record.
    return recordLength;
}

// --- file store ------------------------------------------------------------------------------

ZURDiagFileStore::~ZURDiagFileStore() { Close(); }

// Must come before Open and Lock, since both refuse to work while this status is a failure.
ZURResult ZURDiagFileStore::InitLock(const char* name) {
    // The file's own lock serialises its users; a log without a name has none.
    mLockStatus = name && *name ? 0 : ZURResult_DiagNoPath;
    return mLockStatus;
}

// Nested calls only count up; the file lock is taken by the first and given up by the matching
// last Unlock. The count is a plain member, so threads sharing a store need a lock of their own
// around it.
ZURResult ZURDiagFileStore::Lock() {
    if (ZURFailed(mLockStatus)) return mLockStatus;
    if (!mOpen) return ZURResult_DiagFileError;
    if (mLockDepth > 0) {
        ++mLockDepth;
        return 0;
    }
    const std::uint64_t deadline = NowMs() + kLockWaitMs;
    // The pause in microseconds doubles from 50 to 100, 200 and so on up to 3200, where it stays:
    // quick when the lock is held briefly, light on the processor when it is held for long.
    useconds_t pause = 50;
    for (;;) {
        // Non-blocking, because a blocking flock has no timeout and could hold up the logging
        // thread without limit.
        if (flock(mFd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return ZURResult_DiagFileError;
        if (NowMs() >= deadline) return ZURResult_Timeout;
        usleep(pause);
        if (pause < 2000) pause *= 2;
    }
    mLockDepth = 1;
    return 0;
}

void ZURDiagFileStore::Unlock() {
    // An Unlock without a Lock does nothing, so the depth cannot wrap below zero.
    if (mLockDepth == 0) return;
    if (--mLockDepth == 0 && mFd >= 0) flock(mFd, LOCK_UN);
}

ZURResult ZURDiagFileStore::Open(const char* path) {
    if (ZURFailed(mLockStatus) || !path || !*path) return ZURResult_DiagNoPath;
    Close();
    // Never through a link, only a regular file of the user (or root); a new one is the user's alone.
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ZURResult_DiagFileError;
    struct stat st {};
    // Checking the descriptor, not the path, makes sure the file examined is the one that was
    // opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        return ZURResult_DiagFileError;
    }
    mFd = fd;
    mOpen = true;
    return 0;
}

void ZURDiagFileStore::Close() {
    if (mFd >= 0) close(mFd);  // gives up the file lock with it
    mFd = -1;
    mOpen = false;
    // The lock went with the descriptor, so the depth must start again from zero; otherwise the
    // next Lock would count up without locking anything.
    mLockDepth = 0;
}

// Gives 0 if the store is closed or the query fails, and caps sizes that do not fit 32 bits.
std::uint32_t ZURDiagFileStore::GetSize() const {
    struct stat st {};
    if (!mOpen || fstat(mFd, &st) != 0) return 0;
    return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
}

// Reaching the end of the file is a success with fewer bytes; callers that need all of them must
// compare moved. On an error moved stays 0, even if some bytes had arrived.
ZURResult ZURDiagFileStore::ReadAt(void* destination, std::uint32_t length, std::uint32_t offset, std::uint32_t* moved) {
    if (moved) *moved = 0;
    if (!mOpen) return ZURResult_DiagFileError;
    std::uint32_t done = 0;
    while (done < length) {
        // One pread may return less than asked for, so the loop goes on from what is done. It uses
        // no shared file position.
        const ssize_t n = pread(mFd, static_cast<std::uint8_t*>(destination) + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZURResult_DiagFileError;
        }
        if (n == 0) break;  // the end of the file
        done += static_cast<std::uint32_t>(n);
    }
    if (moved) *moved = done;
    return 0;
}

ZURResult ZURDiagFileStore::WriteAt(const void* source, std::uint32_t length, std::uint32_t offset, std::uint32_t* moved) {
    if (moved) *moved = 0;
    if (!mOpen) return ZURResult_DiagFileError;
    std::uint32_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(mFd, static_cast<const std::uint8_t*>(source) + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZURResult_DiagFileError;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (moved) *moved = done;
    return 0;
}

// --- block writer ----------------------------------------------------------------------------

ZURResult ZURDiagBlockWriter::SetBlock(std::uint32_t index, bool startNew) {
    // The old block's header is not written back: every append wrote it already, and a copy
    // kept here may be older than what another process has appended since.
    mIndex = index;
    mUsedLength = ZURDiagBlockHeaderSize;
    if (startNew) {
        // Starting a block only resets its header. Old records stay in the file as bytes but lie
        // beyond the used length, so readers no longer reach them.
        mFlags = kWriterFlag;
        return WriteBlockHeader();
    }
    return ReadBlockHeader();
}

ZURResult ZURDiagBlockWriter::ReadBlockHeader() {
    std::uint8_t header[ZURDiagBlockHeaderSize] = {};
    const ZURResult r = mLog->ReadAt(header, sizeof header, 1, BlockStart(mIndex));
    if (ZURFailed(r)) return r;
    const std::uint32_t used = GetBE(header + 4);
    // The used length counts the header itself, so an empty block has exactly the header's size
    // and a smaller value is invalid. A block never written reads as zeros and fails on the magic.
    if (std::memcmp(header, kBlockMagic, 4) != 0 || used > ZURDiagBlockSize || used < ZURDiagBlockHeaderSize)
        return ZURResult_DiagFileError;
    // Taken over only after the checks, so a bad header leaves the writer's values as they were.
    mUsedLength = used;
    mFlags = GetBE(header + 8);
    return 0;
}

ZURResult ZURDiagBlockWriter::WriteBlockHeader() {
    std::uint8_t header[ZURDiagBlockHeaderSize];
    std::memcpy(header, kBlockMagic, 4);
    PutBE(header + 4, mUsedLength);
    PutBE(header + 8, mFlags);
    return mLog->WriteAt(header, sizeof header, 1, BlockStart(mIndex));
}

ZURResult ZURDiagBlockWriter::Append(const ZURDiagRecord& record) {
    std::uint8_t bytes[ZURDiagRecordLimit];
    const std::uint32_t length = ZURDiagRecordSerializedLength(record);
    if (length >= ZURDiagRecordLimit) return ZURResult_DiagRecordTooLong;
    ZURDiagRecordSerialize(record, bytes, sizeof bytes);
    return AppendSerialized(bytes, length);
}

ZURResult ZURDiagBlockWriter::AppendSerialized(const std::uint8_t* bytes, std::uint32_t length) {
    if (length >= ZURDiagRecordLimit) return ZURResult_DiagRecordTooLong;
    // Nothing is written in this case. ZURDiagFileLog::WriteLocked takes this result as its sign
    // to move to the next block.
    if (mUsedLength + length > ZURDiagBlockMaxUsed) return ZURResult_DiagBlockFull;
    // The record goes first and the header after it: if this write fails, the used length on disk
    // still ends at the last complete record.
    ZURResult r = mLog->WriteAt(bytes, length, 1, BlockStart(mIndex) + mUsedLength);
    if (ZURFailed(r)) return r;
    mUsedLength += length;
    mFlags |= kWriterFlag;
    return WriteBlockHeader();
}

// --- block reader ----------------------------------------------------------------------------

ZURDiagBlockReader::ZURDiagBlockReader(ZURDiagFileLog* log, std::uint32_t index) : mLog(log) {
    // The block is loaded at once; a failure is kept in the status and makes later reads return 0.
    mStatus = SetBlock(index, false);
}

ZURDiagBlockReader::ZURDiagBlockReader(const std::uint8_t* bytes, std::uint32_t length) {
    // Input longer than one block is cut to the size of the copy.
    std::memcpy(mCopy, bytes, length < sizeof mCopy ? length : sizeof mCopy);
    mStatus = CheckHeader();
}

ZURDiagBlockReader::~ZURDiagBlockReader() { delete mRecordIndex; }

ZURResult ZURDiagBlockReader::SetBlock(std::uint32_t index, bool /*startNew*/) {
    mIndex = index;
    std::memset(mCopy, 0, sizeof mCopy);
    // The index holds offsets into the old copy, so it must go with it.
    delete mRecordIndex;
    mRecordIndex = nullptr;
    mBackward = 0;
    if (!mLog) return ZURResult_DiagFileError;
    // The lock is held just for the copying, so that no other process is halfway through an
    // append; all decoding then works on the copy.
    ZURResult r = mLog->Lock();
    if (ZURFailed(r)) return mStatus = r;
    r = mLog->ReadAt(mCopy, sizeof mCopy, 1, BlockStart(index));
    mLog->Unlock();
    if (ZURFailed(r)) return mStatus = r;
    return mStatus = CheckHeader();
}

ZURResult ZURDiagBlockReader::CheckHeader() {
    mReadPosition = ZURDiagBlockHeaderSize;
    mUsedLength = GetBE(mCopy + 4);
    mFlags = GetBE(mCopy + 8);
    if (std::memcmp(mCopy, kBlockMagic, 4) != 0 || mUsedLength > ZURDiagBlockSize ||
        mUsedLength < ZURDiagBlockHeaderSize) {
        // With a bad header the block counts as empty, so no read trusts the length found there.
        mUsedLength = ZURDiagBlockHeaderSize;
        return ZURResult_DiagBadHeader;
    }
    return 0;
}

// Returns the record's length, or 0 at the end of the used part, after a failed load or for an
// impossible length.
std::uint32_t ZURDiagBlockReader::ReadAtPosition(std::uint32_t position, ZURDiagRecord* record, std::uint32_t* length) {
    *length = 0;
    if (ZURFailed(mStatus) || position + 4 > mUsedLength) return 0;
    const std::uint32_t n = GetBE(mCopy + position);
    // Records made here reach 805 bytes at most, so such a value is no length that the serialiser
    // writes. It is passed back to the caller with the record left untouched.
    if (n >= 1020) {
        *length = n;
        return n;  // answered without reading
    }
    // The upper bound keeps the decoding inside the used part of the copy.
    if (n < kRecordFixed || n > mUsedLength - position) return 0;
    if (record) ZURDiagRecordDeserialize(mCopy + position, n, record);
    *length = n;
    return n;
}

std::uint32_t ZURDiagBlockReader::ReadNext(ZURDiagRecord* record) {
    std::uint32_t length = 0;
    const std::uint32_t n = ReadAtPosition(mReadPosition, record, &length);
    // The position moves only past a record that was accepted. After a result of 0 or of 1020 and
    // more, the next call looks at the same place again.
    if (n > 0 && n < 1020) mReadPosition += n;
    return n;
}

std::uint32_t ZURDiagBlockReader::Rewind(ZURDiagRecord* record) {
    mReadPosition = ZURDiagBlockHeaderSize;
    return ReadNext(record);
}

// A null record still has its length checked and the position moved, but nothing is decoded.
std::uint32_t ZURDiagBlockReader::SkipNext() { return ReadNext(nullptr); }

// Prepares reading backwards and returns the newest record. Records carry no link to the one
// before, so the block is walked once from the start to note where each begins. The forward read
// position is not affected.
std::uint32_t ZURDiagBlockReader::LoadIndex(ZURDiagRecord* record) {
    delete mRecordIndex;
    mRecordIndex = new (std::nothrow) ZURList(64);
    mBackward = 0;
    if (!mRecordIndex || ZURFailed(mStatus)) return 0;
    std::uint32_t position = ZURDiagBlockHeaderSize;
    while (position + 4 <= mUsedLength) {
        const std::uint32_t n = GetBE(mCopy + position);
        // The walk stops at the first length that cannot be right, so the index covers only the
        // records before it.
        if (n == 0 || n > ZURDiagRecordLimit || n < kRecordFixed || n > mUsedLength - position) break;
        // Each record takes two list items, first its length, then its position; ReadPrevious
        // relies on this order.
        mRecordIndex->AddItem(reinterpret_cast<void*>(static_cast<std::uintptr_t>(n)));
        mRecordIndex->AddItem(reinterpret_cast<void*>(static_cast<std::uintptr_t>(position)));
        position += n;
    }
    // One more than the number of records, because ReadPrevious counts down before it reads. Three
    // records give 6 / 2 + 1 = 4; the calls then use items 4 and 5, 2 and 3, 0 and 1, and the next
    // one returns 0.
    mBackward = mRecordIndex->GetCount() / 2 + 1;
    return ReadPrevious(record);
}

std::uint32_t ZURDiagBlockReader::ReadPrevious(ZURDiagRecord* record) {
    // Without LoadIndex, or once the first record has been returned, there is nothing further
    // back.
    if (!mRecordIndex || mBackward <= 1) return 0;
    --mBackward;
    void* length = nullptr;
    void* offset = nullptr;
    mRecordIndex->GetItemAt((mBackward - 1) * 2, &length);
    mRecordIndex->GetItemAt((mBackward - 1) * 2 + 1, &offset);
    std::uint32_t n = 0;
    // The length read now must equal the one noted in the index, otherwise the result is 0.
    return ReadAtPosition(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(offset)), record, &n) ==
                   static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(length))
               ? n
               : 0;
}

// --- block cursor ----------------------------------------------------------------------------

ZURDiagBlockCursor::ZURDiagBlockCursor(ZURDiagFileLog* log, bool readMode, std::uint32_t currentBlock,
                                       std::uint32_t blocksUsed)
    : mLog(log), mReadMode(readMode), mCurrentBlock(currentBlock), mBlocksUsed(blocksUsed) {
    // A reader loads its block right here, while a writer has none until SetBlock is called. If
    // the allocation fails, mBlock stays null, which callers find out through GetBlock.
    if (readMode)
        mBlock = new (std::nothrow) ZURDiagBlockReader(log, currentBlock);
    else
        mBlock = new (std::nothrow) ZURDiagBlockWriter(log);
}

ZURDiagBlockCursor::~ZURDiagBlockCursor() { delete mBlock; }

// Always loads the block from disk, even if the index has not changed, because another process may
// have appended to it.
ZURResult ZURDiagBlockCursor::SetCurrentBlock(std::uint32_t index) {
    mCurrentBlock = index;
    return mBlock ? mBlock->SetBlock(index, false) : ZURResult_DiagRange;
}

void ZURDiagBlockCursor::SetBlocksUsed(std::uint32_t blocksUsed) { mBlocksUsed = blocksUsed; }

ZURResult ZURDiagBlockCursor::NextBlock() {
    if (!mBlock) return ZURResult_DiagRange;
    // After the last block comes block 0 again.
    mCurrentBlock = (mCurrentBlock + 1) % mBlockCount;
    if (mReadMode) {
        // A reader turns back early while the ring is not yet full: with mBlocksUsed at 1 it
        // visits blocks 0, 1, 0 and so on.
        if (mCurrentBlock > mBlocksUsed) mCurrentBlock = 0;
        return mBlock->SetBlock(mCurrentBlock, false);
    }
    // Once the ring has gone round, every block is in use.
    mBlocksUsed = mBlocksUsed + 1 >= mBlockCount ? mBlockCount : mCurrentBlock;
    // If this fails, the new block is left untouched, and the next write reloads the position from
    // disk, which undoes the step made in memory.
    const ZURResult r = mLog->WritePosition(mBlocksUsed, mCurrentBlock);
    if (ZURFailed(r)) return r;
    // Starting the block anew drops what it held from the last round.
    return mBlock->SetBlock(mCurrentBlock, true);
}

// --- file log --------------------------------------------------------------------------------

ZURDiagFileLog::ZURDiagFileLog(const char* path) {
    // Cuts a path that is too long and turns null into an empty one.
    std::snprintf(mPath, sizeof mPath, "%s", path ? path : "");
    std::size_t n = 0;
    // Keeps just letters and digits: "/tmp/a-1.log" becomes "tmpa1log". A path without any gives
    // an empty name, and Open then fails with ZURResult_DiagNoPath.
    for (const char* p = mPath; *p && n + 1 < sizeof mLockName; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) mLockName[n++] = *p;
    mLockName[n] = '\0';
}

ZURDiagFileLog::~ZURDiagFileLog() { Close(); }

ZURResult ZURDiagFileLog::Open(bool startNew) {
    ZURLock lock(&mLock);
    // Has to precede mStore.Open, which checks the status set here.
    ZURResult r = mStore.InitLock(mLockName);
    if (ZURFailed(r)) return r;
    // Opening an open log succeeds and changes nothing; startNew is then ignored.
    if (mOpen) return 0;
    if (!*mPath && !*mLockName) return ZURResult_DiagNoPath;
    if (ZURFailed(mStore.Open(mPath))) return ZURResult_DiagFileError;
    // Held from the size check until the headers are written. Otherwise two processes could both
    // find the file empty, and the later one would wipe out the first one's records.
    r = mStore.Lock();
    if (ZURFailed(r)) {
        mStore.Close();
        return r;
    }
    // A new start rewrites the headers without shortening the file.
    const bool fresh = startNew || mStore.GetSize() == 0;
    if (fresh) {
        mBlocksUsed = 0;
        mCurrentBlock = 0;
        r = WriteFileHeader();
    } else {
        ReadFileHeader();  // a bad header makes every record write fail, and leaves the file alone
    }
    mCursor = new (std::nothrow) ZURDiagBlockCursor(this, false, mCurrentBlock, mBlocksUsed);
    if (!mCursor || !mCursor->GetBlock()) {
        delete mCursor;
        mCursor = nullptr;
        mStore.Unlock();
        mStore.Close();
        return ZURResult_DiagRange;
    }
    // A fresh file needs the header of block 0 now, because WriteLocked loads the current block as
    // an existing one and would reject it without the magic.
    if (fresh)
        mCursor->GetBlock()->SetBlock(mCurrentBlock, true);
    else
        mCursor->GetBlock()->SetBlock(mCurrentBlock, false);
    mOpen = true;
    mStore.Unlock();
    return 0;
}

ZURResult ZURDiagFileLog::WriteRecord(const ZURDiagRecord& record) {
    const std::uint32_t length = ZURDiagRecordSerializedLength(record);
    if (length >= ZURDiagRecordLimit) return ZURResult_DiagRecordTooLong;
    std::uint8_t bytes[ZURDiagRecordLimit];
    // Done before any lock is taken, so the locks cover only the file work.
    ZURDiagRecordSerialize(record, bytes, sizeof bytes);
    return WriteLocked(bytes, length);
}

ZURResult ZURDiagFileLog::WriteSerialized(const std::uint8_t* bytes, std::uint32_t length) {
    if (!bytes || length >= ZURDiagRecordLimit) return ZURResult_DiagRecordTooLong;
    return WriteLocked(bytes, length);
}

// Takes the thread lock first and the file lock second, the same order as Open and Close; another
// order could deadlock. Every path after the file lock is taken runs through the single Unlock at
// the end.
ZURResult ZURDiagFileLog::WriteLocked(const std::uint8_t* bytes, std::uint32_t length) {
    ZURLock lock(&mLock);
    if (!mOpen || !mCursor) return ZURResult_DiagNotOpen;
    ZURResult r = mStore.Lock();
    if (ZURFailed(r)) return r;
    // Another process may have moved on since: the position on disk counts.
    r = ReadFileHeader();
    if (!ZURFailed(r)) {
        // The cursor has its own copy of the position, so the values just read must be handed to
        // it before its block is loaded.
        mCursor->SetBlocksUsed(mBlocksUsed);
        r = mCursor->SetCurrentBlock(mCurrentBlock);
    }
    if (!ZURFailed(r)) {
        ZURDiagBlock* block = mCursor->GetBlock();
        r = block->AppendSerialized(bytes, length);
        if (r == ZURResult_DiagBlockFull) {
            // One retry is enough, since NextBlock leaves an empty block behind.
            r = mCursor->NextBlock();
            if (!ZURFailed(r)) r = block->AppendSerialized(bytes, length);
        }
    }
    mStore.Unlock();
    return r;
}

ZURResult ZURDiagFileLog::Close() {
    ZURLock lock(&mLock);
    mOpen = false;
    // Waits for the file lock first, so a write in progress elsewhere ends before the file is
    // closed. If the lock is not obtained, the store keeps the descriptor until its destructor or
    // next Open closes it.
    if (mStore.IsOpen() && !ZURFailed(mStore.Lock())) mStore.Close();  // closing gives the lock back
    delete mCursor;
    mCursor = nullptr;
    return 0;
}

ZURResult ZURDiagFileLog::ReadAt(void* destination, std::uint32_t size, std::uint32_t count, std::uint32_t offset) {
    // In 64 bits, because 65536 * 65536 would wrap to 0 in 32 bits and pass the limit.
    const std::uint64_t total = std::uint64_t{size} * count;
    if (total > kReadLimit || offset >= mOffsetLimit) return ZURResult_DiagRange;
    std::uint32_t moved = 0;
    const ZURResult r = mStore.ReadAt(destination, static_cast<std::uint32_t>(total), offset, &moved);
    if (ZURFailed(r)) return r;
    // What lies behind the end of the file reads as zero.
    if (moved < total) std::memset(static_cast<std::uint8_t*>(destination) + moved, 0, total - moved);
    return 0;
}

ZURResult ZURDiagFileLog::WriteAt(const void* source, std::uint32_t size, std::uint32_t count, std::uint32_t offset) {
    const std::uint64_t total = std::uint64_t{size} * count;
    if (total > kWriteLimit || offset >= mOffsetLimit) return ZURResult_DiagRange;
    return mStore.WriteAt(source, static_cast<std::uint32_t>(total), offset);
}

// Layout in 32-bit words: magic, format, block count, blocks used, current block. It reads through
// the store, not through ReadAt, which would fill a short header with zeros and hide that it is
// incomplete. The members change only if all checks pass.
ZURResult ZURDiagFileLog::ReadFileHeader() {
    std::uint8_t header[ZURDiagFileHeaderSize] = {};
    std::uint32_t moved = 0;
    if (ZURFailed(mStore.ReadAt(header, sizeof header, 0, &moved)) || moved != sizeof header)
        return ZURResult_DiagFileError;
    const std::uint32_t format = GetBE(header + 4);
    const std::uint32_t count = GetBE(header + 8);
    const std::uint32_t used = GetBE(header + 12);
    if (std::memcmp(header, kFileMagic, 4) != 0 || count != ZURDiagBlockCount || used > ZURDiagBlockCount || format != 0)
        return ZURResult_DiagBadHeader;
    mBlocksUsed = used;
    mCurrentBlock = GetBE(header + 16);
    return 0;
}

ZURResult ZURDiagFileLog::WriteFileHeader() {
    std::uint8_t header[ZURDiagFileHeaderSize];
    std::memcpy(header, kFileMagic, 4);
    PutBE(header + 4, mFormat);
    PutBE(header + 8, mBlockCount);
    // The position starts as zero blocks used and current block 0, the same values Open has just
    // put in the members.
    PutBE(header + 12, 0);
    PutBE(header + 16, 0);
    return WriteAt(header, sizeof header, 1, 0);
}

ZURResult ZURDiagFileLog::WritePosition(std::uint32_t blocksUsed, std::uint32_t currentBlock) {
    std::uint8_t words[8];
    PutBE(words, blocksUsed);
    PutBE(words + 4, currentBlock);
    // Offset 12 is the blocks-used word of the file header. Just these 8 bytes change, and the
    // members follow only once they are on disk.
    const ZURResult r = WriteAt(words, sizeof words, 1, 12);
    if (!ZURFailed(r)) {
        mBlocksUsed = blocksUsed;
        mCurrentBlock = currentBlock;
    }
    return r;
}

// --- the process's file log ------------------------------------------------------------------

namespace {
// On once this file's static initialisation has run.
std::atomic<bool> g_fileLogSwitch{false};
// The flag is constant-initialised to false, so code running before this constructor reads a
// defined value and sees the switch off.
struct FileLogSwitchOn {
    FileLogSwitchOn() { g_fileLogSwitch.store(true); }
} g_fileLogSwitchOn;
}  // namespace

bool ZURDiagFileLogSwitch() { return g_fileLogSwitch.load(); }
void ZURDiagSetFileLogSwitchForTest(bool on) { g_fileLogSwitch.store(on); }

// Returns a log the caller owns, or null if there is no path, no memory or the open fails. An
// existing file is continued, not emptied. A file with a bad header still gives a log, whose
// writes then fail.
ZURDiagFileLog* ZURDiagOpenFileLog() {
    char path[ZUR_MAX_PATH] = {};
    if (ZURFailed(MakeVariableDataPath(path, "diaglog", 1)) || !path[0]) return nullptr;
    auto* log = new (std::nothrow) ZURDiagFileLog(path);
    if (log && ZURFailed(log->Open(false))) {
        delete log;
        log = nullptr;
    }
    return log;
}
