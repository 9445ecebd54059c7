/*
 * Checks OXAQueue, a doubly linked queue whose items know which queue they are in. Items derive
 * from OXAQueueItem, so the tests cast what the queue hands out back to Item to read its name.
 * Several tests end in ExpectOrder, which compares both walks, the count and the empty flag with a
 * string of one-letter names. Calls that would link an item twice or touch another queue's item
 * must return false and change nothing. The last test moves items between two queues from four
 * threads, then checks that none was lost or handed out twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxaQueue.h"
#include "tests/support/log_capture.h"

namespace {

struct Item : OXAQueueItem {
    explicit Item(char n = '?') : name(n) {}
    char name;
    std::atomic<bool> held{false};  // stress test: set by the thread that popped it
};

// The queue's order read both ways; a mismatch between the two walks means torn links.
std::string Forward(OXAQueue& q)
{
    std::string s;
    for (OXAQueueItem* i = q.First(); i != nullptr; i = q.Next(i))
        s += static_cast<Item*>(i)->name;
    return s;
}

// Each name goes in front of the text, so the walk c, b, a builds c, bc, abc and matches Forward
// when the links agree.
std::string Backward(OXAQueue& q)
{
    std::string s;
    for (OXAQueueItem* i = q.Last(); i != nullptr; i = q.Prev(i))
        s.insert(s.begin(), static_cast<Item*>(i)->name);
    return s;
}

void ExpectOrder(OXAQueue& q, const std::string& order)
{
    EXPECT_EQ(Forward(q), order);
    EXPECT_EQ(Backward(q), order);
    EXPECT_EQ(q.GetCount(), order.size());
    EXPECT_EQ(q.IsEmpty(), order.empty());
}

struct Fixture {
    OXAQueue q;
    Item a{'a'}, b{'b'}, c{'c'}, d{'d'}, e{'e'};
};

struct OrderCase {
    const char* what;
    std::function<void(Fixture&)> steps;
    const char* order;
};

TEST(OXAQueueTest, LinkingOperationsKeepBothDirections)
{
    // Some rows link an item again after a pop or RemoveAll, which works only if unlinking cleared
    // its queue. In the last row ab loses a, which then goes in behind b: ba.
    const OrderCase cases[] = {
        {"push back", [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PushBack(&f.c); }, "abc"},
        {"push front", [](Fixture& f) { f.q.PushFront(&f.a), f.q.PushFront(&f.b), f.q.PushFront(&f.c); }, "cba"},
        {"insert before head", [](Fixture& f) { f.q.PushBack(&f.a), f.q.InsertBefore(&f.a, &f.b); }, "ba"},
        {"insert before middle",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.c), f.q.InsertBefore(&f.c, &f.b); }, "abc"},
        {"insert after tail", [](Fixture& f) { f.q.PushBack(&f.a), f.q.InsertAfter(&f.a, &f.b); }, "ab"},
        {"insert after middle",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.c), f.q.InsertAfter(&f.a, &f.b); }, "abc"},
        {"pop front", [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PopFront(); }, "b"},
        {"pop back", [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PopBack(); }, "a"},
        {"remove head",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PushBack(&f.c), f.q.Remove(&f.a); }, "bc"},
        {"remove middle",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PushBack(&f.c), f.q.Remove(&f.b); }, "ac"},
        {"remove tail",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PushBack(&f.c), f.q.Remove(&f.c); }, "ab"},
        {"remove only", [](Fixture& f) { f.q.PushBack(&f.a), f.q.Remove(&f.a); }, ""},
        {"remove all then reuse",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.RemoveAll(), f.q.PushBack(&f.b); }, "b"},
        {"pop then push again",
         [](Fixture& f) { f.q.PushBack(&f.a), f.q.PushBack(&f.b), f.q.PopFront(), f.q.PushBack(&f.a); }, "ba"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        c.steps(f);
        ExpectOrder(f.q, c.order);
    }
}

TEST(OXAQueueTest, UnlinkedItemsHaveNoLinks)
{
    Fixture f;
    EXPECT_TRUE(f.q.PushBack(&f.a));
    EXPECT_TRUE(f.q.PushBack(&f.b));
    EXPECT_TRUE(f.q.PushBack(&f.c));
    EXPECT_EQ(f.a.GetQueue(), &f.q);
    // The three items leave in three ways: a by PopFront, c by Remove, b by RemoveAll. Each way
    // must clear the links and the queue pointer.
    EXPECT_EQ(f.q.PopFront(), &f.a);
    EXPECT_TRUE(f.q.Remove(&f.c));
    f.q.RemoveAll();
    for (Item* i : {&f.a, &f.b, &f.c}) {
        EXPECT_EQ(i->GetQueue(), nullptr);
        EXPECT_EQ(f.q.Next(i), nullptr);
        EXPECT_EQ(f.q.Prev(i), nullptr);
        EXPECT_FALSE(f.q.Contains(i));
    }
    ExpectOrder(f.q, "");
}

TEST(OXAQueueTest, RemoveOfAnotherQueuesItemChangesNeither)
{
    OXAQueue one, two;
    Item a('a'), b('b'), x('x');
    one.PushBack(&a);
    one.PushBack(&b);
    two.PushBack(&x);
    // a is the head and b the tail of one; unlinking them through two would upset the ends and
    // count of the wrong queue.
    EXPECT_FALSE(two.Remove(&a));
    EXPECT_FALSE(two.Remove(&b));
    EXPECT_FALSE(one.Remove(&x));
    Item loose('l');
    EXPECT_FALSE(one.Remove(&loose));
    EXPECT_FALSE(one.Remove(nullptr));
    ExpectOrder(one, "ab");
    ExpectOrder(two, "x");
    EXPECT_FALSE(two.Contains(&a));
    EXPECT_TRUE(one.Contains(&b));
}

TEST(OXAQueueTest, PopsOnAnEmptyQueueGiveNone)
{
    OXAQueue q;
    EXPECT_EQ(q.PopFront(), nullptr);
    EXPECT_EQ(q.PopBack(), nullptr);
    EXPECT_EQ(q.First(), nullptr);
    EXPECT_EQ(q.Last(), nullptr);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_TRUE(q.IsEmpty());
    Item a('a');
    q.PushBack(&a);
    // Popping the last item must clear both ends, so a pop from either side then gives null.
    EXPECT_EQ(q.PopBack(), &a);
    EXPECT_EQ(q.PopBack(), nullptr);
    EXPECT_EQ(q.PopFront(), nullptr);
    EXPECT_EQ(q.GetCount(), 0u);
}

// Linking an item that is already queued would tear the links of its queue; such calls are
// refused and change nothing.
TEST(OXAQueueTest, LinkingAQueuedItemIsRefused)
{
    OXAQueue one, two;
    Item a('a'), b('b'), x('x'), loose('l');
    one.PushBack(&a);
    one.PushBack(&b);
    two.PushBack(&x);
    EXPECT_FALSE(one.PushBack(&a));
    EXPECT_FALSE(one.PushFront(&b));
    EXPECT_FALSE(two.PushBack(&a));
    // The first argument is the item already in the queue, the second the one to link. b belongs
    // to one, so two refuses it although x is a valid place.
    EXPECT_FALSE(two.InsertAfter(&x, &b));
    EXPECT_FALSE(one.InsertBefore(&a, &b));
    EXPECT_FALSE(one.InsertBefore(&a, &a));
    // The existing item must be in this queue.
    EXPECT_FALSE(one.InsertAfter(&x, &loose));
    EXPECT_FALSE(one.InsertBefore(&loose, &x));
    EXPECT_FALSE(one.PushBack(nullptr));
    EXPECT_FALSE(one.InsertAfter(nullptr, &loose));
    EXPECT_EQ(loose.GetQueue(), nullptr);
    ExpectOrder(one, "ab");
    ExpectOrder(two, "x");
    // Neighbours are only told for items of the asking queue.
    EXPECT_EQ(two.Next(&a), nullptr);
    EXPECT_EQ(two.Prev(&b), nullptr);
}

TEST(OXAQueueTest, CopiedItemIsInNoQueue)
{
    OXAQueue q;
    Item a('a');
    q.PushBack(&a);
    Item copy(a.name);
    // The cast assigns only the base part; Item itself can't be assigned because of its atomic
    // member. Copied links would make the copy claim a place in q that no neighbour points to.
    static_cast<OXAQueueItem&>(copy) = a;
    OXAQueueItem fresh(a);
    EXPECT_EQ(copy.GetQueue(), nullptr);
    EXPECT_EQ(fresh.GetQueue(), nullptr);
    EXPECT_TRUE(q.PushBack(&copy));
    ExpectOrder(q, "aa");
}

TEST(OXAQueueTest, ConstructionAndDestructionAreWhispered)
{
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    { OXAQueue q; }
    const std::string out = capture.Stdout();
    const auto created = out.find("new OXAQueue()\n");
    const auto deleted = out.find("delete OXAQueue()\n");
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(deleted, std::string::npos);
    EXPECT_LT(created, deleted);
}

// Four threads shuttle items between two queues, each pop handing the item to exactly one
// thread; a concurrent remover tries the wrong queue. At the end every item is in exactly one
// place.
TEST(OXAQueueTest, FourThreadsPushAndPopConcurrently)
{
    constexpr int kThreads = 4;
    constexpr int kIterations = 100000;
    constexpr int kItems = 256;
    OXAQueue queues[2];
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < kItems; ++i) {
        items.push_back(std::make_unique<Item>(static_cast<char>('a' + i % 26)));
        ASSERT_TRUE(queues[i % 2].PushBack(items.back().get()));
    }
    std::atomic<int> doubleHandouts{0};
    std::atomic<int> refusedPushes{0};
    std::atomic<long> pops{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads carry items from queue 0 to queue 1 and odd ones carry them back, so
            // both queues are pushed and popped at once.
            OXAQueue& from = queues[t % 2];
            OXAQueue& to = queues[(t + 1) % 2];
            for (int i = 0; i < kIterations; ++i) {
                // Bit 0 of i picks the end to pop from and bit 1 the end to push to, so four turns
                // in a row cover the four pairings. An empty queue is normal here and just skips
                // the turn.
                OXAQueueItem* raw = (i & 1) ? from.PopFront() : from.PopBack();
                if (raw == nullptr)
                    continue;
                ++pops;
                Item* item = static_cast<Item*>(raw);
                // exchange returns the old flag: true means another thread holds this item at the
                // same moment.
                if (item->held.exchange(true))
                    ++doubleHandouts;
                // Another queue must not take it while it is ours.
                if (to.Remove(item) || from.Remove(item))
                    ++doubleHandouts;
                // The flag must fall before the push. Once the item is linked, another thread may
                // pop it at once and would count a false double handout.
                item->held.store(false);
                const bool pushed = (i & 2) ? to.PushFront(item) : to.PushBack(item);
                if (!pushed)
                    ++refusedPushes;
                // The answer is dropped, since another thread may already have taken the item; the
                // call only adds reads under load.
                if (i % 4096 == 0)
                    (void)to.Contains(item);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(doubleHandouts.load(), 0);
    EXPECT_EQ(refusedPushes.load(), 0);
    EXPECT_GT(pops.load(), 0);
    EXPECT_EQ(queues[0].GetCount() + queues[1].GetCount(), static_cast<std::uint32_t>(kItems));
    std::set<OXAQueueItem*> seen;
    for (OXAQueue& q : queues) {
        std::uint32_t walked = 0;
        for (OXAQueueItem* i = q.First(); i != nullptr; i = q.Next(i)) {
            EXPECT_EQ(i->GetQueue(), &q);
            // insert reports false for an item met before, in this queue or the other.
            EXPECT_TRUE(seen.insert(i).second);
            ++walked;
        }
        EXPECT_EQ(walked, q.GetCount());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kItems));
    // items is declared after queues and so is destroyed first; unlinking here leaves no queue
    // pointing at freed items.
    for (OXAQueue& q : queues)
        q.RemoveAll();
}

}  // namespace
