/*
 * Checks the core layer piece by piece: result codes and diagnostics, the list, memory block,
 * queue and object tracker, text and path helpers, object properties, threads and some process
 * helpers. Much of what is tested is process-wide, such as the diagnostic switch, level and sink,
 * the lock key overrides, the data paths and the reaper interval, so a test that leaves such a
 * setting changed disturbs the ones after it. Tests that look at log output hold a DiagCapture,
 * whose sink collects lines into a shared vector. Thread, queue and tracker tests steer their
 * timing with flags, short sleeps and bounded polling.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurList.h"
#include "conninfo/Zur/Source/Core/zurMemory.h"
#include "conninfo/Zur/Source/Core/zurObjectTracker.h"
#include "conninfo/Zur/Source/Core/zurObjects.h"
#include "conninfo/Zur/Source/Core/zurQueue.h"
#include "conninfo/Zur/Source/Core/zurString.h"
#include "platform/debug/debug_key.h"
#include "platform/debug/lock_keys.h"
#include "platform/registry/registry_store.h"
#include "tests/support/temp_folders.h"

namespace {

// One lock and one vector serve every DiagCapture. Two captures alive at once would clear each
// other's lines, and the first to go would take the sink away from both, so a test holds one at a
// time.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
// The text is copied into the vector under the lock, so lines may come from several threads and
// the caller's buffer is not needed afterwards.
void CaptureSink(std::uint32_t, const char* line) {
    std::lock_guard<std::mutex> lock(g_linesLock);
    g_lines.emplace_back(line);
}

// Diagnostics on, lines captured, keys as given; everything back afterwards.
struct DiagCapture {
    // The old lines are dropped before the sink goes in, so a test does not find text of an
    // earlier one.
    explicit DiagCapture(bool on = true, int caps = 0, int scroll = 0) {
        {
            // The inner block gives the lock back before the diagnostic calls. CaptureSink takes
            // the same mutex, which is not recursive, so a line logged from within those calls
            // would otherwise lock it twice on one thread.
            std::lock_guard<std::mutex> lock(g_linesLock);
            g_lines.clear();
        }
        ZURDiagSetSinkForTest(&CaptureSink);
        ZURDiagSetRealTime(on ? 1 : 0);
        pf::SetDebugKeyForTest(caps);
        pf::SetScrollLockForTest(scroll);
    }
    // Output is switched off before the sink is taken away. The keys get -1, which is neither of
    // the forced positions 0 and 1.
    ~DiagCapture() {
        ZURDiagSetRealTime(0);
        ZURDiagSetSinkForTest(nullptr);
        pf::SetDebugKeyForTest(-1);
        pf::SetScrollLockForTest(-1);
    }
    // Returns a copy, so a caller can walk the lines while other threads still add some.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(g_linesLock);
        return g_lines;
    }
    // Looks for a part of a line in a snapshot and does not wait, so a line logged later is
    // missed.
    bool Has(const std::string& text) {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The result comes back unchanged for success and failure codes and at each level tried, whether
// or not a line is logged. This is what lets the reporter stand inside a return expression.
TEST(ZurResult, ReporterReturnsWhatItIsGiven) {
    for (ZURResult r : {0u, 1u, 0x90000004u, 0x90000000u, 0x8100840Au})
        for (int level : {0, 1, 5}) EXPECT_EQ(ImpZURResultCode(level, r, "x", nullptr, __FILE__, __LINE__), r);
}

TEST(ZurResult, CategoryNames) {
    // The position in this array is the category's number, so a category inserted in the middle
    // shifts the names behind it and fails here.
    const char* names[] = {"DiagWhisper", "DiagTrace", "DiagWarning", "DiagCritical", "DiagAssert", "DiagNoEntry",
                           "DiagLog",     "DiagData",  "DiagResult",  "DiagFull",     "DiagTime"};
    for (std::uint32_t i = 0; i <= 10; ++i) EXPECT_STREQ(ZURDiagCategoryName(i), names[i]);
    // 11 is the first number behind the table, and the largest 32-bit value would show a
    // comparison made with signed numbers.
    EXPECT_STREQ(ZURDiagCategoryName(11), "DiagDefault");
    EXPECT_STREQ(ZURDiagCategoryName(0xFFFFFFFF), "DiagDefault");
}

TEST(ZurDiag, SwitchOffWritesNothing) {
    // Both keys are forced on, so the main switch alone has to keep the categories off. The loop
    // includes 11, which has no name of its own.
    DiagCapture capture(false, 1, 1);
    for (std::uint32_t c = 0; c <= 11; ++c) EXPECT_FALSE(ZURDiagIsEnabled(c));
    ZURLOG(DiagCritical, "T::F", "never %d", 1);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(ZurDiag, CategoriesFollowTheKeys) {
    // Caps lock brings in DiagWhisper, while scroll lock brings in DiagWhisper and DiagFull
    // together. DiagTrace and DiagTime do not depend on either key.
    struct Case {
        int caps, scroll;
        bool whisper, full;
    } cases[] = {{0, 0, false, false}, {1, 0, true, false}, {0, 1, true, true}, {1, 1, true, true}};
    for (const auto& c : cases) {
        DiagCapture capture(true, c.caps, c.scroll);
        EXPECT_EQ(ZURDiagIsEnabled(DiagWhisper), c.whisper);
        EXPECT_EQ(ZURDiagIsEnabled(DiagFull), c.full);
        EXPECT_TRUE(ZURDiagIsEnabled(DiagTrace));
        EXPECT_TRUE(ZURDiagIsEnabled(DiagTime));
    }
}

TEST(ZurDiag, DebugLevelFromEnvironment) {
    // The level ends up between 1 and 10: "0" is raised to 1, "25" is cut to 10, "7" stays, and
    // text that is no number gives 1.
    struct Case {
        const char* value;
        int level;
    } cases[] = {{"0", 1}, {"25", 10}, {"abc", 1}, {"7", 7}};
    for (const auto& c : cases) {
        setenv("ZUR_DEBUG_LEVEL", c.value, 1);
        ZURDiagLevelFromEnvironment();
        EXPECT_EQ(ZURDiagGetLevel(), c.level) << c.value;
    }
    ZURDiagSetLevel(1);
    // The environment belongs to the whole process, so the variable is removed again. Reading the
    // level without it must leave 1.
    unsetenv("ZUR_DEBUG_LEVEL");
    ZURDiagLevelFromEnvironment();
    EXPECT_EQ(ZURDiagGetLevel(), 1);
}

TEST(ZurDiag, ReporterLogsLevelZeroOnly) {
    DiagCapture capture;
    ZURDiagSetLevel(1);
    // At debug level 1 a report of level 1 writes nothing, yet still returns its code.
    EXPECT_EQ(ImpZURResultCode(1, 0x90000004, "ZURResult_InvalidObject", nullptr, "a/b.cpp", 3), 0x90000004u);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(ImpZURResultCode(0, 0x90000000, "ZURResult_GeneralError", nullptr, "/src/zurList.cpp", 12), 0x90000000u);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ZURError: [ZURResult_GeneralError - 0x90000000]\n"), std::string::npos);
    EXPECT_NE(lines[0].find("CZURDiagHandlerUtil::ImpZURResultCode"), std::string::npos);
    // The folder is cut from the path, and the names are padded on the left: "DiagTrace" to 15
    // places, "zurList.cpp" to 16 and the line number to 4.
    EXPECT_NE(lines[0].find("      DiagTrace :      zurList.cpp (  12): "), std::string::npos) << lines[0];
    // A success code is reported as ZURInfo instead of ZURError, a missing name is shown as
    // <Unknown>, and the message follows behind a colon.
    EXPECT_EQ(ImpZURResultCode(0, 0, nullptr, "fine", "x.cpp", 1), 0u);
    EXPECT_TRUE(capture.Has("ZURInfo: [<Unknown> - 0x00000000]: fine"));
}

TEST(ZurDiag, SinkLineColumns) {
    DiagCapture capture;
    ZURDiagData record;
    ZURDiagFormat(&record, "hello %s", "world");
    ZURDiagWrite("/some/folder/zurList.cpp", "ZURList::AddItem", 42, 0, DiagWarning, record);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    char expected[256];
    std::snprintf(expected, sizeof expected, "] : %15s : %16s (%4d): %s : %s\n", "DiagWarning", "zurList.cpp", 42,
                  "ZURList::AddItem", "hello world");
    EXPECT_EQ(lines[0].substr(0, 1), "[");
    // The line starts with "[" and five characters that are not compared, so the fixed part begins
    // with the "]" at offset 6.
    EXPECT_EQ(lines[0].substr(6), expected);
    // "zurList" has seven characters and fills these 8 bytes exactly with its terminator. The
    // folder and the extension are both cut off.
    char base[8];
    ZURDiagBaseFileName("C:\\src\\zurList.cpp", base, sizeof base);
    EXPECT_STREQ(base, "zurList");
}

TEST(ZurDiag, EleventhLineIsNotQueuedButReachesTheSink) {
    DiagCapture capture;
    ZURDiagStallWriterForTest(true);
    // Drain what an earlier test left: the writer may hold records.
    ZURDiagStallWriterForTest(false);
    // Waits up to 500 times 2 ms for the queue to run empty. Records left over would take up
    // places and spoil the count below.
    for (int i = 0; i < 500 && ZURDiagPendingCountForTest() != 0; ++i) ZURSleep(2);
    ZURDiagStallWriterForTest(true);
    // A writer not yet in its stalled loop could take one of the new records, and the count would
    // then fall short of 10.
    ZURSleep(20);  // the writer is in its stalled loop
    for (std::uint32_t i = 0; i < 11; ++i) {
        ZURDiagData record;
        ZURDiagFormat(&record, "line %u", i);
        ZURDiagWrite(__FILE__, "T", __LINE__, 0, DiagTrace, record);
    }
    EXPECT_EQ(ZURDiagPendingCountForTest(), 10u);
    EXPECT_TRUE(capture.Has("line 10"));
    // The stall outlasts the test unless it is lifted here.
    ZURDiagStallWriterForTest(false);
}

TEST(ZurList, GrowthAndIndexRules) {
    // A full list grows by 64 places: a capacity of 1 becomes 65 with the second item and 129 with
    // the 66th. A capacity of 0 becomes 64 with the first.
    struct Case {
        std::uint32_t capacity, inserts, expected;
    } cases[] = {{0, 1, 64}, {1, 1, 1}, {1, 2, 65}, {1, 65, 65}, {1, 66, 129}};
    for (const auto& c : cases) {
        ZURList list(c.capacity);
        // The items are the numbers from 1 upwards cast to pointers, which works because the list
        // just stores them.
        for (std::uint32_t i = 0; i < c.inserts; ++i) ASSERT_EQ(list.AddItem(reinterpret_cast<void*>(std::uintptr_t{i + 1})), 0u);
        EXPECT_EQ(list.GetCapacity(), c.expected) << c.capacity << "/" << c.inserts;
    }
    ZURList list(4);
    int a, b;
    EXPECT_EQ(list.RemoveItemAt(0), ZURResult_InvalidIndex);
    // Inserting is allowed up to the count itself, which appends. Index 1 in an empty list would
    // leave a gap, so it is refused and the count stays 0.
    EXPECT_EQ(list.InsertItemAt(1, &a), ZURResult_InvalidIndex);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.InsertItemAt(0, &a), 0u);
    EXPECT_EQ(list.InsertItemAt(1, &b), 0u);
    // The second insert at 1 pushes b back, so the list now holds a, a, b.
    EXPECT_EQ(list.InsertItemAt(1, &a), 0u);
    std::uint32_t index = 9;
    // With a in the list twice, the search reports the first place.
    EXPECT_EQ(list.FindItem(&a, &index), 0u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(list.FindItem(&index, &index), ZURResult_ItemNotFound);
    // The count is 3 here. Index 3 would be valid for an insert, but there is no item there to
    // remove.
    EXPECT_EQ(list.RemoveItemAt(3), ZURResult_InvalidIndex);
    void* item = nullptr;
    EXPECT_EQ(list.GetItemAt(2, &item), 0u);
    EXPECT_EQ(item, &b);
    EXPECT_EQ(list.RemoveAllItems(), 0u);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(ZurMemory, CopyTruncatesAndAssignmentKeepsTheLargerBlock) {
    DiagCapture capture;
    ZURMemoryBlock block(256, 1);
    std::vector<std::uint8_t> source(300, 0xAB);
    // Copying 300 bytes into 256 is no failure: the first 256 are copied, the pointer is returned
    // and a line tells of the cut.
    ASSERT_NE(block.Copy(source.data(), 300), nullptr);
    EXPECT_EQ(block.GetDataPointer()[255], 0xAB);
    EXPECT_TRUE(capture.Has("destination buffer (256 bytes) is smaller than source buffer (300 bytes)"));
    ZURMemoryBlock big(100, 1), small(10, 1);
    std::memset(big.GetDataPointer(), 1, 100);
    std::memset(small.GetDataPointer(), 2, 10);
    // Assigning a shorter block overwrites the first 10 bytes and keeps the length of 100, so byte
    // 10 still has its old value.
    big = small;
    EXPECT_EQ(big.GetLength(), 100u);
    EXPECT_EQ(big.GetDataPointer()[9], 2);
    EXPECT_EQ(big.GetDataPointer()[10], 1);
    ZURMemoryBlock sum = small + small;
    EXPECT_EQ(sum.GetLength(), 20u);
    // Source and destination are the same block, which has to grow while it is being read. Byte 19
    // shows that the second half was filled from the old contents.
    small += small;
    EXPECT_EQ(small.GetLength(), 20u);
    EXPECT_EQ(small.GetDataPointer()[19], 2);
    // A failed growth keeps the old contents.
    ZURFailAllocationsForTest(1);
    EXPECT_FALSE(small.Extend(8));
    EXPECT_EQ(small.GetLength(), 20u);
    EXPECT_EQ(small.GetDataPointer()[0], 2);
}

TEST(ZurQueue, PopWaitsAndWakes) {
    ZURQueue queue;
    ZURStopwatch watch;
    // A timeout of 0 does not wait, so an empty queue gives null at once.
    EXPECT_EQ(queue.Pop(0), nullptr);
    ZURQueueItem one, two;
    queue.Push(&one);
    queue.Push(&two);
    EXPECT_EQ(queue.Pop(0), &one);
    EXPECT_EQ(queue.Pop(0), &two);
    // Popping clears the item's link to its queue, and the same item is pushed again further down.
    EXPECT_EQ(one.mQueue, nullptr);
    std::thread waker([&] {
        // The pause gives the main thread time to be waiting in Pop before the wake comes.
        ZURSleep(50);
        queue.Wake();
    });
    EXPECT_EQ(queue.Pop(0xFFFFFFFFu), nullptr);  // woken without an item
    waker.join();
    std::thread pusher([&] { queue.Push(&one); });
    // Pop may return null even with an endless timeout, as the wake above shows, so a caller that
    // needs an item has to ask again.
    ZURQueueItem* got = nullptr;
    while (!got) got = queue.Pop(0xFFFFFFFFu);
    pusher.join();
    EXPECT_EQ(got, &one);
}

TEST(ZurObjectTracker, OverflowAndReuse) {
    ZURObjectTracker tracker;
    std::vector<int> objects(40);
    // Tracks objects 0 to 32. With these 33 the overflow table has 128 places.
    for (int i = 0; i < 33; ++i) tracker.AddObject(&objects[i]);
    EXPECT_EQ(tracker.GetOverflowCapacity(), 128u);
    EXPECT_TRUE(tracker.Contains(&objects[32]));
    tracker.RemoveObject(&objects[32]);
    EXPECT_FALSE(tracker.Contains(&objects[32]));
    tracker.AddObject(&objects[33]);
    EXPECT_EQ(tracker.GetOverflowCapacity(), 128u);
    // Object 33 took the place that object 32 left, directly behind object 31, and the overflow
    // table did not grow.
    EXPECT_EQ(tracker.GetNext(&objects[31], 0), &objects[33]);
    // Object 39 was never tracked. From an unknown object the walk starts again at the first one
    // when the second argument is 1, and ends with null when it is 0.
    EXPECT_EQ(tracker.GetNext(&objects[39], 1), &objects[0]);
    EXPECT_EQ(tracker.GetNext(&objects[39], 0), nullptr);
    EXPECT_FALSE(tracker.Contains(nullptr));

    // The tracker is made when the first object is tracked, and the pointer returns to null when
    // the last one goes. The second round shows that this can be repeated.
    std::atomic<ZURObjectTracker*> pointer{nullptr};
    ZURTrackObject(&pointer, &objects[0]);
    ASSERT_NE(pointer.load(), nullptr);
    ZURUntrackObject(&pointer, &objects[0]);
    EXPECT_EQ(pointer.load(), nullptr);
    ZURTrackObject(&pointer, &objects[1]);
    EXPECT_NE(pointer.load(), nullptr);
    ZURUntrackObject(&pointer, &objects[1]);
}

TEST(ZurObjectTracker, ParallelTrackingKeepsEveryObject) {
    ZURObjectTracker tracker;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<int> objects(kThreads * 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has 64 addresses of its own, so no other thread can remove what it
                // has just added: thread 2 uses 128 to 191, and its step 65 takes 129. Contains
                // must therefore be true whatever the others do.
                int* p = &objects[t * 64 + i % 64];
                tracker.AddObject(p);
                EXPECT_TRUE(tracker.Contains(p));
                tracker.RemoveObject(p);
            }
        });
    for (auto& t : threads) t.join();
    // Each add was paired with a remove, so an entry still found here was lost track of in a race.
    EXPECT_EQ(tracker.GetFirst(), nullptr);
}

TEST(ZurString, Utf16AndUtf8Vectors) {
    // One character for each UTF-8 length, 1, 2, 3 and 4 bytes, the last one written as a
    // surrogate pair. That makes 10 bytes from 5 units, neither count including the terminator.
    const char16_t wide[] = {u'A', 0x00E4, 0x20AC, 0xD83D, 0xDE00, 0};
    char utf8[16] = {};
    // Without a destination the call just measures the text.
    EXPECT_EQ(ZURUtf16ToUtf8(wide, nullptr, 0), 10u);
    ASSERT_EQ(ZURUtf16ToUtf8(wide, utf8, sizeof utf8), 10u);
    EXPECT_EQ(std::string(utf8, 10), "\x41\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    char16_t back[8] = {};
    ASSERT_EQ(ZURUtf8ToUtf16(utf8, back, 8), 5u);
    EXPECT_EQ(std::u16string(back, 5), std::u16string(wide, 5));
    // Decoding stops at the first bad sequence and keeps what came before it. Refused are overlong
    // forms, a cut sequence, a lone continuation byte and a value above 0x10FFFF, while an encoded
    // surrogate is let through as a single unit.
    struct Case {
        const char* text;
        std::uint32_t units;
        char16_t first;
    } cases[] = {{"a\xC0\x80", 1, u'a'}, {"\xE0\x80\x80", 0, 0}, {"\xED\xA0\x80", 1, 0xD800}, {"x\xE2\x82", 1, u'x'},
                 {"\x80", 0, 0}, {"\xF4\x90\x80\x80", 0, 0}};
    for (const auto& c : cases) {
        char16_t out[8] = {};
        EXPECT_EQ(ZURUtf8ToUtf16(c.text, out, 8), c.units) << c.text;
        if (c.units) {
            EXPECT_EQ(out[0], c.first);
        }
    }
    // Too small a destination stops before a character that does not fit.
    EXPECT_EQ(ZURUtf16ToUtf8(wide, utf8, 4), 3u);
}

TEST(ZurString, AnsiIsCodePage1252) {
    ZURString s;
    // Byte 0x80 is the euro sign in code page 1252, where Latin-1 has a control character. The 8
    // bytes become 11 in UTF-8.
    ASSERT_TRUE(s.AssignFromAnsi("M\xFC" "ller \x80"));
    EXPECT_STREQ(s.GetText(), "M\xC3\xBCller \xE2\x82\xAC");
    char ansi[16];
    std::uint32_t size = sizeof ansi;
    EXPECT_EQ(s.CopyToAnsi(ansi, &size), 8u);
    EXPECT_EQ(std::string(ansi, 8), "M\xFC" "ller \x80");
    std::uint32_t tiny = 3;
    // A buffer that is too small gives 0, and the size is set to 8, the length of the text without
    // a terminator.
    EXPECT_EQ(s.CopyToAnsi(ansi, &tiny), 0u);
    EXPECT_EQ(tiny, 8u);
    EXPECT_FALSE(s.AssignFromAnsi(nullptr));
    // A failed reservation keeps the old text.
    ZURFailAllocationsForTest(1);
    EXPECT_FALSE(s.Reserve(1000));
    EXPECT_STREQ(s.GetText(), "M\xC3\xBCller \xE2\x82\xAC");
}

TEST(ZurPaths, AppendRules) {
    // A separator is added unless the path already ends in a slash or backslash, and an empty path
    // stays empty. 250 characters, a slash and 8 more make 259 and fit with the terminator; with 9
    // more the path is left as it was, and the result is 0 in that case too.
    struct Case {
        std::string path, part, expected;
    } cases[] = {{"C:\\Common", "VEK", "C:\\Common/VEK"},
                 {"C:\\Common\\", "VEK", "C:\\Common\\VEK"},
                 {"/common/", "VEK", "/common/VEK"},
                 {"", "VEK", ""},
                 {std::string(250, 'p'), std::string(9, 'x'), std::string(250, 'p')},
                 {std::string(250, 'p'), std::string(8, 'x'), std::string(250, 'p') + "/" + std::string(8, 'x')}};
    for (const auto& c : cases) {
        char buffer[ZUR_MAX_PATH] = {};
        std::snprintf(buffer, sizeof buffer, "%s", c.path.c_str());
        EXPECT_EQ(ZURPathAppend(buffer, c.part.c_str()), 0u);
        EXPECT_EQ(std::string(buffer), c.expected);
    }
}

TEST(ZurPaths, DataFoldersAndDirectories) {
    mivtest::TempFolders folders("zurpaths", {{"VEK_COMMON_FILES", "common"}, {"VEK_COMMON_APPDATA", "data"}}, true);
    // Follows the setting of the folder variables, so that the paths are worked out from them and
    // not kept from an earlier test.
    ZURResetDataPathsForTest();
    char path[ZUR_MAX_PATH];
    ASSERT_EQ(ZURGetDaemonPath(path), 0u);
    EXPECT_EQ(std::string(path), folders.Path("common") + "/VEK/ZUR/VEKzurd.exe");
    ASSERT_EQ(MakeVariableDataPath(path, nullptr, 1), 0u);
    EXPECT_EQ(std::string(path), folders.Path("data") + "/VEK/ZUR/1.0");
    EXPECT_EQ(ZURCreateDirectory(path), 0u);
    const std::string file = folders.Path("plain");
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    // A plain file in the place of the folder counts as a failure, not as a folder that already
    // exists.
    EXPECT_EQ(ZURCreateDirectory(file.c_str()), ZURResult_GeneralError);
    ZURResetDataPathsForTest();
}

// The folder of the daemon's program, from the registry value ZURD, with a file name behind it.
TEST(ZurPaths, DaemonFilePathFromTheRegistry) {
    using namespace pf::registry;
    const std::string longValue = std::string(270, 'a') + "\\VEKzurd.exe";  // its backslash lies past 260 bytes
    // The result and the destination are judged apart: "C:\Svc\" with its 7 characters and
    // "shfolder.dll" with 12 need 20 bytes with the terminator. A size of 19 leaves the
    // destination untouched, but the result is still 0.
    struct Case {
        const char* what;
        bool key, value;
        std::uint32_t type;
        std::string data;
        std::size_t size;
        const char* file;
        ZURResult result;
        std::string expected;  // the destination afterwards ("=" when untouched)
    } cases[] = {
        {"no key", false, false, kTypeString, "", 260, "shfolder.dll", ZURResult_GeneralError, "="},
        {"no value", true, false, kTypeString, "", 260, "shfolder.dll", ZURResult_GeneralError, "="},
        {"empty value", true, true, kTypeString, std::string(1, '\0'), 260, "shfolder.dll", ZURResult_GeneralError, "="},
        {"no backslash", true, true, kTypeString, "VEKzurd.exe", 260, "shfolder.dll", ZURResult_GeneralError, "="},
        {"cut at 260 bytes", true, true, kTypeString, longValue, 260, "shfolder.dll", ZURResult_GeneralError, "="},
        {"Windows path", true, true, kTypeString, std::string("C:\\Svc\\VEKzurd.exe\0", 19), 260, "shfolder.dll", 0,
         "C:\\Svc\\shfolder.dll"},
        {"type not tested", true, true, kTypeBinary, "C:\\Svc\\VEKzurd.exe", 260, "ZurInstall.dll", 0, "C:\\Svc\\ZurInstall.dll"},
        {"Linux path", true, true, kTypeString, "/opt/vek/zur/VEKzurd.exe", 260, "VEKDial.exe", 0, "/opt/vek/zur/VEKDial.exe"},
        {"fits exactly", true, true, kTypeString, "C:\\Svc\\VEKzurd.exe", 20, "shfolder.dll", 0, "C:\\Svc\\shfolder.dll"},
        {"one too long", true, true, kTypeString, "C:\\Svc\\VEKzurd.exe", 19, "shfolder.dll", 0, "="},
    };
    Key machine = Key::RootKey(Root::LocalMachine);
    ASSERT_TRUE(machine.IsOpen());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the tree, or the value of the case before would answer for "no
        // key" and "no value".
        machine.DeleteTree("SOFTWARE\\Vekaro");
        if (c.key) {
            Key key;
            ASSERT_EQ(machine.Create("SOFTWARE\\Vekaro\\ZUR", &key), Status::Ok);
            if (c.value) {
                ASSERT_EQ(key.SetValue("ZURD", c.type, c.data), Status::Ok);
            }
        }
        char destination[ZUR_MAX_PATH];
        // The buffer reads as "=" but has more of the same character behind the terminator. A path
        // written without its own terminator would therefore show up in the comparison.
        std::memset(destination, '=', sizeof destination);
        destination[1] = '\0';
        EXPECT_EQ(ZURGetDaemonFilePath(destination, c.size, c.file), c.result);
        EXPECT_EQ(std::string(destination), c.expected);
    }
    machine.DeleteTree("SOFTWARE\\Vekaro");
}

// A small object with one property of each kind: number, text and bytes. Each table row names its
// member through one of three accessors, and a row of zeros ends the table.
struct TestObject : ZURObject {
    TestObject() : ZURObject(0x1234) {}
    std::uint32_t mReadClosed = 5;
    char mText[256] = {};
    std::uint8_t mBytes[8] = {};
    // The accessors get the base pointer and cast it down, so these rows must be used with a
    // TestObject and no other object.
    static std::uint32_t* ReadClosed(ZURObject* o) { return &static_cast<TestObject*>(o)->mReadClosed; }
    static char* Text(ZURObject* o) { return static_cast<TestObject*>(o)->mText; }
    static std::uint8_t* Bytes(ZURObject* o) { return static_cast<TestObject*>(o)->mBytes; }
    static const ZURPropertyRow* Table() {
        static const ZURPropertyRow table[] = {{0x80000001, 0x1, &ReadClosed, nullptr, nullptr, 0},
                                               {0x20000002, 0xF, nullptr, &Text, nullptr, 0},
                                               {0x40000003, 0xF, nullptr, nullptr, &Bytes, 8},
                                               {0, 0, nullptr, nullptr, nullptr, 0}};
        return table;
    }
    // Puts the object's own rows ahead of those of ZURObject and ends with null. Through the
    // second entry the state and id properties are found. The array is static because the caller
    // receives a pointer to it.
    const ZURPropertyTable* GetSearchHierarchy() override {
        static const ZURPropertyTable h[] = {Table(), ZURObject::ObjectTable(), nullptr};
        return h;
    }
    ZURPropertyTable GetPropertyTable() override { return Table(); }
};

TEST(ZurObject, PropertyRules) {
    TestObject o;
    std::uint32_t v = 0;
    EXPECT_EQ(o.GetProperty(ZURObjectState, &v), 0u);
    EXPECT_EQ(v, 1u);
    // The state cannot be set as a property in either state tried; SetState is the way to change
    // it.
    for (std::uint32_t state : {1u, 0x10u}) {
        o.SetState(state, 0);
        EXPECT_EQ(o.SetProperty(ZURObjectState, 7u), ZURResult_PropertyNotSettable);
    }
    o.SetState(1, 0);
    char text[256];
    // The id is a number, so asking for it with a text buffer is refused instead of converted.
    EXPECT_EQ(o.GetProperty(ZURObjectId, text), ZURResult_PropertyTypeMismatch);
    EXPECT_EQ(o.GetProperty(0x80009999, &v), ZURResult_UnknownProperty);
    EXPECT_EQ(o.GetProperty(0x80000001, &v), 0u);
    EXPECT_EQ(v, 5u);
    o.SetState(0x10, 0);
    // The row's access value 0x1 lets the number be read in state 1 but not in state 0x10.
    EXPECT_EQ(o.GetProperty(0x80000001, &v), ZURResult_PropertyNotGettable);
    o.SetState(ZURStateBroken | 0x10, 0);
    // With 1 as the second argument the broken bit survives the change, so both bits are read
    // back.
    o.SetState(0x10, 1);
    EXPECT_EQ(o.GetState(), ZURStateBroken | 0x10);
    const std::string long300(300, 'z');
    // Text that is too long is accepted and cut to 255 characters, which fill the 256-byte member
    // with the terminator.
    EXPECT_EQ(o.SetProperty(0x20000002, long300.c_str()), 0u);
    EXPECT_EQ(o.GetProperty(0x20000002, text), 0u);
    EXPECT_EQ(std::string(text), std::string(255, 'z'));
    // A binary write never passes its member.
    const std::uint8_t many[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The row gives a size of 8, so 8 of the 32 bytes are taken and the call still succeeds.
    EXPECT_EQ(o.SetProperty(0x40000003, many, 32), 0u);
    EXPECT_EQ(o.mBytes[7], 9);
    EXPECT_EQ(o.GetId(), o.GetHandle());
    EXPECT_NE(o.GetId(), TestObject().GetId());
}

// A thread whose end the test controls: a stop request is merely noted, and ThreadMain runs on
// until hold is cleared.
struct StopThread : ZURThread {
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{true};
    ZURResult RequestStop() override {
        stop = true;
        return 0;
    }
    ZURResult ThreadMain() override {
        while (hold.load() && !stop.load()) ZURSleep(1);
        while (hold.load()) ZURSleep(1);
        return 0;
    }
};

TEST(ZurThread, CancelRules) {
    StopThread never;
    // Cancelling a thread that was never run succeeds without waiting, but still passes on the
    // stop request.
    EXPECT_EQ(never.Cancel(100), 0u);
    EXPECT_TRUE(never.stop.load());
    StopThread busy;
    ASSERT_EQ(busy.Run(), 0u);
    // The thread has been asked to stop but is held, so a wait of 0 ms finds it running and
    // reports it busy.
    EXPECT_EQ(busy.Cancel(0), ZURResult_ObjectBusy);
    // Without this the thread could not end, and the next Cancel would use up its 5 seconds.
    busy.hold = false;
    EXPECT_EQ(busy.Cancel(5000), 0u);
    EXPECT_FALSE(busy.IsRunning());
}

std::atomic<int> g_deleted{0};
// The count in the destructor shows the deletion from outside, since the object itself may not be
// touched afterwards.
struct CountedThread : StopThread {
    ~CountedThread() override { ++g_deleted; }
};

TEST(ZurThread, ReaperDeletesFinishedThreadBehindRunningOne) {
    ZURSetReaperIntervalForTest(20);
    // The reaper deletes these objects, so they have to come from the heap and the test does not
    // delete them.
    auto* running = new CountedThread;
    auto* finished = new CountedThread;
    // Cleared before the thread is handed over, so it ends as soon as it has been started.
    finished->hold = false;
    running->Run();
    ZURReapThread(running);
    ZURReapThread(finished);  // never run: the reaper starts it
    // Polls for up to 10 seconds. The held thread is first in line, so reaching 1 shows that the
    // reaper does not stop at it.
    for (int i = 0; i < 2000 && g_deleted.load() < 1; ++i) ZURSleep(5);
    EXPECT_EQ(g_deleted.load(), 1);
    // The pointer is still valid because the held thread cannot have ended yet. After this line it
    // may be deleted at any moment.
    running->hold = false;
    for (int i = 0; i < 2000 && g_deleted.load() < 2; ++i) ZURSleep(5);
    EXPECT_EQ(g_deleted.load(), 2);
    ZURSetReaperIntervalForTest(0);
}

TEST(ZurWrappers, ProcessAndModuleName) {
    EXPECT_EQ(ZURIsProcessAlive(getpid()), ZURProcessStillActive);
    // The number lies above the process ids that the system gives out.
    EXPECT_EQ(ZURIsProcessAlive(0x3FFFFFF0), ZURProcessNotThere);
    char name[64];
    EXPECT_EQ(ZURModuleNameFromPath("C:\\Programs\\Host.exe", name, sizeof name), 1);
    EXPECT_STREQ(name, "Host");
    EXPECT_EQ(ZURModuleNameFromPath("/usr/bin/velsahost", name, sizeof name), 1);
    EXPECT_STREQ(name, "velsahost");
    // A name without a folder in front gives 0, with or without a full extension.
    EXPECT_EQ(ZURModuleNameFromPath("HostProgram.exe", name, sizeof name), 0);
    EXPECT_EQ(ZURModuleNameFromPath("a.ex", name, sizeof name), 0);
    ZUREvent event(true);
    EXPECT_EQ(event.WaitForSignal(0), ZURResult_EventTimeout);
    event.Close();
    // Closing the event ends the waiting: the same wait that timed out before now returns 0.
    EXPECT_EQ(event.WaitForSignal(0), 0u);
    EXPECT_EQ(ZURByteSwap32(0x11223344), 0x44332211u);
}

}  // namespace
