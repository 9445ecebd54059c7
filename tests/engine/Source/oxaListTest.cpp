/*
 * Checks OXAList, a growable array of pointer-sized slots counted in 16 bits that never owns what
 * it stores. Most items are small numbers cast to pointers by P and read back as integers by
 * Items, so a whole list can be compared with a vector of numbers. The tests pin down growth in
 * steps of 64, index limits, the exact log lines of refused calls, and the state after a failed
 * allocation. Failures come back as result codes and leave the stored items as they were.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxaList.h"
#include "oxaMemoryBlock.h"
#include "tests/support/log_capture.h"

namespace {

// Fails every allocation while it lives.
struct NoHeap {
    static void* Fail(std::size_t) { return nullptr; }
    // OxaSetHeapAllocator returns the allocator it replaces, which the destructor needs to restore
    // it.
    NoHeap() : previous(OxaSetHeapAllocator(&Fail)) {}
    ~NoHeap() { OxaSetHeapAllocator(previous); }
    OXAHeapAllocator previous;
};

// Makes a recognisable item from a number. The result points at nothing and must not be
// dereferenced, which is fine for a list that only stores it.
void* P(std::uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// Reads each slot through the integer overload of GetItemAt, the reverse of P.
std::vector<std::uintptr_t> Items(OXAList& list)
{
    std::vector<std::uintptr_t> out;
    for (std::uint16_t i = 0; i < list.GetCount(); ++i) {
        OxaInt v = 0;
        EXPECT_EQ(list.GetItemAt(i, v), 0u);
        out.push_back(v);
    }
    return out;
}

TEST(OXAListTest, GrowsBySixtyFourOnlyWhenFull)
{
    OXAList list(2);
    EXPECT_EQ(list.GetCapacity(), 2);
    EXPECT_EQ(list.Append(P(1)), 0u);
    EXPECT_EQ(list.Append(P(2)), 0u);
    EXPECT_EQ(list.GetCapacity(), 2);
    // The third item does not fit in 2 slots, so the capacity becomes 2 + 64 = 66. It stays there
    // up to the 66th item, and the 67th raises it to 130.
    EXPECT_EQ(list.Append(P(3)), 0u);
    EXPECT_EQ(list.GetCapacity(), 66);
    for (std::uintptr_t i = 4; i <= 66; ++i) {
        ASSERT_EQ(list.Append(P(i)), 0u);
        ASSERT_EQ(list.GetCapacity(), 66) << i;
    }
    EXPECT_EQ(list.Append(P(67)), 0u);
    EXPECT_EQ(list.GetCapacity(), 130);
    // The pointers survive every growth, in order.
    const auto items = Items(list);
    ASSERT_EQ(items.size(), 67u);
    for (std::uintptr_t i = 0; i < 67; ++i)
        EXPECT_EQ(items[i], i + 1);
}

TEST(OXAListTest, ListOfCapacityZeroGrowsOnFirstInsert)
{
    OXAList list(0);
    EXPECT_EQ(list.GetCapacity(), 0);
    EXPECT_EQ(list.Prepend(P(9)), 0u);
    EXPECT_EQ(list.GetCapacity(), 64);
    EXPECT_EQ(Items(list), std::vector<std::uintptr_t>{9});
}

// One operation on a list of 1, 2, 3 with the result and contents expected afterwards. Insertion
// accepts an index equal to the count and then appends; get and remove need an index below it.
struct IndexCase {
    const char* op;
    std::uint16_t index;
    OXAResult result;
    std::vector<std::uintptr_t> after;
};

TEST(OXAListTest, IndicesAtAndBeyondTheCount)
{
    // A list holding 1, 2, 3.
    const IndexCase cases[] = {
        {"insert", 0, 0, {7, 1, 2, 3}},
        {"insert", 1, 0, {1, 7, 2, 3}},
        {"insert", 3, 0, {1, 2, 3, 7}},
        {"insert", 4, OXAResult_InvalidIndex, {1, 2, 3}},
        {"insert", 0xFFFF, OXAResult_InvalidIndex, {1, 2, 3}},
        {"get", 2, 0, {1, 2, 3}},
        {"get", 3, OXAResult_InvalidIndex, {1, 2, 3}},
        {"remove", 0, 0, {2, 3}},
        {"remove", 1, 0, {1, 3}},
        {"remove", 2, 0, {1, 2}},
        {"remove", 3, OXAResult_InvalidIndex, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.index));
        OXAList list(2);
        for (std::uintptr_t i = 1; i <= 3; ++i)
            list.Append(P(i));
        const std::string op = c.op;
        // The capture starts after the list is filled, so it holds only the output of the
        // operation under test.
        mivtest::LogCapture capture;
        OXAResult result = 0;
        if (op == "insert") {
            result = list.InsertItemAt(c.index, P(7));
        } else if (op == "get") {
            void* item = P(0xdead);
            result = list.GetItemAt(c.index, item);
            // On success slot i holds i + 1. A refused get leaves the caller's variable alone, so
            // the marker 0xdead must still be there.
            EXPECT_EQ(item, result == 0 ? P(c.index + 1u) : P(0xdead));
        } else {
            result = list.RemoveItemAt(c.index);
        }
        EXPECT_EQ(result, c.result);
        const std::string out = capture.Stdout();
        // Refused insertions and removals are logged, a refused get is not. For get and for
        // successful calls the line stays empty and the output must be empty too.
        std::string line;
        if (result != 0 && op == "insert")
            line = "OXAList::InsertItemAt(" + std::to_string(c.index) + ", 0x00000007) = 0x90000003\n";
        if (result != 0 && op == "remove")
            line = "OXAList::RemoveItemAt(" + std::to_string(c.index) + ") = 0x90000003\n";
        if (line.empty()) {
            EXPECT_EQ(out, "");
        } else {
            // A search rather than a comparison, because the log puts the source place in front of
            // the message.
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        EXPECT_EQ(Items(list), c.after);
        std::uint16_t count = 0xBEEF;
        EXPECT_EQ(list.GetCount(count), 0u);
        EXPECT_EQ(count, c.after.size());
    }
}

TEST(OXAListTest, IndexOfFindsTheFirstSlot)
{
    OXAList list(4);
    for (std::uintptr_t v : {5, 6, 5})
        list.Append(P(v));
    // The marker gets overwritten by a hit: 5 is in slots 0 and 2, and slot 0 wins. Set again
    // below, it has to survive a miss.
    std::uint16_t index = 0xAAAA;
    EXPECT_EQ(list.IndexOf(P(5), index), 0u);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(list.IndexOf(P(6), index), 0u);
    EXPECT_EQ(index, 1);
    index = 0xAAAA;
    EXPECT_EQ(list.IndexOf(P(8), index), OXAResult_ItemNotFound);
    EXPECT_EQ(index, 0xAAAA);
}

TEST(OXAListTest, RemoveAllEmptiesWithoutTouchingItems)
{
    OXAList empty(2);
    EXPECT_EQ(empty.RemoveAll(), 0u);
    OXAList list(2);
    // The same stack block fills all 70 slots. A list that deleted its items would free memory
    // that never came from the heap.
    OXAMemoryBlock block(8u);
    for (int i = 0; i < 70; ++i)
        list.Append(&block);
    EXPECT_EQ(list.RemoveAll(), 0u);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(block.GetLength(), 8u);  // still alive: the list never owned it
}

TEST(OXAListTest, SlotsReadAsTheirStoredType)
{
    OXAList list(2);
    OXAMemoryBlock block(4u);
    // An integer kept in a pointer slot. The list does not record what a slot holds, so the caller
    // must pick the GetItemAt overload that matches what was stored.
    const OxaInt address = 0xC0A80001;
    list.Append(&block);
    list.Append(reinterpret_cast<void*>(address));
    OXAMemoryBlock* readBlock = nullptr;
    EXPECT_EQ(list.GetItemAt(0, readBlock), 0u);
    EXPECT_EQ(readBlock, &block);
    OxaInt readAddress = 0;
    EXPECT_EQ(list.GetItemAt(1, readAddress), 0u);
    EXPECT_EQ(readAddress, address);
    const OXAMemoryBlock* asConst = nullptr;
    EXPECT_EQ(list.GetItemAt(0, asConst), 0u);
    EXPECT_EQ(asConst, &block);
    EXPECT_EQ(list.GetItemAt(2, readAddress), OXAResult_InvalidIndex);
    EXPECT_EQ(list.GetItemAt(2, readBlock), OXAResult_InvalidIndex);
}

// The count is 16 bits: the 65536th item would wrap it to 0.
TEST(OXAListTest, TheSixtyFiveThousandFiveHundredThirtySixthItemIsRefused)
{
    OXAList list(64);
    for (std::uint32_t i = 0; i < 0xFFFF; ++i)
        ASSERT_EQ(list.Append(P(i + 1)), 0u) << i;
    EXPECT_EQ(list.GetCount(), 0xFFFF);
    // Steps of 64 reach 65472, and one more would give 65536, which 16 bits cannot hold. The
    // capacity stops at 65535 instead.
    EXPECT_EQ(list.GetCapacity(), 0xFFFF);
    mivtest::LogCapture capture;
    // The refusal comes from the count limit, with the heap still working, but it uses the same
    // result code as a failed allocation.
    EXPECT_EQ(list.Append(P(1)), OXAResult_OutOfMemory);
    EXPECT_EQ(list.Prepend(P(1)), OXAResult_OutOfMemory);
    // Append is logged as an insertion at the current count, hence index 65535.
    EXPECT_NE(capture.Stdout().find("OXAList::InsertItemAt(65535, 0x00000001) = 0x9000000C\n"), std::string::npos);
    EXPECT_EQ(list.GetCount(), 0xFFFF);
    void* last = nullptr;
    EXPECT_EQ(list.GetItemAt(0xFFFE, last), 0u);
    EXPECT_EQ(last, P(0xFFFF));
    // One removal brings the count down to 65534, so the next append fits again.
    EXPECT_EQ(list.RemoveItemAt(0), 0u);
    EXPECT_EQ(list.Append(P(0x10000)), 0u);
}

TEST(OXAListTest, FailedGrowthIsOutOfMemoryAndKeepsTheItems)
{
    OXAList list(2);
    list.Append(P(1));
    list.Append(P(2));
    {
        NoHeap noHeap;
        mivtest::LogCapture capture;
        // The list is full, so inserting in the middle needs new storage first. When that fails, 2
        // must still be in slot 1, not shifted to make room.
        EXPECT_EQ(list.InsertItemAt(1, P(3)), OXAResult_OutOfMemory);
        EXPECT_NE(capture.Stdout().find("OXAList::InsertItemAt(1, 0x00000003) = 0x9000000C\n"), std::string::npos);
    }
    EXPECT_EQ(list.GetCapacity(), 2);
    EXPECT_EQ(Items(list), (std::vector<std::uintptr_t>{1, 2}));
    // With the allocator restored, the same list can grow: the failure leaves no lasting mark.
    EXPECT_EQ(list.Append(P(3)), 0u);
}

TEST(OXAListTest, ListWithoutItsFirstBlockStartsEmptyAndGrowsLater)
{
    // Created with new because the constructor has to run under NoHeap while the list lives on
    // after that scope.
    OXAList* list = nullptr;
    {
        NoHeap noHeap;
        mivtest::LogCapture capture;
        list = new OXAList(8);
        EXPECT_EQ(list->GetCapacity(), 0);
        EXPECT_EQ(list->Append(P(1)), OXAResult_OutOfMemory);
    }
    EXPECT_EQ(list->Append(P(1)), 0u);
    // Growth starts from the actual capacity of 0 and gives 64; the 8 asked for at construction is
    // not tried again.
    EXPECT_EQ(list->GetCapacity(), 64);
    delete list;
}

}  // namespace
