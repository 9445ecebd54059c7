/*
 * Checks a byte buffer that grows in steps, first by one promise at a time and then by random
 * operations compared with a plain model. The single tests cover capacity, listener calls, fixed
 * buffers, sources inside the buffer itself, failed allocations and threads. The model repeats the
 * expected rules on a vector of ints, and RunModel sends the same operation to both sides and
 * compares result, length, capacity, moves and bytes. Failing memory is simulated through a
 * process-wide allocator hook with one shared flag, so these tests must not run side by side in
 * one process. Log lines are part of what is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oxaDynamicBuffer.h"
#include "oxaLog.h"
#include "oxaMemoryBlock.h"
#include "tests/support/log_capture.h"

namespace {

// An allocator that fails while `failing` is set.
struct SwitchableHeap {
    // Static because the allocator hook is a plain function pointer that carries no object. The
    // flag is therefore shared by all instances.
    static inline std::atomic<bool> failing{false};
    static void* Alloc(std::size_t n) { return failing.load() ? nullptr : std::malloc(n); }
    // Installing the hook returns the one before it, which the destructor puts back. Declare this
    // object before the buffer, so the buffer is created and destroyed while the hook is in place.
    SwitchableHeap() : previous(OxaSetHeapAllocator(&Alloc)) {}
    ~SwitchableHeap()
    {
        // Cleared here as well, so a test that leaves early on a failed ASSERT does not pass the
        // failing heap on to the next test.
        failing = false;
        OxaSetHeapAllocator(previous);
    }
    OXAHeapAllocator previous;
};

struct NoHeap {
    NoHeap() { SwitchableHeap::failing = true; }
    ~NoHeap() { SwitchableHeap::failing = false; }
    SwitchableHeap heap;
};

// Takes the length from the buffer instead of looking for a NUL, so stored NULs show up in
// comparisons. It needs a block: after FreeData the pointer is null while the length may still be
// above 0.
std::string Text(const OXADynamicBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.GetDataPtr()), b.GetDataLen());
}

// Records every move, and checks that the buffer already shows the new block when told.
struct Listener : OXADynamicBufferListener {
    // The getters are called from inside the callback, so the buffer must be able to answer them
    // in the middle of a growth. Their values are kept and compared with the getters later, which
    // shows that the new block was in place before the call.
    void DynbufBufferAddressHasChanged(OXADynamicBuffer* buffer) override
    {
        ++calls;
        last = buffer;
        blockSeen = buffer->GetDataPtr();
        sizeSeen = buffer->GetBufferSize();
    }
    int calls = 0;
    OXADynamicBuffer* last = nullptr;
    std::uint8_t* blockSeen = nullptr;
    std::uint32_t sizeSeen = 0;
};

TEST(OXADynamicBufferTest, NewBufferOwnsOneStep)
{
    struct Case {
        std::uint32_t step;
        std::uint32_t capacity;
    };
    // Steps below 20 are raised to 20, so 0, 5 and 19 give 20 bytes, while 21 is taken as it is.
    for (const Case c : {Case{0, 20}, Case{5, 20}, Case{19, 20}, Case{20, 20}, Case{21, 21}, Case{1500, 1500}}) {
        OXADynamicBuffer buffer(c.step, false);
        EXPECT_EQ(buffer.GetBufferSize(), c.capacity) << c.step;
        EXPECT_EQ(buffer.GetDataLen(), 0u);
        ASSERT_NE(buffer.GetDataPtr(), nullptr);
        // An empty buffer already reads as an empty C string.
        EXPECT_EQ(buffer.GetDataPtr()[0], 0);
        EXPECT_EQ(buffer.GetDataPtrAt(3), buffer.GetDataPtr() + 3);
    }
}

// The operations that are told to do nothing change nothing.
TEST(OXADynamicBufferTest, EmptyRequestsChangeNothing)
{
    struct Case {
        const char* what;
        std::function<bool(OXADynamicBuffer&)> run;
        bool result;
    };
    // A request for nothing has no uniform answer: append and shift return false, set and xor
    // return true. The offsets 500 and 900 lie far outside the 20 byte block and must not matter
    // when the count is 0.
    const Case cases[] = {
        {"append without source", [](OXADynamicBuffer& b) { return b.AppendData(nullptr, 3); }, false},
        {"append of 0 bytes", [](OXADynamicBuffer& b) { return b.AppendData("xyz", 0); }, false},
        {"set 0 bytes at an offset", [](OXADynamicBuffer& b) { return b.SetDataAtOffset(500, "xyz", 0); }, true},
        {"shift by 0", [](OXADynamicBuffer& b) { return b.ShiftDataRight(0); }, false},
        {"xor of 0 bytes", [](OXADynamicBuffer& b) { return b.XorData(900, "k", 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OXADynamicBuffer buffer(20, false);
        ASSERT_TRUE(buffer.AppendData("abc", 3));
        // Comparing this pointer afterwards catches a needless reallocation that would leave text
        // and size the same.
        const std::uint8_t* block = buffer.GetDataPtr();
        EXPECT_EQ(c.run(buffer), c.result);
        EXPECT_EQ(Text(buffer), "abc");
        EXPECT_EQ(buffer.GetBufferSize(), 20u);
        EXPECT_EQ(buffer.GetDataPtr(), block);
    }
}

TEST(OXADynamicBufferTest, GrowthAddsWholeStepsCoveringTheRequest)
{
    struct Case {
        std::uint32_t step, request, capacity;
    };
    // The growth is (request / (step + 1) + 1) steps, raised by single steps until it covers the
    // request, and is added to the 20 or more bytes already there. For step 20, a request of 40
    // gives 40 / 21 + 1 = 2 steps and a capacity of 60. A request of 41 also starts at 2 steps,
    // but 40 is less than 41, so a third step makes it 80. A request of 0 still adds one step.
    const Case cases[] = {
        {20, 0, 40},   {20, 1, 40},    {20, 20, 40},   {20, 21, 60},    {20, 40, 60},
        {20, 41, 80},  {20, 42, 80},   {100, 250, 400}, {20, 1000, 1020}, {64, 64, 128},
    };
    for (const auto& c : cases) {
        OXADynamicBuffer buffer(c.step, false);
        ASSERT_TRUE(buffer.AppendData("keep", 4));
        EXPECT_EQ(buffer.GrowBuffer(c.request), true);
        EXPECT_EQ(buffer.GetBufferSize(), c.capacity) << c.step << " " << c.request;
        EXPECT_EQ(Text(buffer), "keep");
    }
}

TEST(OXADynamicBufferTest, AppendingMoreThanTwoStepsGrowsOnce)
{
    OXADynamicBuffer buffer(20, false);
    Listener listener;
    buffer.SetGrowCallback(&listener);
    const std::string data(41, 'q');
    EXPECT_TRUE(buffer.AppendData(data.data(), 41));
    // Append asks for its whole 41 bytes, not for the 21 that are lacking, so the capacity is at
    // least 20 + 41.
    EXPECT_GE(buffer.GetBufferSize(), 61u);
    EXPECT_EQ(buffer.GetDataLen(), 41u);
    EXPECT_EQ(Text(buffer), data);
    EXPECT_EQ(listener.calls, 1);
    // The listener is declared after the buffer and is destroyed first, so it is detached while it
    // still exists.
    buffer.SetGrowCallback(nullptr);
}

TEST(OXADynamicBufferTest, ListenerIsToldExactlyOncePerMove)
{
    OXADynamicBuffer buffer(20, false);
    Listener listener;
    buffer.SetGrowCallback(&listener);
    // Exactly 20 bytes fill the block to its end; the boundary case must not grow.
    ASSERT_TRUE(buffer.AppendData(std::string(20, 'a').data(), 20));
    EXPECT_EQ(listener.calls, 0);  // it fitted

    const std::uint8_t* before = buffer.GetDataPtr();
    ASSERT_TRUE(buffer.AppendData("b", 1));
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.last, &buffer);
    EXPECT_EQ(listener.blockSeen, buffer.GetDataPtr());
    EXPECT_EQ(listener.sizeSeen, buffer.GetBufferSize());
    EXPECT_NE(buffer.GetDataPtr(), before);

    // Raising the length to the full capacity uses room that exists. The shift by 1 that follows
    // then has none left and must move the block.
    ASSERT_TRUE(buffer.SetDataLen(buffer.GetBufferSize()));
    EXPECT_EQ(listener.calls, 1);
    ASSERT_TRUE(buffer.ShiftDataRight(1));
    EXPECT_EQ(listener.calls, 2);
    EXPECT_EQ(listener.blockSeen, buffer.GetDataPtr());

    // A dump that needs several growths reports each of them.
    const std::string bytes(40, '\x5a');
    // The dump writes 4 bytes at a time, 3 apart, so its last piece ends at 39 * 3 + 4 = 121.
    // Starting from a capacity of 60, each lack of room adds one step of 20, which gives several
    // moves within this one call.
    buffer.SetHexDump(bytes.data(), 40);
    EXPECT_GT(listener.calls, 3);
    EXPECT_EQ(listener.blockSeen, buffer.GetDataPtr());

    buffer.SetGrowCallback(nullptr);
    const int calls = listener.calls;
    // With the listener detached the block still grows, and the count must stand still.
    ASSERT_TRUE(buffer.GrowBuffer(1000));
    EXPECT_EQ(listener.calls, calls);
}

TEST(OXADynamicBufferTest, FixedBufferNeverMoves)
{
    OXADynamicBuffer buffer(20, true);
    Listener listener;
    buffer.SetGrowCallback(&listener);
    const std::uint8_t* block = buffer.GetDataPtr();
    ASSERT_TRUE(buffer.AppendData("01234567890123456789", 20));
    mivtest::LogCapture capture;
    // The 21st byte does not fit. The refusal is logged by GrowBuffer first and by the append
    // after it, an order checked below.
    EXPECT_FALSE(buffer.AppendData("x", 1));
    const std::string out = capture.Stdout();
    const auto fixedLine =
        out.find("IMPLEMENTATION ERROR: OXADynamicBuffer::GrowBuffer(): Buffer is fixed, cannot be grown.\n");
    const auto appendLine = out.find("OXADynamicBuffer::AppendData().  Out of memory...no room to grow buffer!\n");
    ASSERT_NE(fixedLine, std::string::npos) << out;
    ASSERT_NE(appendLine, std::string::npos) << out;
    EXPECT_LT(fixedLine, appendLine);
    EXPECT_EQ(Text(buffer), "01234567890123456789");
    EXPECT_EQ(buffer.GetBufferSize(), 20u);
    EXPECT_EQ(buffer.GetDataPtr(), block);
    EXPECT_EQ(listener.calls, 0);
    buffer.SetGrowCallback(nullptr);
}

TEST(OXADynamicBufferTest, WritingPastTheEndGrowsAndZeroes)
{
    OXADynamicBuffer buffer(20, false);
    // A null source with a count above 0 means zeros. The write ends at 34 in a block of 20, so
    // the buffer has to grow by at least 14.
    ASSERT_TRUE(buffer.SetDataAtOffset(30, nullptr, 4));
    EXPECT_GE(buffer.GetBufferSize(), 34u);
    EXPECT_EQ(buffer.GetDataLen(), 34u);
    // The check begins at 30 because the bytes between the old end and the offset have no promised
    // value.
    for (int i = 30; i < 34; ++i)
        EXPECT_EQ(buffer.GetDataPtr()[i], 0) << i;

    // Inside the data the length stays.
    ASSERT_TRUE(buffer.SetDataAtOffset(2, "xy", 2));
    EXPECT_EQ(buffer.GetDataLen(), 34u);
    EXPECT_EQ(std::memcmp(buffer.GetDataPtr() + 2, "xy", 2), 0);
}

TEST(OXADynamicBufferTest, DiscardsCutToTheLength)
{
    struct Case {
        bool front;
        std::uint32_t count;
        const char* left;
    };
    // Counts beyond the length must be cut to it. Without the cut, 6 - 0xFFFFFFFF would wrap to a
    // length of 7.
    for (const Case c : {Case{true, 2, "cdef"}, Case{true, 6, ""}, Case{true, 100, ""}, Case{false, 2, "abcd"},
                         Case{false, 6, ""}, Case{false, 0xFFFFFFFF, ""}, Case{true, 0, "abcdef"}}) {
        OXADynamicBuffer buffer(20, false);
        ASSERT_TRUE(buffer.AppendData("abcdef", 6));
        if (c.front)
            buffer.DiscardFront(c.count);
        else
            buffer.DiscardTail(c.count);
        EXPECT_EQ(Text(buffer), c.left) << c.front << " " << c.count;
    }
    // The tail's bytes stay in the block.
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("abcdef", 6);
    buffer.DiscardTail(3);
    EXPECT_EQ(std::memcmp(buffer.GetDataPtr(), "abcdef", 6), 0);
}

TEST(OXADynamicBufferTest, CompareTailLooksAtTheLastBytes)
{
    OXADynamicBuffer buffer(20, false);
    ASSERT_TRUE(buffer.AppendData("abc", 3));
    struct Case {
        const char* text;
        std::uint32_t count;
        int sign;
    };
    // The count is cut to the data length before anything is compared, so a count of 10 looks at
    // just the 3 bytes "abc". The literal itself has 9 bytes with its NUL, so reading 10 would run
    // past it. For "ab" the last two data bytes are "bc", which is greater.
    for (const Case c : {Case{"bc", 2, 0}, Case{"abc", 3, 0}, Case{"abcdefgh", 10, 0}, Case{"abd", 3, -1},
                         Case{"ab", 2, 1}, Case{"c", 1, 0}, Case{"zzz", 0, 0}}) {
        const int r = buffer.CompareTail(c.text, c.count);
        // Reduced to its sign, because the size of the difference is not promised.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.text << " " << c.count;
    }
}

TEST(OXADynamicBufferTest, HexDumpIsThreeCharactersPerByte)
{
    OXADynamicBuffer buffer(20, false);
    buffer.SetString("old");
    // No input still empties the buffer and puts a NUL at the front, so the old text is gone.
    buffer.SetHexDump(nullptr, 0);
    EXPECT_EQ(buffer.GetDataLen(), 0u);
    EXPECT_EQ(buffer.GetDataPtr()[0], 0);

    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0x10, 0xFF};
    buffer.SetHexDump(bytes, sizeof bytes);
    EXPECT_EQ(Text(buffer), "00 ab 7f 10 ff ");
    EXPECT_EQ(buffer.GetDataLen(), 15u);
    // Five bytes give 15 characters. The NUL of the last piece stays in the block but is not
    // counted in the length.
    EXPECT_EQ(buffer.GetDataPtr()[15], 0);

    // Dumping a part of its own data.
    buffer.SetString("AB");
    // The first piece "41 " overwrites the source bytes "AB", so the input must be copied before
    // anything is written.
    buffer.SetHexDump(buffer.GetDataPtr(), 2);
    EXPECT_EQ(Text(buffer), "41 42 ");

    // A fixed buffer keeps the whole pieces that fit and stops.
    OXADynamicBuffer fixed(20, true);
    const std::string many(10, '\x01');
    mivtest::LogCapture quiet;
    // Each piece needs 4 bytes with its NUL. The sixth starts at 15 and ends at 19, while the
    // seventh would start at 18 and end at 22, beyond the 20 bytes. Six pieces, or 18 characters,
    // remain.
    fixed.SetHexDump(many.data(), 10);
    EXPECT_EQ(Text(fixed), "01 01 01 01 01 01 ");
}

TEST(OXADynamicBufferTest, StringsAppendAtTheirEnd)
{
    OXADynamicBuffer buffer(20, false);
    buffer.SetString("abc");
    // The stored length includes the NUL. An append starts on that NUL and brings its own, hence 3
    // + 2 + 1 = 6 further down.
    EXPECT_EQ(buffer.GetDataLen(), 4u);
    EXPECT_EQ(Text(buffer), std::string("abc\0", 4));
    EXPECT_TRUE(buffer.AppendString("de"));
    EXPECT_EQ(buffer.GetDataLen(), 6u);
    EXPECT_EQ(Text(buffer), std::string("abcde\0", 6));
    buffer.SetString("");
    EXPECT_EQ(Text(buffer), std::string("\0", 1));
    EXPECT_TRUE(buffer.AppendString("x"));
    EXPECT_EQ(Text(buffer), std::string("x\0", 2));

    // A text taken from the buffer itself.
    buffer.SetString("hello");
    buffer.SetString(reinterpret_cast<const char*>(buffer.GetDataPtr()) + 1);
    EXPECT_EQ(Text(buffer), std::string("ello\0", 5));
    // Source and target overlap: the first appended character lands on the NUL that ends the
    // source. The source's length must be taken beforehand, or its end would be lost.
    EXPECT_TRUE(buffer.AppendString(reinterpret_cast<const char*>(buffer.GetDataPtr())));
    EXPECT_EQ(Text(buffer), std::string("elloello\0", 9));
}

// Binary data without a NUL: the text ends where the data ends, and nothing past it is read.
TEST(OXADynamicBufferTest, AppendStringStaysWithinTheData)
{
    OXADynamicBuffer buffer(20, false);
    const std::string binary(20, 'x');
    ASSERT_TRUE(buffer.AppendData(binary.data(), 20));
    ASSERT_EQ(buffer.GetBufferSize(), 20u);  // no NUL anywhere in the block
    // The search for a NUL must stop at the data length of 20; beyond that lies memory outside the
    // block.
    EXPECT_TRUE(buffer.AppendString("yz"));
    EXPECT_EQ(Text(buffer), binary + std::string("yz\0", 3));

    // Texts of 64 KiB and more are appended at their real end.
    const std::string longText(70000, 'L');
    buffer.SetString(longText.c_str());
    EXPECT_TRUE(buffer.AppendString("!"));
    // 70000 characters, the "!" and one NUL. A length held in 16 bits would have wrapped to 4464.
    EXPECT_EQ(buffer.GetDataLen(), 70002u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr())), longText + "!");
}

TEST(OXADynamicBufferTest, ShiftRightMakesRoomAtTheFront)
{
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("abc", 3);
    ASSERT_TRUE(buffer.ShiftDataRight(2));
    // The shift copies the data up by 2 and leaves the first two bytes as they were, so "ab" shows
    // twice. Callers are expected to fill the front themselves.
    EXPECT_EQ(Text(buffer), "ababc");
    buffer.SetDataAtOffset(0, "HH", 2);
    EXPECT_EQ(Text(buffer), "HHabc");
    ASSERT_TRUE(buffer.ShiftDataRight(30));  // more than the data, with growth
    EXPECT_EQ(buffer.GetDataLen(), 35u);
    // The data begins at 30 now. The bytes in front of it are not compared, since they have no
    // promised content.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()) + 30, 5), "HHabc");
}

TEST(OXADynamicBufferTest, XorStaysWithinTheBlock)
{
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("\x01\x02\x03\x04", 4);
    ASSERT_TRUE(buffer.XorData(1, "\x03\x03", 2));
    // 02 xor 03 is 01 and 03 xor 03 is 00; the bytes before and after the range keep their values.
    EXPECT_EQ(std::memcmp(buffer.GetDataPtr(), "\x01\x01\x00\x04", 4), 0);
    // The limit is the capacity, not the length of 4: 16 + 4 is exactly 20. Offset 17 would end at
    // 21 and is refused.
    EXPECT_TRUE(buffer.XorData(16, "\x01\x01\x01\x01", 4));  // the block's last bytes
    EXPECT_FALSE(buffer.XorData(17, "\x01\x01\x01\x01", 4));
    // In 32 bits this offset plus 2 wraps to 1, which would look like a range inside the block.
    EXPECT_FALSE(buffer.XorData(0xFFFFFFFF, "\x01\x01", 2));
    EXPECT_FALSE(buffer.XorData(0, nullptr, 2));
    EXPECT_EQ(std::memcmp(buffer.GetDataPtr(), "\x01\x01\x00\x04", 4), 0);
}

TEST(OXADynamicBufferTest, OffsetsNearTheTopAreRefused)
{
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("abc", 3);
    mivtest::LogCapture capture;
    // 0xFFFFFFF0 + 0x13 wraps to 3 in 32 bits. The sum would seem to fit into 20 bytes, so the
    // overflow has to be noticed before the capacity is compared.
    EXPECT_FALSE(buffer.SetDataAtOffset(0xFFFFFFF0u, "0123456789abcdefXYZ", 0x13));
    EXPECT_NE(capture.Stdout().find("OXADynamicBuffer::SetDataAtOffset().  Out of memory...no room to grow buffer!\n"),
              std::string::npos);
    EXPECT_EQ(Text(buffer), "abc");
    EXPECT_EQ(buffer.GetBufferSize(), 20u);
}

TEST(OXADynamicBufferTest, AppendingItsOwnDataSurvivesTheMove)
{
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("0123456789abcdef", 16);
    // 16 of the 20 bytes are used, so the append moves the block while its source still points
    // into the old one.
    ASSERT_TRUE(buffer.AppendData(buffer.GetDataPtr(), 16));
    EXPECT_EQ(Text(buffer), "0123456789abcdef0123456789abcdef");
    // The same with an offset: the block has 40 bytes, the write runs from 38 to 46, and the
    // length afterwards is 46.
    ASSERT_TRUE(buffer.SetDataAtOffset(buffer.GetBufferSize() - 2, buffer.GetDataPtr(), 8));
    EXPECT_EQ(std::memcmp(buffer.GetDataPtr() + buffer.GetDataLen() - 8, "01234567", 8), 0);
}

struct FailureCase {
    const char* what;
    std::function<bool(OXADynamicBuffer&)> run;
    // The line logged by the operation that gave up. For the string append this is
    // SetDataAtOffset, which does its writing.
    const char* line;
    std::uint32_t tried;  // the capacity that could not be allocated
};

TEST(OXADynamicBufferTest, OutOfMemoryChangesNothing)
{
    // The tried capacity follows from the growth rule. An append of 30 asks for 30 bytes, 30 / 21
    // + 1 = 2 steps, so 20 + 40 = 60. Set at offset and set length ask only for the missing byte
    // and add one step, giving 40. The string needs 20 bytes with its NUL from offset 3, lacks 3,
    // and also tries 40.
    const FailureCase cases[] = {
        {"append", [](OXADynamicBuffer& b) { return b.AppendData(std::string(30, 'n').data(), 30); },
         "OXADynamicBuffer::AppendData().  Out of memory...no room to grow buffer!", 60},
        {"set at offset", [](OXADynamicBuffer& b) { return b.SetDataAtOffset(19, "xy", 2); },
         "OXADynamicBuffer::SetDataAtOffset().  Out of memory...no room to grow buffer!", 40},
        {"set length", [](OXADynamicBuffer& b) { return b.SetDataLen(21); },
         "OXADynamicBuffer::SetDataLen().  Out of memory...no room to grow buffer!", 40},
        {"shift", [](OXADynamicBuffer& b) { return b.ShiftDataRight(18); },
         "OXADynamicBuffer::ShiftDataRight().  Out of memory...no room to grow buffer!", 40},
        {"append string", [](OXADynamicBuffer& b) { return b.AppendString("0123456789012345678"); },
         "OXADynamicBuffer::SetDataAtOffset().  Out of memory...no room to grow buffer!", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitchableHeap heap;
        OXADynamicBuffer buffer(20, false);
        ASSERT_TRUE(buffer.AppendData("abc", 3));
        const std::uint8_t* block = buffer.GetDataPtr();
        // Switched on after the buffer has its first block and its text, so it is the growth that
        // fails and not the setup.
        SwitchableHeap::failing = true;
        mivtest::LogCapture capture;
        EXPECT_FALSE(c.run(buffer));
        const std::string out = capture.Stdout();
        const std::string memory = "MEMORY ERROR: OXADynamicBuffer::GrowBuffer(): Could not allocate " +
                                   std::to_string(c.tried) + " bytes of data.  Cannot grow buffer!!!\n";
        const auto memoryAt = out.find(memory);
        const auto lineAt = out.find(std::string(c.line) + "\n");
        ASSERT_NE(memoryAt, std::string::npos) << out;
        ASSERT_NE(lineAt, std::string::npos) << out;
        // The allocation failure is reported first, then the operation that it stopped.
        EXPECT_LT(memoryAt, lineAt);
        EXPECT_EQ(Text(buffer), "abc");
        EXPECT_EQ(buffer.GetBufferSize(), 20u);
        EXPECT_EQ(buffer.GetDataPtr(), block);
    }
}

TEST(OXADynamicBufferTest, BufferWithoutItsFirstBlockStillWorksLater)
{
    SwitchableHeap heap;
    SwitchableHeap::failing = true;
    mivtest::LogCapture capture;
    OXADynamicBuffer buffer(20, true);
    EXPECT_NE(capture.Stdout().find("MEMORY ERROR: OXADynamicBuffer::GrowBuffer(): Could not allocate 20 bytes of "
                                    "data.  Cannot grow buffer!!!\n"),
              std::string::npos);
    EXPECT_EQ(buffer.GetDataPtr(), nullptr);
    EXPECT_EQ(buffer.GetDataPtrAt(5), nullptr);
    EXPECT_EQ(buffer.GetBufferSize(), 0u);
    // Even a request for 0 bytes has no room when there is no block, although 0 >= 0 + 0 would
    // hold by numbers alone.
    EXPECT_FALSE(buffer.HasRoom(0));
    EXPECT_FALSE(buffer.XorData(0, "k", 1));
    EXPECT_EQ(buffer.CompareTail("abc", 3), 0);
    SwitchableHeap::failing = false;
    // Even a fixed buffer gets its first block.
    EXPECT_TRUE(buffer.AppendData("abc", 3));
    EXPECT_EQ(Text(buffer), "abc");
}

TEST(OXADynamicBufferTest, FreedDataKeepsTheLengthUntilTheNextBlock)
{
    OXADynamicBuffer buffer(20, false);
    buffer.AppendData("abcdef", 6);
    buffer.FreeData();
    EXPECT_EQ(buffer.GetDataPtr(), nullptr);
    EXPECT_EQ(buffer.GetBufferSize(), 0u);
    // The length outlives the block, so code that reads the data must check the pointer and not
    // the length alone.
    EXPECT_EQ(buffer.GetDataLen(), 6u);
    buffer.DiscardFront(2);  // no block: only the length moves
    EXPECT_EQ(buffer.GetDataLen(), 4u);
    // Without a block there is nothing to append to: the leftover length of 4 is dropped and "xy"
    // starts at 0.
    EXPECT_TRUE(buffer.AppendData("xy", 2));  // a new block starts empty
    EXPECT_EQ(Text(buffer), "xy");
}

TEST(OXADynamicBufferTest, ThreadsAppendWholeRecords)
{
    OXADynamicBuffer buffer(20, false);
    constexpr int kThreads = 4, kRecords = 2000;
    std::atomic<bool> done{false};
    // Reads the length while the writers append. As nothing shortens the data, a value below the
    // one before would mean an unguarded update.
    std::thread reader([&] {
        std::uint32_t last = 0;
        while (!done.load()) {
            const std::uint32_t now = buffer.GetDataLen();
            EXPECT_GE(now, last);
            last = now;
            (void)buffer.GetBufferSize();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&buffer, t] {
            char record[8];
            for (int i = 0; i < kRecords; ++i) {
                // A letter and six digits plus the NUL fill the 8 bytes. The next line replaces
                // the NUL with a bar, which marks the end of a whole record.
                std::snprintf(record, sizeof record, "%c%06d", 'A' + t, i);
                record[7] = '|';
                buffer.AppendData(record, 8);
            }
        });
    for (auto& w : writers)
        w.join();
    // Set after the writers have been joined, so the reader watches for as long as they run.
    done = true;
    reader.join();
    ASSERT_EQ(buffer.GetDataLen(), static_cast<std::uint32_t>(kThreads * kRecords * 8));
    // The next number expected from each writer. Records of different writers may mix in any
    // order, but those of one writer must arrive complete and in sequence.
    std::vector<int> next(kThreads, 0);
    const char* data = reinterpret_cast<const char*>(buffer.GetDataPtr());
    for (int r = 0; r < kThreads * kRecords; ++r) {
        const char* rec = data + r * 8;
        const int t = rec[0] - 'A';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(rec[7], '|');
        EXPECT_EQ(std::atoi(std::string(rec + 1, 6).c_str()), next[t]++);
    }
}

// The buffer against a plain model: every operation at random, with the heap failing now and
// then, checked after each step. Bytes the buffer leaves unwritten are unknown (-1) in the model.
class Model {
public:
    // A request of one step gives n / (step + 1) = 0 and so exactly one step, the size of a new
    // buffer's first block. A fixed model gets it too, as it has no data yet.
    Model(std::uint32_t step, bool fixed) : mStep(step < 20 ? 20 : step), mFixed(fixed) { Grow(mStep); ClearData(); }

    // RunModel sets this together with the flag of the real allocator, so both sides fail at the
    // same operation.
    bool heapFails = false;
    int moves = 0;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
    bool hasData = false;
    // Ints, because -1 for an unknown byte lies outside the range of a real one.
    std::vector<int> block;

    // The 64 bit parameter keeps length + n from wrapping.
    bool HasRoom(std::uint64_t n) const { return hasData && capacity >= length + n; }

    bool Grow(std::uint32_t n)
    {
        if (mFixed && hasData)
            return false;
        // Division by step + 1 makes a request of exactly one step need one step and not two. For
        // larger requests the result can fall short: 1000 with step 20 gives 48 steps or 960
        // bytes, and the loop adds two more.
        std::uint64_t growth = (n / (mStep + 1) + 1) * static_cast<std::uint64_t>(mStep);
        while (growth < n)
            growth += mStep;
        // A failed allocation leaves the block as it is, and the answer is whether that block has
        // room. Growing by 5 with 3 of 20 bytes used therefore still returns true.
        if (heapFails)
            return HasRoom(n);
        std::vector<int> fresh(capacity + growth, -1);
        // Just the bytes within the length are carried over. Whatever stood behind them in the old
        // block becomes unknown.
        if (hasData)
            std::copy(block.begin(), block.begin() + length, fresh.begin());
        else
            length = 0;
        block = std::move(fresh);
        capacity = static_cast<std::uint32_t>(block.size());
        hasData = true;
        // A block without data starts with a NUL, so it reads as an empty text.
        if (length == 0)
            block[0] = 0;
        ++moves;
        return HasRoom(n);
    }

    void ClearData()
    {
        length = 0;
        if (hasData)
            block[0] = 0;
    }

    // The length is left alone on purpose; the next Grow resets it when it finds no block.
    void FreeData()
    {
        block.clear();
        capacity = 0;
        hasData = false;
    }

    bool AppendData(const std::vector<std::uint8_t>& bytes)
    {
        if (bytes.empty())
            return false;
        // Asks for the full size even if part of it would fit, whereas SetDataAtOffset and
        // SetDataLen ask for the shortfall. This decides the new capacity, so the two ways must
        // stay different.
        if (!HasRoom(bytes.size()) && !Grow(static_cast<std::uint32_t>(bytes.size())))
            return false;
        std::copy(bytes.begin(), bytes.end(), block.begin() + length);
        length += static_cast<std::uint32_t>(bytes.size());
        return true;
    }

    bool SetDataAtOffset(std::uint32_t offset, const std::vector<std::uint8_t>* bytes, std::uint32_t count)
    {
        if (count == 0)
            return true;
        const std::uint32_t end = offset + count;
        // The result of Grow is ignored because it measures room from the length and not from the
        // offset. With 3 of 20 bytes used and a failing heap, a write of 2 at offset 19 calls
        // Grow(1), which returns true, yet the end at 21 is still outside. The capacity is
        // therefore compared again.
        if (end > capacity)
            Grow(end - capacity);
        if (end > capacity)
            return false;
        for (std::uint32_t i = 0; i < count; ++i)
            block[offset + i] = bytes != nullptr ? (*bytes)[i] : 0;
        // Writing inside the data keeps the length; writing past it moves the end.
        length = std::max(length, end);
        return true;
    }

    // The text's end, or -1 when unknown bytes make it unknowable.
    long TextEnd() const
    {
        // A length left over from FreeData does not count here.
        if (!hasData)
            return 0;
        for (std::uint32_t i = 0; i < length; ++i) {
            // An unknown byte before the first NUL might itself be a NUL in the real buffer, so
            // the end cannot be foretold.
            if (block[i] < 0)
                return -1;
            if (block[i] == 0)
                return i;
        }
        return length;
    }

    bool AppendString(const std::string& text)
    {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        // Starts on the old NUL and writes a new one. TextEnd() must not be -1 here, since the
        // cast would turn that into a huge offset; RunModel checks this first.
        return SetDataAtOffset(static_cast<std::uint32_t>(TextEnd()), &bytes, static_cast<std::uint32_t>(bytes.size()));
    }

    void SetString(const std::string& text)
    {
        ClearData();
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        // If this append fails, the clear has already happened and the buffer stays empty. The
        // result is dropped, as SetString reports nothing.
        AppendData(bytes);
    }

    void SetHexDump(const std::vector<std::uint8_t>& bytes)
    {
        ClearData();
        std::uint32_t position = 0;
        for (std::uint8_t b : bytes) {
            char piece[4];
            std::snprintf(piece, sizeof piece, "%.2x ", b);
            std::vector<std::uint8_t> p(piece, piece + 4);
            // Two digits, a space and a NUL are written together, and the next piece covers that
            // NUL. If one does not fit, the pieces before it stay.
            if (!SetDataAtOffset(position, &p, 4))
                break;
            position += 3;
        }
        // Takes the last NUL out of the length. With no input the length is 0 and the cut to the
        // length makes this do nothing.
        DiscardTail(1);
    }

    bool SetDataLen(std::uint32_t n)
    {
        // As in SetDataAtOffset, the capacity decides and not the result of Grow. Bytes taken in
        // by a longer length keep what the block held, known or not.
        if (n > capacity)
            Grow(n - capacity);
        if (n > capacity)
            return false;
        length = n;
        return true;
    }

    bool ShiftDataRight(std::uint32_t n)
    {
        if (n == 0)
            return false;
        if (!HasRoom(n) && !Grow(n))
            return false;
        // A copy of the block, because source and target overlap and an upward copy in place would
        // read bytes it had already overwritten. The first n bytes are not touched.
        const std::vector<int> old = block;
        for (std::uint32_t j = n; j < length + n; ++j)
            block[j] = old[j - n];
        length += n;
        return true;
    }

    bool XorData(std::uint32_t offset, const std::vector<std::uint8_t>& key)
    {
        if (key.empty())
            return true;
        // Checked against the capacity, so bytes behind the length may be changed while the length
        // stays as it is.
        if (!hasData || offset + key.size() > capacity)
            return false;
        // An unknown byte stays unknown after the xor.
        for (std::size_t i = 0; i < key.size(); ++i)
            if (block[offset + i] >= 0)
                block[offset + i] ^= key[i];
        return true;
    }

    void DiscardFront(std::uint32_t n)
    {
        n = std::min(n, length);
        // Nothing is moved when no data remains or there is no block. Bytes behind the new length
        // keep their old values, which the check of the whole block compares too.
        if (hasData && n != 0 && length > n)
            std::copy(block.begin() + n, block.begin() + length, block.begin());
        length -= n;
    }

    void DiscardTail(std::uint32_t n) { length -= std::min(n, length); }

    // The sign of the comparison, or 2 when unknown bytes take part.
    int CompareTail(const std::vector<std::uint8_t>& text, std::uint32_t count) const
    {
        // Without a block there is nothing to compare, even if a length is left over, so the
        // result is 0.
        const std::uint32_t len = hasData ? length : 0;
        count = std::min(count, len);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Values from 0 to 255 are compared, so bytes above 0x7F count as large. The first
            // difference decides; 2 is returned only when an unknown byte comes before it.
            const int d = block[len - count + i];
            if (d < 0)
                return 2;
            if (d != text[i])
                return d < text[i] ? -1 : 1;
        }
        return 0;
    }

private:
    std::uint32_t mStep;
    bool mFixed;
};

struct CountingListener : OXADynamicBufferListener {
    void DynbufBufferAddressHasChanged(OXADynamicBuffer*) override { ++calls; }
    int calls = 0;
};

// Runs the operations on a buffer and a model with the same step and compares both after each one.
// The seed fixes the whole sequence, so a failure can be repeated from the trace. The modulo in
// below() keeps it the same on each standard library, which a distribution class would not
// promise.
void RunModel(std::uint32_t seed, std::uint32_t step, bool fixed, int operations)
{
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + (fixed ? " fixed" : ""));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and 0 for n = 0, where the modulo would divide by zero.
    auto below = [&rng](std::uint32_t n) { return n == 0 ? 0u : static_cast<std::uint32_t>(rng() % n); };
    // About a quarter of the bytes are forced to 0, so NULs often fall inside the data and texts
    // end at varying places.
    auto randomBytes = [&](std::uint32_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<std::uint8_t>(below(4) == 0 ? 0 : rng());
        return v;
    };
    // Letters only: a NUL inside would make c_str() end earlier than the model's text.
    auto randomText = [&](std::uint32_t n) {
        std::string s(n, ' ');
        for (auto& c : s)
            c = static_cast<char>('a' + below(26));
        return s;
    };

    SwitchableHeap heap;
    // The failures write their lines; other tests read them, this one keeps its output for its
    // own messages.
    struct Silence {
        // A scope object, so the log comes back on even when a failed ASSERT leaves the function
        // early.
        Silence() { OxaSetLogEnabled(0); }
        ~Silence() { OxaSetLogEnabled(1); }
    } silence;
    OXADynamicBuffer buffer(step, fixed);
    Model model(step, fixed);
    model.moves = 0;  // the first block comes before the listener
    CountingListener listener;
    buffer.SetGrowCallback(&listener);

    for (int op = 0; op < operations; ++op) {
        // Keep the data small so that checking stays cheap.
        if (model.length > 600) {
            buffer.DiscardFront(400);
            model.DiscardFront(400);
        }
        // One operation in 40 or so runs with a failing heap. A single draw sets both sides.
        const bool fail = below(40) == 0;
        SwitchableHeap::failing = fail;
        model.heapFails = fail;
        const std::uint32_t kind = below(16);
        bool got = true, want = true;
        std::string what;
        switch (kind) {
        case 0:
        case 1: {
            const std::uint32_t n = below(45);
            const auto bytes = randomBytes(n);
            what = "append " + std::to_string(n);
            got = buffer.AppendData(n ? bytes.data() : nullptr, n);
            want = model.AppendData(bytes);
            break;
        }
        case 2: {
            // The text end is unknown, so the model cannot say what the append would do. This
            // skips the reset of the heap flag below, but the next round sets the flag again
            // before any operation.
            if (model.TextEnd() < 0)
                continue;
            const std::string text = randomText(below(12));
            what = "append string " + text;
            got = buffer.AppendString(text.c_str());
            want = model.AppendString(text);
            break;
        }
        case 3: {
            const std::string text = randomText(below(20));
            what = "set string " + text;
            buffer.SetString(text.c_str());
            model.SetString(text);
            break;
        }
        case 4:
        case 5: {
            // Reaches up to 39 bytes past the length, which covers overwriting, extending and
            // leaving a gap.
            const std::uint32_t offset = below(model.length + 40);
            const std::uint32_t n = below(40);
            const auto bytes = randomBytes(n);
            // In a third of the cases the source is null, which asks for zeros.
            const bool zeros = below(3) == 0;
            what = "set at " + std::to_string(offset) + " " + std::to_string(n);
            got = buffer.SetDataAtOffset(offset, zeros ? nullptr : bytes.data(), n);
            want = model.SetDataAtOffset(offset, zeros ? nullptr : &bytes, n);
            break;
        }
        case 6: {
            const std::uint32_t n = below(model.length + 60);
            what = "set length " + std::to_string(n);
            got = buffer.SetDataLen(n);
            want = model.SetDataLen(n);
            break;
        }
        case 7: {
            const std::uint32_t n = below(25);
            what = "shift " + std::to_string(n);
            got = buffer.ShiftDataRight(n);
            want = model.ShiftDataRight(n);
            break;
        }
        case 8: {
            const std::uint32_t n = below(16);
            // Goes up to 7 past the capacity, so refused ranges occur as well.
            const std::uint32_t offset = below(model.capacity + 8);
            const auto key = randomBytes(n);
            what = "xor " + std::to_string(offset) + " " + std::to_string(n);
            got = buffer.XorData(offset, key.data(), n);
            want = model.XorData(offset, key);
            break;
        }
        case 9: {
            const std::uint32_t n = below(model.length + 5);
            what = "discard front " + std::to_string(n);
            buffer.DiscardFront(n);
            model.DiscardFront(n);
            break;
        }
        case 10: {
            const std::uint32_t n = below(model.length + 5);
            what = "discard tail " + std::to_string(n);
            buffer.DiscardTail(n);
            model.DiscardTail(n);
            break;
        }
        case 11: {
            const std::uint32_t n = below(model.length + 5);
            // A tail copied from the model (known bytes), sometimes changed in one place.
            std::vector<std::uint8_t> text(n, 0);
            const std::uint32_t len = model.hasData ? model.length : 0;
            for (std::uint32_t i = 0; i < std::min(n, len); ++i) {
                const int d = model.block[len - std::min(n, len) + i];
                // An unknown byte becomes 0 as a filler. The model answers 2 when the comparison
                // depends on it, and the result is then not checked.
                text[i] = static_cast<std::uint8_t>(d < 0 ? 0 : d);
            }
            // The xor value is 1 to 255 and never 0, so the chosen byte really changes.
            if (n && below(2))
                text[below(n)] ^= static_cast<std::uint8_t>(1 + below(255));
            const int expected = model.CompareTail(text, n);
            const int r = buffer.CompareTail(text.data(), n);
            what = "compare tail " + std::to_string(n);
            if (expected != 2) {
                ASSERT_EQ((r > 0) - (r < 0), expected) << what << " at " << op;
            }
            break;
        }
        case 12: {
            // Mostly fewer than 8 bytes; one time in eight the limit is 60, where 59 bytes need up
            // to 178 characters and can force several growths in one call.
            const std::uint32_t n = below(below(8) == 0 ? 60 : 8);
            const auto bytes = randomBytes(n);
            what = "hex dump " + std::to_string(n);
            buffer.SetHexDump(bytes.data(), n);
            model.SetHexDump(bytes);
            break;
        }
        case 13:
            what = "clear";
            buffer.ClearData();
            model.ClearData();
            break;
        case 14: {
            // Kept rare, about one operation in 160, so that most of the run works on a buffer
            // with a block.
            if (below(10) == 0) {
                what = "free";
                buffer.FreeData();
                model.FreeData();
            } else {
                const std::uint32_t n = below(100);
                what = "grow " + std::to_string(n);
                got = buffer.GrowBuffer(n);
                want = model.Grow(n);
            }
            break;
        }
        default: {
            const std::uint32_t n = below(50);
            what = "has room " + std::to_string(n);
            got = buffer.HasRoom(n);
            want = model.HasRoom(n);
            break;
        }
        }
        SwitchableHeap::failing = false;

        ASSERT_EQ(got, want) << what << " at " << op;
        ASSERT_EQ(buffer.GetDataLen(), model.length) << what << " at " << op;
        ASSERT_EQ(buffer.GetBufferSize(), model.capacity) << what << " at " << op;
        ASSERT_EQ(buffer.GetDataPtr() != nullptr, model.hasData) << what << " at " << op;
        // Each growth must be reported once, and a refused or failed one not at all.
        ASSERT_EQ(listener.calls, model.moves) << what << " at " << op;
        if (!model.hasData)
            continue;
        // Every 64th operation compares the whole block, including the bytes behind the length, to
        // find writes outside the data. The other rounds stay within the length to save time.
        const std::uint32_t checked = (op % 64 == 0) ? model.capacity : std::min(model.length, model.capacity);
        const std::uint8_t* data = buffer.GetDataPtr();
        for (std::uint32_t i = 0; i < checked; ++i) {
            if (model.block[i] >= 0 && data[i] != model.block[i])
                FAIL() << what << " at " << op << ": byte " << i << " is " << int(data[i]) << ", model "
                       << model.block[i];
        }
    }
    buffer.SetGrowCallback(nullptr);
}

TEST(OXADynamicBufferTest, RandomOperationsMatchAPlainModel)
{
    RunModel(1, 20, false, 60000);
    // A step of 5 checks that both sides raise it to 20.
    RunModel(2, 5, false, 20000);
    RunModel(3, 64, false, 20000);
    // The fixed runs let a buffer fill up and refuse. With 200 bytes many operations still
    // succeed, with 20 most larger ones hit the limit.
    RunModel(4, 200, true, 10000);
    RunModel(5, 20, true, 5000);
}

}  // namespace
