/*
 * Checks window messaging within one process and against another user: numbers registered by name,
 * windows found by class, the cap on windows per class, and the byte frame of a message. A window
 * is made with a procedure and looked up by its class name; SendMessage takes what the lookup
 * found and hands the procedure's return value back through its result pointer. The window lives
 * as long as the pointer that Create returned, so dropping that pointer is how a test makes it go
 * away.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/messages/window_messages.h"
#include "tests/support/name_squatter.h"
#include "tests/support/other_user.h"

namespace {

TEST(WindowMessages, RegisteredNumbersAreSharedAndIgnoreCase) {
    const std::uint32_t a = pf::win::RegisterWindowMessage("VEK_QEL_MESSAGE");
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(pf::win::RegisterWindowMessage("vek_qel_message"), a);
    const std::uint32_t b = pf::win::RegisterWindowMessage("ANOTHER_MESSAGE");
    EXPECT_NE(b, a);
    EXPECT_GE(b, 0xC000u);
    EXPECT_EQ(pf::win::RegisterWindowMessage(""), 0u);
    // The empty name and a name of 256 characters both give 0, which lies below the 0xC000 floor
    // and so cannot be mistaken for a registered number.
    EXPECT_EQ(pf::win::RegisterWindowMessage(std::string(256, 'x').c_str()), 0u);
}

TEST(WindowMessages, SendingToOwnWindowRunsItsProcedureAtOnce) {
    int calls = 0;
    auto window = pf::win::Window::Create("PF_TEST_OWN", [&](const pf::win::Message& m) -> std::intptr_t {
        ++calls;
        return static_cast<std::intptr_t>(m.wParam) * 2;
    });
    ASSERT_TRUE(window);
    auto found = pf::win::FindWindow("PF_TEST_OWN");
    ASSERT_TRUE(found);
    pf::win::Message m;
    m.message = 0x0400;
    m.wParam = 21;
    std::intptr_t result = 0;
    ASSERT_TRUE(pf::win::SendMessage(*found, m, &result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 1);
    // found is kept past the window's end: sending to it has to return false instead of reaching
    // the procedure, which refers to locals of this test.
    window.reset();
    EXPECT_FALSE(pf::win::SendMessage(*found, m, &result)) << "the window has gone";
    EXPECT_FALSE(pf::win::FindWindow("PF_TEST_OWN"));
}

TEST(WindowMessages, AnotherUserBindingEveryNameFirstTakesNoWindowOfTheUser) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    mivtest::AbstractNameSquatter squatter(mivtest::GuessableWindowNames("PF_TEST_SQUAT"), SOCK_SEQPACKET);
    // All the guessable names must be taken at this point; with one left free, the windows made
    // below might owe their success to that gap.
    ASSERT_EQ(squatter.Held(), pf::win::kMaxWindowsPerClass);
    // Nor can that user make a window of the class where the user's windows are now.
    EXPECT_EQ(mivtest::RunAsOtherUser([] {
                  return pf::win::Window::Create("PF_TEST_SQUAT", [](const pf::win::Message&) { return std::intptr_t{0}; })
                             ? 1
                             : 0;
              }),
              0);
    std::vector<std::unique_ptr<pf::win::Window>> windows;
    for (int n = 0; n < pf::win::kMaxWindowsPerClass; ++n) {
        // n is captured by value, so window n answers n. The result 0 further down therefore tells
        // that the first window made was the one found.
        windows.push_back(pf::win::Window::Create("PF_TEST_SQUAT", [n](const pf::win::Message&) { return std::intptr_t{n}; }));
        ASSERT_TRUE(windows.back()) << n;
    }
    EXPECT_FALSE(pf::win::Window::Create("PF_TEST_SQUAT", [](const pf::win::Message&) { return std::intptr_t{0}; }));
    auto found = pf::win::FindWindow("PF_TEST_SQUAT");
    ASSERT_TRUE(found);
    std::intptr_t result = -1;
    ASSERT_TRUE(pf::win::SendMessage(*found, pf::win::Message{0x0400, 0, 0, {}}, &result));
    EXPECT_EQ(result, 0) << "the first window of the user's own";
}

TEST(WindowMessages, FramesRefuseWhatIsNoMessage) {
    pf::win::Message m;
    m.message = pf::win::kWmSetText;
    m.text = "hello";
    std::uint8_t frame[64];
    const std::size_t n = pf::win::EncodeMessageFrame(m, frame, sizeof frame);
    // 32 bytes of header and 5 of text make 37. That is also why 31 bytes are tried below: one
    // less than the header alone.
    ASSERT_EQ(n, 37u);
    pf::win::Message back;
    ASSERT_TRUE(pf::win::DecodeMessageFrame(frame, n, &back));
    EXPECT_EQ(back.text, "hello");
    EXPECT_FALSE(pf::win::DecodeMessageFrame(frame, n - 1, &back)) << "cut";
    EXPECT_FALSE(pf::win::DecodeMessageFrame(frame, 31, &back)) << "shorter than a header";
    frame[0] ^= 1;
    EXPECT_FALSE(pf::win::DecodeMessageFrame(frame, n, &back)) << "magic";
}

}  // namespace
