// Window messages posted across threads: each sender's messages arrive on the main thread in the
// order it posted them, none is lost, and none reaches a form that is gone.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/gui/form.h"
#include "platform/gui/qt_access.h"
#include "platform/kernel/thread_id.h"
#include "tests/support/gui_app.h"

namespace {

constexpr std::uint32_t kMessage = pf::gui::kUserMessage + 7;

class Receiver : public pf::gui::Form {
public:
    Receiver() : Form(Kind::Window) {}
    std::vector<pf::gui::Message> received;
    std::vector<pf::ThreadId> threads;

protected:
    void Dispatch(const pf::gui::Message& message) override {
        received.push_back(message);
        threads.push_back(pf::CurrentThreadId());
    }
};

TEST(GuiMessages, PostsFromManyThreadsArriveInEachSendersOrderOnTheMainThread) {
    mivtest::EnsureGuiApplication();
    Receiver form;
    const pf::gui::MessageTarget target = form.Target();
    constexpr int kSenders = 4;
    constexpr int kEach = 2500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([target, s] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(target.Post(kMessage, static_cast<std::uintptr_t>(s), i));
        });
    for (std::thread& t : senders) t.join();
    QCoreApplication::sendPostedEvents();

    ASSERT_EQ(form.received.size(), static_cast<std::size_t>(kSenders * kEach));
    std::map<std::uintptr_t, std::intptr_t> next;
    for (const pf::gui::Message& m : form.received) {
        EXPECT_EQ(m.msg, kMessage);
        EXPECT_EQ(m.lParam, next[m.wParam]) << "sender " << m.wParam;
        next[m.wParam] = m.lParam + 1;
    }
    const pf::ThreadId self = pf::CurrentThreadId();
    for (pf::ThreadId t : form.threads) ASSERT_EQ(t, self);
}

TEST(GuiMessages, PostsToAFormThatIsGoneAreDropped) {
    mivtest::EnsureGuiApplication();
    pf::gui::MessageTarget target;
    std::atomic<int> posted{0};
    std::atomic<int> refused{0};
    {
        auto form = std::make_unique<Receiver>();
        target = form->Target();
        EXPECT_TRUE(target.Valid());
        // A sender keeps posting while the form goes away under it, and stops when it hears so.
        std::thread sender([&] {
            while (refused.load() == 0) {
                if (target.Post(kMessage, 1, 2))
                    ++posted;
                else
                    ++refused;
            }
        });
        while (posted.load() < 1000) std::this_thread::yield();
        form.reset();
        sender.join();
    }
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(target.Valid());
    EXPECT_FALSE(target.Post(kMessage, 1, 2));
    // What was still queued for the form went with it: nothing is delivered to it now.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(pf::gui::MessageTarget().Post(kMessage, 0, 0));
}

}  // namespace
