/*
 * Tests OXAMemoryBlock, a byte buffer with a length and a tag: construction, copying in,
 * extending, assignment, joining and its use as a queue item. A central distinction is between an
 * empty block, which has length 0 but a data pointer, and a block whose allocation failed, which
 * has neither data nor length. EmptyBlock produces the second kind by building a block under
 * NoHeap. The failure tests then check that each operation on such a block logs which pointer was
 * missing and leaves the other operand intact.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "oxaMemoryBlock.h"
#include "oxaQueue.h"
#include "tests/support/log_capture.h"

namespace {

// Fails every allocation while it lives.
struct NoHeap {
    static void* Fail(std::size_t) { return nullptr; }
    NoHeap() : previous(OxaSetHeapAllocator(&Fail)) {}
    ~NoHeap() { OxaSetHeapAllocator(previous); }
    OXAHeapAllocator previous;
};

std::string Bytes(const OXAMemoryBlock& b)
{
    if (b.GetDataPointer() == nullptr)
        return "<none>";
    return std::string(static_cast<const char*>(b.GetDataPointer()), b.GetLength());
}

// A block whose allocation failed: no data, length 0.
OXAMemoryBlock* EmptyBlock()
{
    // Only the data allocation fails; the block object itself is still created, and the caller has
    // to delete it.
    NoHeap noHeap;
    mivtest::LogCapture quiet;
    return new OXAMemoryBlock(16u);
}

TEST(OXAMemoryBlockTest, ConstructorsCopyLengthDataAndTag)
{
    OXAMemoryBlock plain(5u);
    EXPECT_EQ(plain.GetLength(), 5u);
    EXPECT_NE(plain.GetDataPointer(), nullptr);
    // The tag is 1 when none is given.
    EXPECT_EQ(plain.GetTag(), 1u);

    OXAMemoryBlock source("hello", 5, 7);
    EXPECT_EQ(Bytes(source), "hello");
    EXPECT_EQ(source.GetTag(), 7u);

    OXAMemoryBlock copy(source);
    EXPECT_EQ(Bytes(copy), "hello");
    EXPECT_EQ(copy.GetTag(), 7u);
    EXPECT_NE(copy.GetDataPointer(), source.GetDataPointer());

    // A null source with a length is allowed and gives that many zero bytes.
    OXAMemoryBlock zeros(nullptr, 3);
    EXPECT_EQ(Bytes(zeros), std::string(3, '\0'));

    OXAMemoryBlock empty(0u);
    EXPECT_EQ(empty.GetLength(), 0u);
    EXPECT_NE(empty.GetDataPointer(), nullptr);  // an empty block is not a failed one
}

TEST(OXAMemoryBlockTest, CopyOfABlockWithoutDataIsClearedAndLogged)
{
    OXAMemoryBlock* none = EmptyBlock();
    ASSERT_EQ(none->GetDataPointer(), nullptr);
    mivtest::LogCapture capture;
    OXAMemoryBlock copy(*none);
    EXPECT_NE(capture.Stdout().find("OXAMemoryBlock::OXAMemoryBlock(const OXAMemoryBlock& memBlock): memBlock.mPtr "
                                    "is NULL.  Data will be cleared instead of copied.\n"),
              std::string::npos);
    // The copy takes over length 0 from its source, so there is nothing to clear in practice.
    EXPECT_EQ(copy.GetLength(), 0u);
    delete none;
}

TEST(OXAMemoryBlockTest, FailedAllocationLeavesNoDataAndLength0)
{
    OXAMemoryBlock block("abcd", 4);
    NoHeap noHeap;
    mivtest::LogCapture capture;
    // The old content is gone too: after a failed call the block no longer has "abcd". ExtendBy
    // behaves differently and keeps its data when it fails.
    EXPECT_EQ(block.AllocateDataPointer(100), nullptr);
    EXPECT_EQ(block.GetDataPointer(), nullptr);
    EXPECT_EQ(block.GetLength(), 0u);
    EXPECT_NE(capture.Stdout().find(
                  "OXAMemoryBlock::AllocateDataPointer(): Failed to allocated new 100-byte memory block.\n"),
              std::string::npos);
    // The copy operations of a block without data do nothing.
    EXPECT_FALSE(block.CopyIn("x", 1));
    block.Clear();
}

TEST(OXAMemoryBlockTest, CopyInRefusesMoreThanTheLength)
{
    OXAMemoryBlock block("....", 4);
    // Too much data is refused as a whole; the first 4 bytes are not copied.
    EXPECT_FALSE(block.CopyIn("abcde", 5));
    EXPECT_EQ(Bytes(block), "....");
    // A shorter copy overwrites the front and leaves both the rest and the length alone.
    EXPECT_TRUE(block.CopyIn("ab", 2));
    EXPECT_EQ(Bytes(block), "ab..");
    EXPECT_TRUE(block.CopyIn("wxyz", 4));
    EXPECT_EQ(Bytes(block), "wxyz");
    // A null source is refused only if bytes are wanted from it; with length 0 the call succeeds.
    EXPECT_FALSE(block.CopyIn(nullptr, 1));
    EXPECT_TRUE(block.CopyIn(nullptr, 0));
    block.Clear();
    EXPECT_EQ(Bytes(block), std::string(4, '\0'));
}

TEST(OXAMemoryBlockTest, ExtendByKeepsTheContent)
{
    OXAMemoryBlock block("abc", 3);
    ASSERT_TRUE(block.ExtendBy(5));
    EXPECT_EQ(block.GetLength(), 8u);
    // Only the first 3 bytes are compared, as the content of the 5 added ones is not part of what
    // is checked.
    EXPECT_EQ(Bytes(block).substr(0, 3), "abc");
    {
        NoHeap noHeap;
        mivtest::LogCapture quiet;
        EXPECT_FALSE(block.ExtendBy(1));
    }
    EXPECT_EQ(block.GetLength(), 8u);
    EXPECT_EQ(Bytes(block).substr(0, 3), "abc");
    // 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would pass for a small block if the sum were not
    // checked.
    EXPECT_FALSE(block.ExtendBy(0xFFFFFFFFu));  // the length would wrap
}

// Assignment copies the source's bytes to the front and never shortens the target: "abcdef" = "xy"
// gives "xycdef", still 6 long. An empty source therefore changes nothing.
struct AssignCase {
    std::string target, source, result;
};

TEST(OXAMemoryBlockTest, AssignmentGrowsAShorterBlockOnly)
{
    const AssignCase cases[] = {
        {"ab", "wxyz", "wxyz"},
        {"abcdef", "xy", "xycdef"},
        {"abc", "xyz", "xyz"},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        // Target and source get different tags, 3 and 9, to show that assignment keeps the
        // target's own. The += operator, by contrast, takes the other block's tag.
        OXAMemoryBlock target(c.target.data(), static_cast<std::uint32_t>(c.target.size()), 3);
        const OXAMemoryBlock source(c.source.data(), static_cast<std::uint32_t>(c.source.size()), 9);
        target = source;
        EXPECT_EQ(Bytes(target), c.result) << c.target << " = " << c.source;
        EXPECT_EQ(target.GetTag(), 3u);
    }
    OXAMemoryBlock self("abc", 3);
    const OXAMemoryBlock& alias = self;
    // Self-assignment has to leave the content as it is.
    self = alias;
    EXPECT_EQ(Bytes(self), "abc");
}

TEST(OXAMemoryBlockTest, ConcatenationAndAppend)
{
    const OXAMemoryBlock a("ab", 2, 4), b("cde", 3, 5);
    const OXAMemoryBlock sum = a + b;
    EXPECT_EQ(Bytes(sum), "abcde");
    EXPECT_EQ(Bytes(a), "ab");

    OXAMemoryBlock c("xy", 2, 4);
    c += b;
    EXPECT_EQ(Bytes(c), "xycde");
    EXPECT_EQ(c.GetTag(), 5u);  // takes over the other's tag

    // Source and target are the same block, so growing it to 10 bytes may move the very data being
    // appended. The source bytes and the old length of 5 must still be the ones used.
    c += c;
    EXPECT_EQ(Bytes(c), "xycdexycde");
}

// Each case runs one operator on a block holding "abc" and a block without data, and names the log
// line expected from it.
struct CopyFailureCase {
    const char* what;
    std::function<void(OXAMemoryBlock& data, OXAMemoryBlock& none)> run;
    const char* line;
};

TEST(OXAMemoryBlockTest, FailedCopiesNameTheMissingPointer)
{
    const CopyFailureCase cases[] = {
        {"assign from none", [](OXAMemoryBlock& d, OXAMemoryBlock& n) { d = n; },
         "OXAMemoryBlock::operator=(): Failed to copy memory block because 'memBlock.mPtr' was NULL\n"},
        {"assign without room", [](OXAMemoryBlock& d, OXAMemoryBlock& n) {
             // The block without data would have to grow from 0 to 3 bytes. The allocation fails,
             // so this time it is the target's pointer that is missing.
             NoHeap noHeap;
             n = d;
         },
         "OXAMemoryBlock::operator=(): Failed to copy memory block because 'mPtr' was NULL\n"},
        {"none plus data", [](OXAMemoryBlock& d, OXAMemoryBlock& n) { (void)(n + d); },
         "OXAMemoryBlock::operator+(): Failed to copy memory block because 'mPtr' was NULL\n"},
        {"data plus none", [](OXAMemoryBlock& d, OXAMemoryBlock& n) { (void)(d + n); },
         "OXAMemoryBlock::operator+(): Failed to copy memory block because 'memBlock.mPtr' was NULL\n"},
        {"sum without room", [](OXAMemoryBlock& d, OXAMemoryBlock&) {
             // Both operands have data here; it is the temporary for the sum that gets none.
             NoHeap noHeap;
             (void)(d + d);
         },
         "OXAMemoryBlock::operator+(): Failed to copy memory block because 'tmp.mPtr' was NULL\n"},
        {"none appends data", [](OXAMemoryBlock& d, OXAMemoryBlock& n) { n += d; },
         "OXAMemoryBlock::operator+=(): Failed to copy memory block because 'mPtr' was NULL\n"},
        {"data appends none", [](OXAMemoryBlock& d, OXAMemoryBlock& n) { d += n; },
         "OXAMemoryBlock::operator+=(): Failed to copy memory block because 'memBlock.mPtr' was NULL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OXAMemoryBlock data("abc", 3);
        OXAMemoryBlock* none = EmptyBlock();
        mivtest::LogCapture capture;
        c.run(data, *none);
        const std::string out = capture.Stdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // Whichever side it was on, the block with data must come through a failed copy unchanged.
        EXPECT_EQ(Bytes(data), "abc");
        delete none;
    }
}

TEST(OXAMemoryBlockTest, BlocksAreQueueItems)
{
    // The queue links the stack blocks themselves, so both are popped before they go out of scope.
    OXAQueue queue;
    OXAMemoryBlock a("a", 1), b("b", 1);
    queue.PushBack(&a);
    queue.PushBack(&b);
    OXAMemoryBlock copy(a);
    // Membership in a queue is not copied: a is queued, its copy is not.
    EXPECT_EQ(copy.GetQueue(), nullptr);
    // The cast back is valid because only memory blocks were pushed, and they come out in the
    // order they went in.
    EXPECT_EQ(static_cast<OXAMemoryBlock*>(queue.PopFront()), &a);
    EXPECT_EQ(static_cast<OXAMemoryBlock*>(queue.PopFront()), &b);
}

}  // namespace
