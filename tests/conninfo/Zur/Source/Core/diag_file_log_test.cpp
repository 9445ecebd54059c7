/*
 * Checks the diagnostics log on disk byte by byte, then with two competing processes, then through
 * the background writer thread. The log is a ring of 50 blocks of 10000 bytes behind a 20-byte
 * header; tests write through ZURDiagFileLog and inspect the result as raw big-endian words or
 * through ZURDiagBlockReader. The FileLogTest cases drive the log directly. The ZurDiagFileLog
 * cases log through ZURDiagWrite, so they poll with WaitFor until the writer has caught up, and
 * they change process-wide switches that have to be put back before the next test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"
#include "tests/support/temp_folders.h"
#include "tests/support/wait_for.h"

namespace {

using mivtest::WaitFor;

// A missing or empty file gives an empty string, not an error, so a caller can poll the size
// before the log exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each byte is widened to 32 unsigned bits before its shift, so a first byte of 0x80 or more
// cannot overflow a signed int. The bounds are not checked: at + 4 must lie within bytes.
std::uint32_t BE(const std::string& bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Stops at the end of the data, so a file that is too short gives a shorter string and a failed
// comparison. The unsigned cast keeps bytes from 0x80 up at two digits instead of a sign-extended
// value.
std::string Hex(const std::string& bytes, std::size_t at, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n && at + i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[at + i]));
        out += b;
    }
    return out;
}

// Offset of a block in the file: block 0 starts at 20, right behind the file header, and block 1
// at 10020. Adding 4 gives the block's used-length word, which counts the 12-byte block header
// too.
std::size_t BlockAt(std::uint32_t index) { return 20 + std::size_t{index} * 10000; }

// The numeric fields are fixed so that tests can compare exact bytes; 0x01020304 has four
// different bytes and so shows the byte order. snprintf cuts strings that are too long and
// terminates them.
ZURDiagRecord MakeRecord(const char* function, const char* module, const char* text) {
    ZURDiagRecord r;
    r.category = DiagCritical;
    r.time = 0x01020304;
    r.threadId = 0x11;
    r.line = 42;
    r.code = 0x90000004;
    std::snprintf(r.function, sizeof r.function, "%s", function);
    std::snprintf(r.module, sizeof r.module, "%s", module);
    std::snprintf(r.text, sizeof r.text, "%s", text);
    return r;
}

// A record of exactly length bytes (42 to 805).
ZURDiagRecord RecordOfLength(std::uint32_t length) {
    // 42 is the 40 fixed bytes (seven words and three string lengths) plus the one character that
    // function and module start with. What remains is spread over text, then function, then
    // module. For 805 that is 763 = 255 + 254 + 254, which brings all three strings to 255
    // characters.
    const std::uint32_t text = length - 42;
    const std::uint32_t first = text > 255 ? 255 : text;
    const std::uint32_t rest = text - first;
    const std::uint32_t second = rest > 254 ? 254 : rest;
    ZURDiagRecord r = MakeRecord("f", "m", "");
    std::memset(r.text, 't', first);
    r.text[first] = '\0';
    // Filling starts at index 1 because index 0 already holds the character from MakeRecord, which
    // the 42 bytes account for.
    std::memset(r.function + 1, 'f', second);
    r.function[1 + second] = '\0';
    std::memset(r.module + 1, 'm', rest - second);
    r.module[1 + rest - second] = '\0';
    // Checks the arithmetic above against the real serializer. It has to be an EXPECT, since
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ZURDiagRecordSerializedLength(r), length);
    return r;
}

// Raw record bytes of any length (the length word first).
std::vector<std::uint8_t> RawRecord(std::uint32_t length) {
    // The body stays zero; tests that use these bytes care only about the length. The length must
    // be at least 4 to hold its own word; 1000 is stored as 00 00 03 e8.
    std::vector<std::uint8_t> bytes(length, 0);
    bytes[0] = static_cast<std::uint8_t>(length >> 24);
    bytes[1] = static_cast<std::uint8_t>(length >> 16);
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    return bytes;
}

// Gives every test its own folder and a log path in it. The path is built from folders, so folders
// must stay declared first.
struct FileLogTest : ::testing::Test {
    mivtest::TempFolders folders{"diaglog", {}, true};
    std::string path = folders.Root() + "/diaglog";
};

TEST_F(FileLogTest, NewFileAndFirstRecordBytes) {
    ZURDiagFileLog log(path.c_str());
    ASSERT_EQ(log.Open(false), 0u);
    std::string bytes = ReadAll(path);
    ASSERT_GE(bytes.size(), 32u);
    // The third word, 0x32, is the block count of 50; the last two are blocks used and current
    // block, both 0 in a new file. Block 0 follows at offset 20 with 12 bytes used, its own header
    // alone.
    EXPECT_EQ(Hex(bytes, 0, 20), "5a555244" "00000000" "00000032" "00000000" "00000000");
    EXPECT_EQ(Hex(bytes, 20, 12), "5a555243" "0000000c" "00000002");

    const ZURDiagRecord record = MakeRecord("ZURCore::Register", "velsahost", "hello");
    ASSERT_EQ(log.WriteRecord(record), 0u);
    bytes = ReadAll(path);
    // 40 fixed bytes plus strings of 17, 9 and 5 characters make 71, which is the 0x47 expected as
    // the first word. The record starts at offset 32, behind the file header and the block header.
    const std::uint32_t n = 40 + 17 + 9 + 5;
    EXPECT_EQ(BE(bytes, 24), 12 + n);
    EXPECT_EQ(Hex(bytes, 32, n),
              "00000047" "00000000" "00000003" "01020304" "00000011" "0000002a" "90000004"
              "00000011" + Hex(std::string("ZURCore::Register"), 0, 17) +
              "00000009" + Hex(std::string("velsahost"), 0, 9) +
              "00000005" + Hex(std::string("hello"), 0, 5));
    // The file header does not move within a block.
    EXPECT_EQ(Hex(bytes, 12, 8), "0000000000000000");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the log is the user's alone";
}

TEST_F(FileLogTest, RecordsOf1024BytesAreRefused) {
    ZURDiagFileLog log(path.c_str());
    ASSERT_EQ(log.Open(false), 0u);
    const auto tooLong = RawRecord(1024);
    // The limit is exclusive: 1024 is refused and 1023 accepted. The used length still being 12
    // shows that a refused record leaves the block as it was.
    EXPECT_EQ(log.WriteSerialized(tooLong.data(), 1024), ZURResult_DiagRecordTooLong);
    EXPECT_EQ(BE(ReadAll(path), 24), 12u);
    const auto longest = RawRecord(1023);
    EXPECT_EQ(log.WriteSerialized(longest.data(), 1023), 0u);
    EXPECT_EQ(BE(ReadAll(path), 24), 12u + 1023u);
}

// A block filled to 9950 takes a 49-byte record (9999) but not a 50-byte one.
TEST_F(FileLogTest, BlockBoundary) {
    struct Case {
        std::uint32_t length;
        std::uint32_t block;
        std::uint32_t usedAfter;
    } cases[] = {{49, 0, 9999}, {50, 1, 62}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Both cases need an empty log, or the second would continue in the blocks of the first.
        std::remove(path.c_str());
        ZURDiagFileLog log(path.c_str());
        ASSERT_EQ(log.Open(false), 0u);
        std::uint32_t used = 12;
        // Stops early enough that the last filler record is at least 42 bytes, the least
        // RecordOfLength can build. Twelve records of 805 bring used to 9672, and the next line
        // adds 278 to reach exactly 9950.
        while (used + 805 <= 9950 - 42) {
            ASSERT_EQ(log.WriteRecord(RecordOfLength(805)), 0u);
            used += 805;
        }
        ASSERT_EQ(log.WriteRecord(RecordOfLength(9950 - used)), 0u);
        ASSERT_EQ(BE(ReadAll(path), BlockAt(0) + 4), 9950u);
        const auto record = RawRecord(c.length);
        ASSERT_EQ(log.WriteSerialized(record.data(), c.length), 0u);
        const std::string bytes = ReadAll(path);
        // A block may be used up to 9999 bytes. 9950 + 49 just fits, while 9950 + 50 would reach
        // 10000, so that record goes to block 1, which then holds 12 + 50 = 62.
        EXPECT_EQ(BE(bytes, 16), c.block) << "current block";
        EXPECT_EQ(BE(bytes, 12), c.block) << "blocks used";
        EXPECT_EQ(BE(bytes, BlockAt(c.block) + 4), c.usedAfter);
        EXPECT_EQ(BE(bytes, BlockAt(0) + 4), c.block == 0 ? 9999u : 9950u);
    }
}

// After block 49 the ring goes on in block 0, restarted, and every block counts as used.
TEST_F(FileLogTest, RingWrapsAfterBlock49) {
    ZURDiagFileLog log(path.c_str());
    ASSERT_EQ(log.Open(false), 0u);
    const auto record = RawRecord(1000);  // nine to a block
    // Nine records bring a block to 12 + 9000 = 9012, and a tenth would need 10012. So 450 records
    // fill all 50 blocks and the ring has not yet wrapped.
    for (int i = 0; i < 9 * 50; ++i) ASSERT_EQ(log.WriteSerialized(record.data(), 1000), 0u) << i;
    std::string bytes = ReadAll(path);
    EXPECT_EQ(BE(bytes, 16), 49u);
    // During the first round this word equals the index of the current block, so it reads 49
    // although 50 blocks hold records. It becomes 50 only when the ring wraps.
    EXPECT_EQ(BE(bytes, 12), 49u);
    EXPECT_EQ(BE(bytes, BlockAt(49) + 4), 9012u);
    EXPECT_EQ(bytes.size(), BlockAt(49) + 9012u);

    ASSERT_EQ(log.WriteSerialized(record.data(), 1000), 0u);
    bytes = ReadAll(path);
    EXPECT_EQ(BE(bytes, 16), 0u);
    EXPECT_EQ(BE(bytes, 12), 50u);
    EXPECT_EQ(BE(bytes, BlockAt(0) + 4), 1012u) << "block 0 restarted";
    EXPECT_EQ(BE(bytes, BlockAt(1) + 4), 9012u) << "block 1 still holds its records";

    // Block 0 already has one record, so eight of these fill it and the ninth opens block 1.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(log.WriteSerialized(record.data(), 1000), 0u);
    bytes = ReadAll(path);
    EXPECT_EQ(BE(bytes, 16), 1u);
    EXPECT_EQ(BE(bytes, 12), 50u) << "stays 50 once the ring went round";
    // The size does not grow after the wrap. The file ends where the data of block 49 ends, 10000
    // - 9012 = 988 bytes short of the full block.
    EXPECT_EQ(bytes.size(), 20u + 50u * 10000u - 988u);
}

// A later process continues where the header says; a file whose header is wrong is left alone.
TEST_F(FileLogTest, ReopenContinuesAndBadHeaderChangesNothing) {
    {
        ZURDiagFileLog log(path.c_str());
        ASSERT_EQ(log.Open(false), 0u);
        ASSERT_EQ(log.WriteRecord(MakeRecord("a", "b", "first")), 0u);
    }
    {
        ZURDiagFileLog log(path.c_str());
        ASSERT_EQ(log.Open(false), 0u);
        ASSERT_EQ(log.WriteRecord(MakeRecord("a", "b", "second")), 0u);
    }
    const std::string bytes = ReadAll(path);
    // The records are 40 + 1 + 1 + 5 = 47 and 40 + 1 + 1 + 6 = 48 bytes long. Both being counted
    // shows that the second Open appended and did not start over.
    EXPECT_EQ(BE(bytes, BlockAt(0) + 4), 12u + 47u + 48u);

    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
    } cases[] = {{"magic", 0, 0x5A555245}, {"format", 4, 1}, {"block count", 8, 49}, {"blocks used", 12, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string broken = bytes;
        // Overwrites one big-endian header word, highest byte first, and leaves the rest of the
        // valid file as it was, so each case fails for that word alone.
        for (int i = 0; i < 4; ++i) broken[c.offset + i] = static_cast<char>(c.value >> (24 - 8 * i));
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << broken;
        }
        {
            ZURDiagFileLog log(path.c_str());
            // Open succeeds even on a bad header; the error comes with the first write. Callers
            // cannot take a successful Open as proof that the file is usable.
            EXPECT_EQ(log.Open(false), 0u);
            EXPECT_EQ(log.WriteRecord(MakeRecord("a", "b", "third")), ZURResult_DiagBadHeader);
        }
        EXPECT_EQ(ReadAll(path), broken);
    }
}

// A writer whose copy of a block is old (another one has filled it since) does not write that
// copy back when it moves on.
TEST_F(FileLogTest, WriterWithAnOldCopyLeavesTheOthersRecords) {
    ZURDiagFileLog a(path.c_str());
    ZURDiagFileLog b(path.c_str());
    ASSERT_EQ(a.Open(false), 0u);
    ASSERT_EQ(b.Open(false), 0u);
    const auto record = RawRecord(1000);
    // From here a holds a copy of block 0 with one record, 1012 bytes used, while b goes on to
    // fill the same block to 9012.
    ASSERT_EQ(a.WriteSerialized(record.data(), 1000), 0u);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(b.WriteSerialized(record.data(), 1000), 0u);  // fills block 0, opens 1
    // Must land in block 1 behind b's record, giving 12 + 2000. Had a written its old copy back,
    // block 0 would read 1012 and eight of b's records would be lost.
    ASSERT_EQ(a.WriteSerialized(record.data(), 1000), 0u);
    const std::string bytes = ReadAll(path);
    EXPECT_EQ(BE(bytes, BlockAt(0) + 4), 9012u);
    EXPECT_EQ(BE(bytes, BlockAt(1) + 4), 2012u);
    EXPECT_EQ(BE(bytes, 16), 1u);
}

TEST_F(FileLogTest, ReaderReadsForwardAndBackward) {
    ZURDiagFileLog log(path.c_str());
    ASSERT_EQ(log.Open(false), 0u);
    for (int i = 0; i < 5; ++i) {
        ZURDiagRecord r = MakeRecord("fn", "mod", ("line " + std::to_string(i)).c_str());
        r.line = static_cast<std::uint32_t>(i);
        ASSERT_EQ(log.WriteRecord(r), 0u);
    }
    ZURDiagBlockReader reader(&log, 0);
    ASSERT_EQ(reader.Status(), 0u);
    ZURDiagRecord r;
    std::vector<std::uint32_t> forward;
    // Rewind gives the first record and ReadNext the following ones, both returning the record's
    // length. 0 ends the block, and a value of 1020 or more is not taken as a record.
    for (std::uint32_t n = reader.Rewind(&r); n > 0 && n < 1020; n = reader.ReadNext(&r)) {
        EXPECT_EQ(std::string(r.text), "line " + std::to_string(r.line));
        EXPECT_STREQ(r.module, "mod");
        EXPECT_EQ(r.code, 0x90000004u);
        forward.push_back(r.line);
    }
    EXPECT_EQ(forward, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(reader.IsIndexUnset());
    std::vector<std::uint32_t> backward;
    // After the forward pass the index is unset, and LoadIndex then delivers the last record, so
    // the backward walk begins with 4 and not with 3.
    for (std::uint32_t n = reader.LoadIndex(&r); n > 0; n = reader.ReadPrevious(&r)) backward.push_back(r.line);
    EXPECT_EQ(backward, (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
}

// --- two processes ------------------------------------------------------------------------------

constexpr int kRecordsPerProcess = 10000;

// 32-bit FNV-1a. The multiplication wraps modulo 2^32, which is well defined for unsigned values.
std::uint32_t Checksum(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// The process and number appear in the text, in threadId and line, and again in the checksum and
// code, so a mixture of two records contradicts itself. Whole rebuilds the same record from
// threadId and line, so this must depend on nothing but its arguments.
ZURDiagRecord NumberedRecord(int process, int n) {
    const std::string body = "p=" + std::to_string(process) + " n=" + std::to_string(n);
    ZURDiagRecord r = MakeRecord("Writer", "proc", (body + " c=" + std::to_string(Checksum(body))).c_str());
    r.threadId = static_cast<std::uint32_t>(process);
    r.line = static_cast<std::uint32_t>(n);
    r.code = static_cast<std::uint32_t>(n) ^ 0xA5A5A5A5u;
    return r;
}

// A record that two writers did not mix: its fields agree with each other and with its text.
bool Whole(const ZURDiagRecord& r, std::uint32_t length) {
    // Cheap checks first: only writers 0 and 1 exist, and code must match line. Only then are the
    // two fields good enough to rebuild the expected record from.
    if (r.threadId > 1 || r.code != (r.line ^ 0xA5A5A5A5u)) return false;
    const ZURDiagRecord expected = NumberedRecord(static_cast<int>(r.threadId), static_cast<int>(r.line));
    return std::strcmp(r.text, expected.text) == 0 && std::strcmp(r.function, "Writer") == 0 &&
           length == ZURDiagRecordSerializedLength(expected);
}

// Every record of every block that is in use; false when a record is not whole.
bool ReadWholeFile(ZURDiagFileLog* log, std::vector<ZURDiagRecord>* records, std::string* why) {
    if (ZURFailed(log->Lock())) {
        *why = "no lock";
        return false;
    }
    // The lock covers the header only. Writers may add records or move to another block while the
    // blocks are read below, so during writing the result is not a snapshot of one moment.
    const ZURResult header = log->ReadFileHeader();
    log->Unlock();
    if (ZURFailed(header)) {
        *why = "header";
        return false;
    }
    const std::uint32_t used = log->GetBlocksUsed();
    const std::uint32_t current = log->GetCurrentBlock();
    // Oldest first: after the ring went round, the block after the current one.
    const std::uint32_t count = used == 50 ? 50 : current + 1;
    // If the ring has wrapped and block 1 is current, reading goes 2, 3, up to 49, then 0 and 1.
    // Before the wrap it simply runs from 0 to the current block. The test for gaps relies on this
    // order.
    const std::uint32_t first = used == 50 ? (current + 1) % 50 : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ZURDiagBlockReader reader(log, (first + i) % 50);
        if (ZURFailed(reader.Status())) {
            *why = "block " + std::to_string((first + i) % 50);
            return false;
        }
        ZURDiagRecord r;
        // Records start behind the 12-byte block header. Adding up their lengths must end exactly
        // at the block's used length; anything else means that the last record is cut off or bytes
        // are left over.
        std::uint32_t position = 12;
        for (std::uint32_t n = reader.Rewind(&r); n > 0; n = reader.ReadNext(&r)) {
            if (n >= 1020 || !Whole(r, n)) {
                *why = "a record at " + std::to_string(position) + " of block " + std::to_string((first + i) % 50);
                return false;
            }
            position += n;
            records->push_back(r);
        }
        if (position != reader.GetUsedLength()) {
            *why = "block " + std::to_string((first + i) % 50) + " ends inside a record";
            return false;
        }
    }
    return true;
}

TEST_F(FileLogTest, TwoProcessesWriteWholeRecordsInTurn) {
    {
        ZURDiagFileLog log(path.c_str());
        ASSERT_EQ(log.Open(false), 0u);  // the file exists before the writers start
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // The child drops its copy of the write end; otherwise its read could never see end of
            // file if the parent went away before sending the start byte.
            close(ready[1]);
            char go;
            if (read(ready[0], &go, 1) != 1) _exit(3);  // both start together
            ZURDiagFileLog log(path.c_str());
            // The log is opened after the fork, so each writer has its own object and file state.
            // The exit codes tell the failures apart: 3 for the start signal, 2 for opening, 1 for
            // writing.
            if (log.Open(false) != 0) _exit(2);
            for (int n = 0; n < kRecordsPerProcess; ++n)
                if (log.WriteRecord(NumberedRecord(p, n)) != 0) _exit(1);
            // _exit skips destructors and exit handlers, so the child neither tears down the
            // parent's fixture nor goes on running tests.
            _exit(0);
        }
    }
    close(ready[0]);
    // One byte for each child, sent only after both forks, so neither gets a head start.
    ASSERT_EQ(write(ready[1], "gg", 2), 2);
    close(ready[1]);

    // While they write, every record that a reader finds is whole.
    ZURDiagFileLog reader(path.c_str());
    ASSERT_EQ(reader.Open(false), 0u);
    int running = 2;
    int passes = 0;
    int status[2] = {-1, -1};
    while (running > 0) {
        std::vector<ZURDiagRecord> seen;
        std::string why;
        ASSERT_TRUE(ReadWholeFile(&reader, &seen, &why)) << why;
        ++passes;
        for (int p = 0; p < 2; ++p) {
            // -1 marks a child that has not been collected yet. Waiting again for one already
            // collected would fail.
            if (status[p] != -1) continue;
            int s = 0;
            // WNOHANG returns 0 at once while the child still runs, so the loop goes back to
            // reading the file under load.
            if (waitpid(children[p], &s, WNOHANG) == children[p]) {
                status[p] = s;
                --running;
            }
        }
    }
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(WIFEXITED(status[p]));
        EXPECT_EQ(WEXITSTATUS(status[p]), 0) << "writer " << p;
    }
    EXPECT_GE(passes, 1);

    // What is left is the newest part of what was written: for each writer a run without gaps
    // that ends with its last record. A writer that finished long before the other may have had
    // all its blocks taken by the other's newer records.
    std::vector<ZURDiagRecord> records;
    std::string why;
    // Both writers have ended, so this pass sees a file at rest, and order and gaps can be checked
    // as well.
    ASSERT_TRUE(ReadWholeFile(&reader, &records, &why)) << why;
    std::map<std::uint32_t, std::vector<std::uint32_t>> byWriter;
    for (const auto& r : records) byWriter[r.threadId].push_back(r.line);
    ASSERT_FALSE(byWriter.empty());
    // A record here takes at most 40 + 6 + 4 + 23 = 73 bytes, so at least 136 fit into the 9987
    // bytes a block has for records, and 49 blocks hold at least 6664.
    std::size_t total = 0;
    for (auto& [writer, lines] : byWriter) {
        SCOPED_TRACE(writer);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), static_cast<std::uint32_t>(kRecordsPerProcess - 1));
        for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], lines[i - 1] + 1) << "at " << i;
        total += lines.size();
    }
    // 49 full blocks and the current one hold well over 6000 records of this size.
    EXPECT_GT(total, 6000u);
}

// --- the diagnostics' writer thread -------------------------------------------------------------

// Diagnostics on with a fresh handler and data folders; everything back afterwards.
struct WriterWorld {
    // Declared before path, which is built from it. Members are destroyed after the destructor
    // body, so the diagnostics are reset while the folders still exist.
    mivtest::TempFolders folders{"diagwriter", {{"VEK_COMMON_APPDATA", "data"}}, true};
    std::string path = folders.Path("data") + "/VEK/ZUR/1.0/diaglog";
    WriterWorld() {
        ZURResetDataPathsForTest();
        ZURDiagResetForTest();
        ZURDiagSetRealTime(1);
    }
    ~WriterWorld() {
        // Undoes the stall and the switch even if the test did not touch them, because a failed
        // ASSERT can leave a test before its own line that releases the writer.
        ZURDiagStallWriterForTest(false);
        ZURDiagSetFileLogSwitchForTest(true);
        ZURDiagSetRealTime(0);
        ZURDiagResetForTest();
        ZURResetDataPathsForTest();
    }
    static void Line(const char* text) {
        ZURDiagData data;
        // The text goes in as an argument and not as the format, so a percent sign in it stays as
        // it is.
        ZURDiagFormat(&data, "%s", text);
        ZURDiagWrite(__FILE__, "Writer", __LINE__, 0, DiagWarning, data);
    }
    // The texts of the records in block 0 of the file as it is now.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        ZURDiagFileLog log(path.c_str());
        // Open creates a missing file, so existence is checked first; otherwise polling would make
        // the very log that the writer is supposed to make. No file gives an empty list, and
        // WaitFor tries again.
        if (access(path.c_str(), F_OK) != 0 || log.Open(false) != 0) return texts;
        ZURDiagBlockReader reader(&log, 0);
        ZURDiagRecord r;
        for (std::uint32_t n = reader.Rewind(&r); n > 0 && n < 1020; n = reader.ReadNext(&r)) texts.emplace_back(r.text);
        return texts;
    }
};

TEST(ZurDiagFileLog, WriterOpensTheLogWhenItStarts) {
    WriterWorld world;
    // Held back before its first record: the log is there all the same, with its new header.
    ZURDiagStallWriterForTest(true);
    WriterWorld::Line("held back");
    // 20 bytes of file header and 12 of block header: waiting for both avoids looking at a file
    // that is only partly set up.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(world.path).size() >= 20 + 12; }));
    const std::string bytes = ReadAll(world.path);
    EXPECT_EQ(bytes.substr(0, 4), "ZURD");
    EXPECT_EQ(BE(bytes, BlockAt(0) + 4), 12u);
    EXPECT_EQ(ZURDiagWriterSwitchWaitsForTest(), 0u);  // the switch is on after the static initialisation
    ZURDiagStallWriterForTest(false);
    EXPECT_TRUE(WaitFor([&] { return world.Texts() == std::vector<std::string>{"held back"}; }));
}

TEST(ZurDiagFileLog, WriterWaitsForTheSwitchFiveTimes) {
    WriterWorld world;
    // The switch stays off for the whole test. The record arriving anyway shows that the writer
    // gives up waiting after five tries and carries on, without losing the line.
    ZURDiagSetFileLogSwitchForTest(false);
    WriterWorld::Line("after the wait");
    EXPECT_TRUE(WaitFor([&] { return world.Texts() == std::vector<std::string>{"after the wait"}; }));
    EXPECT_EQ(ZURDiagWriterSwitchWaitsForTest(), 5u);
}

TEST(ZurDiagFileLog, RecordsGoOutTenMillisecondsApart) {
    WriterWorld world;
    ZURDiagStallWriterForTest(true);
    WriterWorld::Line("first");
    ASSERT_TRUE(WaitFor([&] { return access(world.path.c_str(), F_OK) == 0; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("line " + std::to_string(i));
    // The first line is taken or not: wait until the queue holds exactly what follows it.
    ZURDiagStallWriterForTest(false);
    // The first line must be in the file before the writer is stalled again, so that the queue
    // then holds the ten timed lines and nothing else.
    ASSERT_TRUE(WaitFor([&] { return world.Texts().size() == 1; }));
    ZURDiagStallWriterForTest(true);
    for (const auto& text : expected) WriterWorld::Line(text.c_str());
    ASSERT_EQ(ZURDiagPendingCountForTest(), 10u);
    // Taken before the writer is released, so the measured time can only be too long. Only a lower
    // bound is checked, and a slow machine cannot fail it.
    const auto start = std::chrono::steady_clock::now();
    ZURDiagStallWriterForTest(false);
    ASSERT_TRUE(WaitFor([&] { return world.Texts().size() == 11; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Nine pauses of 10 ms between ten records.
    EXPECT_GE(ms, 90);
    auto texts = world.Texts();
    // Drops the line from the warm-up; the ten that remain must be in the order they were logged.
    texts.erase(texts.begin());
    EXPECT_EQ(texts, expected);
}

TEST(ZurDiagFileLog, LoggedLinesReachTheFile) {
    mivtest::TempFolders folders("diaglines", {{"VEK_COMMON_APPDATA", "data"}}, true);
    ZURResetDataPathsForTest();
    ZURDiagResetForTest();
    ZURDiagSetRealTime(1);
    ZURDiagData data;
    ZURDiagFormat(&data, "into the file %d", 7);
    ZURDiagWrite("/src/zurList.cpp", "ZURList::AddItem", 88, 0x90000003, DiagWarning, data);
    const std::string path = folders.Path("data") + "/VEK/ZUR/1.0/diaglog";
    ZURDiagRecord found;
    const bool written = WaitFor([&] {
        ZURDiagFileLog log(path.c_str());
        // Same guard as in Texts: the poll must not create the log itself.
        if (access(path.c_str(), F_OK) != 0 || log.Open(false) != 0) return false;
        ZURDiagBlockReader reader(&log, 0);
        ZURDiagRecord r;
        for (std::uint32_t n = reader.Rewind(&r); n > 0 && n < 1020; n = reader.ReadNext(&r))
            if (std::strcmp(r.text, "into the file 7") == 0) {
                found = r;
                return true;
            }
        return false;
    });
    // Diagnostics are switched off and reset before the first ASSERT, so a failure here cannot
    // carry over into later tests.
    ZURDiagSetRealTime(0);
    ZURDiagResetForTest();
    ZURResetDataPathsForTest();
    // Stops here if nothing was found, because found is filled in only when the poll succeeds.
    ASSERT_TRUE(written);
    EXPECT_STREQ(found.function, "ZURList::AddItem");
    EXPECT_EQ(found.line, 88u);
    EXPECT_EQ(found.code, 0x90000003u);
    EXPECT_EQ(found.category, DiagWarning);
    EXPECT_NE(found.time, 0u);
}

TEST(ZurDiagFileLog, NoFileLogTurnsDiagnosticsOff) {
    mivtest::TempFolders folders("diagnone", {{"VEK_COMMON_APPDATA", "data"}}, true);
    // The variable data folder cannot be made: a file stands where its first level goes.
    { std::ofstream(folders.Path("data") + "/VEK") << "x"; }
    ZURResetDataPathsForTest();
    ZURDiagResetForTest();
    ZURDiagSetRealTime(1);
    ZURDiagData data;
    ZURDiagFormat(&data, "nowhere to go");
    ZURDiagWrite(__FILE__, "Test", __LINE__, 0, DiagWarning, data);
    // Real time was set to 1 above, so reading 0 means that the writer switched the diagnostics
    // off itself when it could not get its log.
    EXPECT_TRUE(WaitFor([] { return ZURDiagGetRealTime() == 0; }));
    // The writer has ended: lines logged now stay in the queue, and no log is made later.
    EXPECT_TRUE(WaitFor([] { return !ZURDiagWriterRunningForTest(); }));
    // Only after the writer has ended is this switched on again; a writer still running could take
    // lines from the queue and upset the count.
    ZURDiagSetRealTime(1);
    // Counted rather than assumed to be 0, since the line logged before the failure may still be
    // in the queue.
    const std::uint32_t before = ZURDiagPendingCountForTest();
    for (int i = 0; i < 3; ++i) ZURDiagWrite(__FILE__, "Test", __LINE__, 0, DiagWarning, data);
    EXPECT_EQ(ZURDiagPendingCountForTest(), before + 3);
    ZURDiagSetRealTime(0);
    ZURDiagResetForTest();
    ZURResetDataPathsForTest();
}

}  // namespace
