/*
 * Exercises two containers: OXAKeyedList, which pairs caller-owned objects with pointer-sized
 * keys, and OXABlockList, which holds its own copies of memory blocks. The keyed list puts new
 * pairs at index 0 but searches from the oldest end, so the tests compute indices backwards from
 * insertion order. The block list tests follow ownership: what the list deletes, what RemoveAll
 * leaves behind and what GetCopyAt hands to the caller. NoHeap makes allocations fail for one
 * scope, while LogCapture takes up the log output of calls expected to fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxaKeyedList.h"
#include "tests/support/log_capture.h"

namespace {

// Swaps in an allocator that returns null for every request and puts the previous one back on
// destruction. The setting lies outside the object, so lists and blocks are built before the scope
// opens and used normally again after it closes.
struct NoHeap {
    static void* Fail(std::size_t) { return nullptr; }
    NoHeap() : previous(OxaSetHeapAllocator(&Fail)) {}
    ~NoHeap() { OxaSetHeapAllocator(previous); }
    OXAHeapAllocator previous;
};

struct Object {
    int id;
};

TEST(OXAKeyedListTest, PairsWithoutObjectOrKeyAreDropped)
{
    OXAKeyedList list;
    Object a{1};
    list.Add(&a, 0);
    list.Add(nullptr, 5);
    EXPECT_EQ(list.GetCount(), 0);
    // The capacity is reported as 64 although no pair was ever stored.
    EXPECT_EQ(list.GetCapacity(), 64);
    EXPECT_EQ(list.FindByKey(5), OXAKeyedList::kNotFound);
    EXPECT_EQ(list.FindByObject(&a), OXAKeyedList::kNotFound);
}

// a, b and c added with keys 1, 2, 1: index 0 is the newest (c), the walk finds the oldest.
TEST(OXAKeyedListTest, LookupsFindTheOldestPair)
{
    Object a{1}, b{2}, c{3}, stranger{4};
    OXAKeyedList list;
    list.Add(&a, 1);
    list.Add(&b, 2);
    list.Add(&c, 1);
    ASSERT_EQ(list.GetCount(), 3);

    struct Lookup {
        const char* what;
        std::uint16_t index;
        void* object;
    };
    // The lookups run while this table is built, so the loop below only compares stored results.
    // The rows pair up by position with expectedIndex: key 1 belongs to a (index 2) and c (index
    // 0), and the walk from the oldest end gives 2.
    const Lookup lookups[] = {
        {"key 1", list.FindByKey(1), &a},
        {"key 2", list.FindByKey(2), &b},
        {"object c", list.FindByObject(&c), &c},
        {"object b", list.FindByObject(&b), &b},
    };
    const std::uint16_t expectedIndex[] = {2, 1, 0, 1};
    for (std::size_t i = 0; i < std::size(lookups); ++i) {
        SCOPED_TRACE(lookups[i].what);
        EXPECT_EQ(lookups[i].index, expectedIndex[i]);
        EXPECT_EQ(list.GetObjectAt(lookups[i].index), lookups[i].object);
    }
    EXPECT_EQ(list.FindByKey(3), OXAKeyedList::kNotFound);
    EXPECT_EQ(list.FindByObject(&stranger), OXAKeyedList::kNotFound);
    // kNotFound may be passed straight on as an index and gives null, so a find can be nested in
    // GetObjectAt without a check in between.
    EXPECT_EQ(list.GetObjectAt(OXAKeyedList::kNotFound), nullptr);
    // Index 3 equals the count, the first position past the end.
    EXPECT_EQ(list.GetObjectAt(3), nullptr);

    // Removal by key takes the oldest pair of that key: a's.
    list.Remove(nullptr, 1);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.FindByObject(&a), OXAKeyedList::kNotFound);
    EXPECT_EQ(list.GetObjectAt(list.FindByKey(1)), &c);

    // Nothing matches, or nothing is given: unchanged.
    list.Remove(&stranger, 0);
    list.Remove(&stranger, 2);  // the object decides when it is given
    list.Remove(nullptr, 0);
    list.Remove(nullptr, 9);
    EXPECT_EQ(list.GetCount(), 2);

    // With an object given, key 0 does not stop the removal, although b was added with key 2.
    list.Remove(&b, 0);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetObjectAt(0), &c);
}

// The objects outlive the list; the pairs are freed (ASan's leak check sees a lost pair).
TEST(OXAKeyedListTest, DestructorFreesPairsButNotObjects)
{
    auto objects = std::make_unique<Object[]>(100);
    {
        // 100 pairs exceed the 64 a new list reports as its capacity, so growth is covered as well
        // as destruction.
        OXAKeyedList list;
        for (int i = 0; i < 100; ++i) {
            objects[i].id = i;
            list.Add(&objects[i], static_cast<OxaInt>(i + 1));
        }
        EXPECT_EQ(list.GetCount(), 100);
        // The last pair added (key 100) sits at index 0 and the first (key 1) at 100 - 1 = 99.
        EXPECT_EQ(list.FindByKey(100), 0);
        EXPECT_EQ(list.FindByKey(1), 99);
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(objects[i].id, i);
}

// Keys are pointer-sized, as the connection handles they hold.
TEST(OXAKeyedListTest, KeysKeepAllTheirBits)
{
    Object a{1}, b{2};
    OXAKeyedList list;
    // With 64-bit pointers the low 32 bits of this key are 1, the same as b's key. A list keeping
    // only those bits would find a, the older pair, for key 1 and fail the last expectation.
    const OxaInt high = static_cast<OxaInt>(0x1234567800000001ull & UINTPTR_MAX);
    list.Add(&a, high);
    list.Add(&b, 1);
    EXPECT_EQ(list.GetObjectAt(list.FindByKey(high)), &a);
    EXPECT_EQ(list.GetObjectAt(list.FindByKey(1)), &b);
}

// Lookups keep their own cursor: lookups from several threads on an unchanging list agree.
TEST(OXAKeyedListTest, ConcurrentLookupsDoNotDisturbEachOther)
{
    // Sized once and never resized, so the addresses stored in the list stay valid.
    std::vector<Object> objects(50);
    OXAKeyedList list;
    for (int i = 0; i < 50; ++i)
        list.Add(&objects[i], static_cast<OxaInt>(i + 1));
    std::vector<std::thread> threads;
    // Each thread writes only its own counter, and the counters are read after the joins, so they
    // need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 2000; ++n) {
                // 7 and 50 share no factor, so each thread passes through all 50 objects, starting
                // at its own offset: thread 0 visits 0, 7, 14 and so on.
                const int i = (n * 7 + t) % 50;
                // Object i has key i + 1 and, being the i-th added, index 49 - i: key 1 is at 49,
                // key 50 at 0.
                if (list.FindByKey(static_cast<OxaInt>(i + 1)) != 49 - i)
                    ++wrong[t];
                if (list.GetObjectAt(list.FindByObject(&objects[i])) != &objects[i])
                    ++wrong[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[t], 0) << t;
}

std::string Bytes(const OXAMemoryBlock* b)
{
    if (b == nullptr)
        return "<none>";
    return std::string(static_cast<const char*>(b->GetDataPointer()), b->GetLength());
}

// GetItemAt gives the list's own pointer, not a copy, so nothing is deleted here.
std::vector<std::string> Contents(OXABlockList& list)
{
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < list.GetCount(); ++i) {
        OXAMemoryBlock* stored = nullptr;
        EXPECT_EQ(list.GetItemAt(i, stored), 0u);
        out.push_back(Bytes(stored));
    }
    return out;
}

TEST(OXABlockListTest, StoresCopiesInOrder)
{
    OXABlockList list(2);
    OXAMemoryBlock a("aa", 2), b("bbb", 3), c("c", 1);
    // The steps give b, then a b, then a b c, and the null insertion at 1 gives a, none, b, c. A
    // null block is a valid item and counts.
    EXPECT_EQ(list.AppendCopy(&b), 0u);
    EXPECT_EQ(list.PrependCopy(&a), 0u);
    EXPECT_EQ(list.AppendCopy(&c), 0u);
    EXPECT_EQ(list.InsertCopyAt(1, nullptr), 0u);
    EXPECT_EQ(Contents(list), (std::vector<std::string>{"aa", "<none>", "bbb", "c"}));
    EXPECT_EQ(list.InsertCopyAt(9, &a), OXAResult_InvalidIndex);
    EXPECT_EQ(list.GetCount(), 4);

    // The stored blocks are the list's own: changing the originals changes nothing inside.
    std::memcpy(b.GetDataPointer(), "XXX", 3);
    EXPECT_EQ(Contents(list)[2], "bbb");
    OXAMemoryBlock* stored = nullptr;
    list.GetItemAt(2, stored);
    EXPECT_NE(stored, &b);
}

TEST(OXABlockListTest, HandedOutCopyOutlivesItsRemoval)
{
    OXABlockList list(4);
    OXAMemoryBlock route("route-1", 7, 3);
    list.AppendCopy(&route);
    // GetCopyAt makes a new block, tag included, that belongs to the caller. It must therefore
    // survive RemoveItemAt and is deleted at the end.
    OXAMemoryBlock* copy = nullptr;
    ASSERT_EQ(list.GetCopyAt(0, copy), 0u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(list.RemoveItemAt(0), 0u);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(Bytes(copy), "route-1");
    EXPECT_EQ(copy->GetTag(), 3u);
    delete copy;

    // Starting from a non-null pointer shows that a refused GetCopyAt writes null instead of
    // leaving the variable as it was.
    OXAMemoryBlock* none = reinterpret_cast<OXAMemoryBlock*>(0x1);
    EXPECT_EQ(list.GetCopyAt(0, none), OXAResult_InvalidIndex);
    EXPECT_EQ(none, nullptr);
    mivtest::LogCapture quiet;
    EXPECT_EQ(list.RemoveItemAt(0), OXAResult_InvalidIndex);
}

TEST(OXABlockListTest, DeleteAllAndRemoveAll)
{
    OXABlockList empty(2);
    EXPECT_EQ(empty.DeleteAll(), 0u);

    OXABlockList list(2);
    OXAMemoryBlock a("a", 1);
    for (int i = 0; i < 70; ++i)
        list.AppendCopy(&a);
    // The pointers have to be collected before RemoveAll, since the emptied list can no longer
    // give them out and the blocks would leak.
    std::vector<OXAMemoryBlock*> kept;
    for (std::uint16_t i = 0; i < list.GetCount(); ++i) {
        OXAMemoryBlock* stored = nullptr;
        list.GetItemAt(i, stored);
        kept.push_back(stored);
    }
    // The plain RemoveAll empties the list but leaves the blocks to whoever took them.
    EXPECT_EQ(list.RemoveAll(), 0u);
    EXPECT_EQ(list.GetCount(), 0);
    for (OXAMemoryBlock* b : kept) {
        EXPECT_EQ(Bytes(b), "a");
        delete b;
    }
    for (int i = 0; i < 3; ++i)
        list.AppendCopy(&a);
    EXPECT_EQ(list.DeleteAll(), 0u);
    EXPECT_EQ(list.GetCount(), 0);
    list.AppendCopy(&a);  // the destructor deletes what is left
}

TEST(OXABlockListTest, CopiesThatCannotBeMadeAreNone)
{
    OXABlockList list(2);
    OXAMemoryBlock a("abc", 3);
    {
        NoHeap noHeap;
        mivtest::LogCapture quiet;
        // The result is still 0 when the copy cannot be allocated: the item is stored as none and
        // takes up a slot.
        EXPECT_EQ(list.AppendCopy(&a), 0u);
    }
    EXPECT_EQ(Contents(list), (std::vector<std::string>{"<none>"}));
    list.AppendCopy(&a);
    OXAMemoryBlock* copy = reinterpret_cast<OXAMemoryBlock*>(0x1);
    {
        NoHeap noHeap;
        mivtest::LogCapture quiet;
        // Success here does not promise a copy. Callers have to test the pointer as well as the
        // result.
        EXPECT_EQ(list.GetCopyAt(1, copy), 0u);
    }
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(list.GetCopyAt(0, copy), 0u);  // the item is none: no copy
    EXPECT_EQ(copy, nullptr);
}

// A copy the list refuses (a bad index, a full list) is not leaked.
TEST(OXABlockListTest, RefusedCopiesAreFreed)
{
    OXABlockList list(2);
    OXAMemoryBlock a("abc", 3);
    mivtest::LogCapture quiet;
    // Index 5 lies beyond the end of an empty list, so each call is refused.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(list.InsertCopyAt(5, &a), OXAResult_InvalidIndex);
    EXPECT_EQ(list.GetCount(), 0);
}

}  // namespace
