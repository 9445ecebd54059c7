#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conninfo/Zur/Source/Core/Win32/zurStackDumpWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's tracer has been seen to crash at exit (signal 11) in a process that read its
// own modules' debug information through libdw; the test itself had passed. Such a process skips
// the leak check at exit; every other test process of this program keeps it.
namespace {
std::atomic<bool> g_readDebugInformation{false};
}
extern "C" int __lsan_is_turned_off() { return g_readDebugInformation.load() ? 1 : 0; }
#endif

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;
void Capture(std::uint32_t, const char* line) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.emplace_back(line);
}

// Diagnostics on at a debug level, lines captured; back to off and level 1 afterwards.
struct Dump {
    explicit Dump(int level, bool symbols = true) {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_lines.clear();
        }
        ZURDiagSetSinkForTest(&Capture);
        ZURDiagSetRealTime(1);
        ZURDiagSetLevel(level);
        ZURStackDumpUseSymbolsForTest(symbols);
#if defined(__SANITIZE_ADDRESS__)
        if (symbols && level >= 10) g_readDebugInformation = true;
#endif
    }
    ~Dump() {
        ZURDiagSetRealTime(0);
        ZURDiagSetSinkForTest(nullptr);
        ZURDiagSetLevel(1);
        ZURStackDumpUseSymbolsForTest(true);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_lines;
    }
};

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

__attribute__((noinline)) ZURResult ReportFailureFromHere() {
    const ZURResult r = ImpZURResultCode(0, ZURResult_GeneralError, "ZURResult_GeneralError", nullptr, __FILE__, __LINE__);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return r;
}

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(ZurStackDump, Level10DumpsTheStackOfAReportedFailure) {
    Dump dump(10);
    EXPECT_EQ(ReportFailureFromHere(), ZURResult_GeneralError);
    const auto lines = dump.Lines();
    const std::string begin = "*** Begin Stack Dump [" + std::to_string(ThreadId()) + "] ***";
    const std::string end = "*** End Stack Dump [" + std::to_string(ThreadId()) + "] ***";
    std::size_t b = lines.size(), e = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Contains(lines[i], begin)) b = i;
        if (Contains(lines[i], end)) e = i;
    }
    ASSERT_LT(b, lines.size()) << "no begin line";
    ASSERT_LT(e, lines.size()) << "no end line";
    ASSERT_LT(b + 1, e) << "no frame between them";
    EXPECT_TRUE(Contains(lines[0], "ZURError: [ZURResult_GeneralError - 0x90000000]"));
    EXPECT_TRUE(Contains(lines[b], "Stack Dump (   0): _DiagStackWalk"));
    // One frame names the function that reported, with its source file and a line.
    bool named = false;
    for (std::size_t i = b + 1; i < e; ++i) {
        EXPECT_TRUE(Contains(lines[i], ": DiagOutputStackTrace : [" + std::to_string(ThreadId()) + "]  ")) << lines[i];
        if (Contains(lines[i], "ReportFailureFromHere") && Contains(lines[i], "stack_dump_test.cpp (")) named = true;
    }
    EXPECT_TRUE(named);
}

TEST(ZurStackDump, BelowLevel10NoDump) {
    Dump dump(9);
    ReportFailureFromHere();
    const auto lines = dump.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "ZURError: [ZURResult_GeneralError - 0x90000000]"));
}

TEST(ZurStackDump, SuccessIsNotDumped) {
    Dump dump(10);
    ImpZURResultCode(0, ZURResult_NoError, "ZURResult_NoError", nullptr, __FILE__, __LINE__);
    ASSERT_EQ(dump.Lines().size(), 1u);
    EXPECT_TRUE(Contains(dump.Lines()[0], "ZURInfo: [ZURResult_NoError - 0x00000000]"));
}

std::vector<ZURStackFrameInfo> g_frames;
void Collect(ZURStackFrameInfo* info) { g_frames.push_back(*info); }

// Without the debug-information library the frame pointers are followed; a summary entry with
// the count ends the walk.
TEST(ZurStackDump, FramePointerWalkEndsWithItsCount) {
    Dump dump(10, false);
    g_frames.clear();
    int context = 0;
    ZURStackDump(0, &Collect, &context);
    ASSERT_GE(g_frames.size(), 2u);
    const ZURStackFrameInfo& summary = g_frames.back();
    EXPECT_EQ(static_cast<unsigned char>(summary.fileName[0]), 0xFFu);
    EXPECT_EQ(std::string(summary.text), std::to_string(g_frames.size() - 1));
    for (std::size_t i = 0; i + 1 < g_frames.size(); ++i) {
        EXPECT_EQ(g_frames[i].context, &context);
        EXPECT_EQ(g_frames[i].line, -1);
    }
    // The first frame lies in a module this process loaded, in one of its segments.
    EXPECT_STRNE(g_frames[0].fileName, "unknown");
    EXPECT_TRUE(Contains(g_frames[0].text, ":")) << g_frames[0].text;
    // The summary does not become a line.
    DiagOutputStackTrace(&g_frames.back());
    EXPECT_TRUE(dump.Lines().empty());
}

TEST(ZurStackDump, AnotherThreadCannotBeWalked) {
    g_frames.clear();
    int context = 0;
    std::uint32_t other = 0;
    std::thread t([&] { other = static_cast<std::uint32_t>(syscall(SYS_gettid)); });
    t.join();
    ZURStackDump(other, &Collect, &context);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_STREQ(g_frames[0].text, "Call stack info(thread=0x%X) failed.");
}

TEST(ZurStackDump, FrameWithoutFileIsUnknown) {
    Dump dump(10);
    ZURStackFrameInfo info {};
    int context = 0;
    info.context = &context;
    info.line = 12;
    std::snprintf(info.text, sizeof info.text, "0001:00000010, 0x00001234");
    DiagOutputStackTrace(&info);
    info.context = nullptr;  // no context: ignored
    DiagOutputStackTrace(&info);
    const auto lines = dump.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "<unknown> (  -1): DiagOutputStackTrace : [")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "]  0001:00000010, 0x00001234 \n")) << lines[0];
}

}  // namespace
