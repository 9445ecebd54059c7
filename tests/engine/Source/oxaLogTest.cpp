/*
 * Tests the two-step logger: ShouldLog receives the place, kind and result and decides, then
 * LogMessage formats and writes the line. The steps share the log lock, so many tests end by
 * checking that it is free, whether a line was written, suppressed or refused. Output is compared
 * byte for byte on stdout and in the texts sent to the debugger. DebugKey sets the key state that
 * opens the verbose kinds, and LogCapture collects both outputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "oxaLog.h"
#include "oxaThreadCommon.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::DebugKey;
using mivtest::LogCapture;

// Builds the expected line: the base name right-aligned in 16 columns and the line number in 4, so
// "oxaConduit" gets six leading spaces. For names of up to 16 characters and numbers of up to 4
// digits the head is 25 characters long.
std::string Line(const char* base, int line, const std::string& rest) {
    char head[64];
    std::snprintf(head, sizeof head, "%16s (%4d): ", base, line);
    return head + rest + "\n";
}

bool LockIsFree() {
    std::atomic<bool> free{false};
    // The attempt is made on another thread, since a lock that admits its owner again would look
    // free to a caller still holding it.
    std::thread t([&] {
        if (OxaLogLock().TryLock()) {
            free = true;
            OxaLogLock().Unlock();
        }
    });
    t.join();
    return free;
}

struct KindCase {
    std::uint32_t kind;
    OXAResult result;
    std::string expected;  // after the place
};

TEST(Log, LinesAreByteExactForEveryKind) {
    // The table contains verbose kinds, which write nothing without the key.
    DebugKey key(true);
    // Some kinds add a prefix, and DiagResult adds the result only when it is not 0. Kind 25 has
    // no special form and comes out as plain text.
    const KindCase cases[] = {
        {OXADiagKind_Whisper, 0, "text"},
        {OXADiagKind_Trace, 0, "text"},
        {OXADiagKind_Warning, 0, "text"},
        {OXADiagKind_Critical, 0, "text"},
        {OXADiagKind_Assertion, 0, "ASSERTION FAILED: text"},
        {OXADiagKind_NoEntry, 0, "Crossed No-Entry zone: text"},
        {OXADiagKind_DiagData, 0, "text"},
        {OXADiagKind_DiagResult, 0, "text"},
        {OXADiagKind_DiagResult, 0x90000006, "text = 0x90000006"},
        {OXADiagKind_PPPClient, 0, "PPP Client => text"},
        {OXADiagKind_PPPServer, 0, "PPP Server => text"},
        {OXADiagKind_DAREBox, 0, "text"},
        {OXADiagKind_OXATestApp, 0, "text"},
        {25, 0, "text"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        ASSERT_TRUE(ShouldLog("/some/where/oxaConduit.cpp", 123, c.kind, c.result, nullptr));
        LogMessage("%s", "text");
        const std::string expected = Line("oxaConduit", 123, c.expected);
        EXPECT_EQ(capture.Stdout(), expected) << "kind " << c.kind;
        ASSERT_EQ(capture.DebugTexts().size(), 1u);
        EXPECT_EQ(capture.DebugTexts()[0], expected);
        EXPECT_TRUE(LockIsFree());
    }
}

TEST(Log, BaseNames) {
    // Both kinds of slash end a directory, even mixed in one path. The .cpp ending goes in either
    // case, and twice if it is doubled, while .h stays.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/oxaConduit.cpp", "oxaConduit"},
        {"C:\\src\\oxaCore.cpp", "oxaCore"},
        {"mixed\\dir/oxaBox.cpp", "oxaBox"},
        {"oxaQueue.cpp", "oxaQueue"},
        {"UPPER.CPP", "UPPER"},
        {"oxaList.h", "oxaList.h"},
        {"a.cpp.cpp", "a"},
    };
    for (const auto& [path, base] : cases) {
        LogCapture capture;
        ASSERT_TRUE(ShouldLog(path, 7, OXADiagKind_Trace, 0, nullptr));
        LogMessage("x");
        EXPECT_EQ(capture.Stdout(), Line(base, 7, "x")) << path;
    }
    // At most 259 characters of a long base name.
    LogCapture capture;
    // The expected line is put together by hand below, because the 64-byte head in Line would cut
    // a name this long.
    const std::string longName(300, 'n');
    ASSERT_TRUE(ShouldLog(longName.c_str(), 1, OXADiagKind_Trace, 0, nullptr));
    LogMessage("x");
    EXPECT_EQ(capture.Stdout(), std::string(259, 'n') + " (   1): x\n");
}

TEST(Log, MessagesAreCutAt511AndLongLinesSkipTheDebugger) {
    LogCapture capture;
    const std::string longText(600, 'm');
    ASSERT_TRUE(ShouldLog("f.cpp", 1, OXADiagKind_Trace, 0, nullptr));
    LogMessage("%s", longText.c_str());
    // The message is cut to 511 characters, but the line is longer: 25 + 511 + 1 = 537. Stdout
    // gets it whole and the debugger gets nothing.
    EXPECT_EQ(capture.Stdout(), Line("f", 1, std::string(511, 'm')));
    EXPECT_TRUE(capture.DebugTexts().empty());

    // A line of exactly 511 characters still reaches the debugger.
    LogCapture fits;
    // 25 for the head and 1 for the newline leave 485 characters of text, making a line of exactly
    // 511.
    const std::string text(511 - 25 - 1, 'k');
    ASSERT_TRUE(ShouldLog("f.cpp", 1, OXADiagKind_Trace, 0, nullptr));
    LogMessage("%s", text.c_str());
    ASSERT_EQ(fits.DebugTexts().size(), 1u);
    EXPECT_EQ(fits.DebugTexts()[0].size(), 511u);
}

TEST(Log, CapsLockGatesTheVerboseKinds) {
    for (std::uint32_t kind : {0u, 7u, 9u, 10u, 11u, 15u, 19u}) {
        DebugKey key(false);
        LogCapture capture;
        // Counts evaluations of the macro's argument. With the gate shut it must stay 0, so a
        // suppressed log call costs no argument work and has no side effects.
        int evaluated = 0;
        OXA_LOG_KIND(kind, 0, "%d", ++evaluated);
        EXPECT_EQ(evaluated, 0) << kind;
        EXPECT_EQ(capture.Stdout(), "") << kind;
        EXPECT_TRUE(LockIsFree());
    }
    // These kinds are written even with the key off.
    for (std::uint32_t kind : {1u, 2u, 3u, 4u, 5u, 8u, 20u}) {
        DebugKey key(false);
        LogCapture capture;
        OXA_LOG_KIND(kind, 0, "on");
        EXPECT_NE(capture.Stdout(), "") << kind;
    }
    DebugKey key(true);
    LogCapture capture;
    OXA_WHISPER("now %s", "written");
    EXPECT_NE(capture.Stdout().find("now written\n"), std::string::npos);
}

TEST(Log, LogKindIsWrittenNowhere) {
    LogCapture capture;
    // The gate lets this kind through, so LogMessage still has to run and leave the lock free,
    // even though it writes to neither output.
    ASSERT_TRUE(ShouldLog("f.cpp", 1, OXADiagKind_Log, 0, nullptr));
    LogMessage("hidden");
    EXPECT_EQ(capture.Stdout(), "");
    EXPECT_TRUE(capture.DebugTexts().empty());
    EXPECT_TRUE(LockIsFree());
}

TEST(Log, GlobalSwitchTurnsEverythingOff) {
    LogCapture capture;
    OxaSetLogEnabled(0);
    EXPECT_FALSE(ShouldLog("f.cpp", 1, OXADiagKind_Critical, 0, nullptr));
    // The switch applies to the whole process, so it is turned on again before the checks; later
    // tests would otherwise log nothing.
    OxaSetLogEnabled(1);
    EXPECT_EQ(capture.Stdout(), "");
    EXPECT_TRUE(LockIsFree());
}

TEST(Log, OutsideTextIsNeverAFormat) {
    LogCapture capture;
    OXA_TRACE("%s", "%n%n%s%x");
    EXPECT_NE(capture.Stdout().find("%n%n%s%x"), std::string::npos);
}

TEST(Log, WriterWithoutGateWritesNothing) {
    LogCapture capture;
    // Without a preceding ShouldLog there is no place or kind to write, and the call must also
    // leave the lock alone.
    LogMessage("stray");
    EXPECT_EQ(capture.Stdout(), "");
    EXPECT_TRUE(LockIsFree());
}

TEST(Log, LinesOfManyThreadsStayWhole) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) OXA_TRACE("thread %d line %d", t, i);
        });
    for (auto& t : threads) t.join();
    const std::string out = capture.Stdout();
    int lines = 0;
    for (std::size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
    // 4 threads of 200 lines give 800 newlines.
    EXPECT_EQ(lines, 800);
}

TEST(Log, FullPipeDropsLinesInsteadOfBlocking) {
    // A pipe that nobody reads: the writer must go on.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text still buffered for the real stdout has to go out first, or it would end up in the pipe.
    fflush(stdout);
    const int saved = dup(1);
    dup2(fds[1], 1);
    const std::string text(400, 'p');
    // 2000 lines of over 400 characters come to more than 800,000 bytes, well beyond the 65,536 a
    // Linux pipe holds by default.
    for (int i = 0; i < 2000; ++i) OXA_TRACE("%s", text.c_str());
    // Stdout is restored before the read end closes, since writing to a pipe without a reader
    // raises SIGPIPE.
    dup2(saved, 1);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    // Getting here is the result: a blocking writer would hang in the loop.
    SUCCEED();
}

}  // namespace
