// The packet-driver interface: loading the driver (service manager, or the outside
// driver-loading service over its pipe), the adapter table, and what happens without rights.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PPPoE/PPPoEDriverInterface.h"
#include "PPPoE/PPPoESession.h"
#include "platform/kernel/thread_id.h"
#include "platform/messages/message_queue.h"
#include "platform/pipes/message_pipe.h"
#include "platform/services/service_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_line_counter.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::Mac;

// Builds adapters in a client network namespace, constructs CDriverInterface inside it through
// RunInClient, and judges it by its adapter table, its last result and its log lines. Construction
// does the whole job, from starting the driver to reading the table, so links and aliases must be
// in place before it. The tests of the loading service point the program directory at a folder
// without the driver file, which sends the interface to the pipe that ServicePipe can serve.
// Missing rights are tested in a child process, since a dropped right does not come back. Text
// reads the table's fixed-size fields and stops at the field's end if no terminator comes first.
std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

class PPPoEDriverInterfaceTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests need not ask whether the
    // lab could be built.
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
    }
    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
};

TEST_F(PPPoEDriverInterfaceTest, TableListsTheNamespacesAdaptersWithTheirStates) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.AddDeadLink("cl1"));
    ASSERT_TRUE(lab.SetAlias("cl0", "B\xC3\xBCro-LAN \xE2\x82\xAC"));  // "Büro-LAN €" in UTF-8
    const Mac mac0 = lab.ClientMac("cl0");
    const Mac mac1 = lab.ClientMac("cl1");
    ASSERT_TRUE(lab.RunInClient([&] {
        CDriverInterface driver("QEVPKTDE");
        ASSERT_TRUE(driver.IsDriverOpen()) << std::hex << driver.GetLastResult();
        const AdapterTable* table = driver.GetAdapterTable();
        ASSERT_EQ(table->count, 2u);
        // The alias went in as UTF-8, with two bytes for the u umlaut and three for the euro sign;
        // it comes out with one byte for each, 0xFC and 0x80.
        EXPECT_EQ(Text(table->descriptions[0], 128), "B\xFCro-LAN \x80") << "code page 1252";
        EXPECT_EQ(Text(table->deviceNames[0], 256), "cl0");
        EXPECT_EQ(0, std::memcmp(table->macAddresses[0], mac0.data(), 6));
        EXPECT_EQ(table->mediaConnected[0], 1u);
        // cl1 was given no alias, so its description is made of the link's kind and its name.
        EXPECT_EQ(Text(table->descriptions[1], 128), "veth (cl1)");
        EXPECT_EQ(Text(table->deviceNames[1], 256), "cl1");
        EXPECT_EQ(0, std::memcmp(table->macAddresses[1], mac1.data(), 6));
    }));
}

TEST_F(PPPoEDriverInterfaceTest, AdapterWithoutCarrierIsNotConnected) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    // Taking one end of a veth pair down takes the carrier from the other: cl0 stays in the table
    // but counts as not connected.
    ASSERT_TRUE(lab.Ac().Ip({"link", "set", "ac0", "down"}));
    ASSERT_TRUE(lab.RunInClient([&] {
        CDriverInterface driver("QEVPKTDE");
        ASSERT_TRUE(driver.IsDriverOpen());
        ASSERT_EQ(driver.GetAdapterTable()->count, 1u);
        EXPECT_EQ(driver.GetAdapterTable()->mediaConnected[0], 0u);
    }));
}

TEST_F(PPPoEDriverInterfaceTest, NoMoreThanTenAdaptersAreKept) {
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(lab.AddDeadLink("cl" + std::to_string(i)));
    ASSERT_TRUE(lab.RunInClient([&] {
        CDriverInterface driver("QEVPKTDE");
        ASSERT_TRUE(driver.IsDriverOpen());
        const AdapterTable* table = driver.GetAdapterTable();
        EXPECT_EQ(table->count, 10u);
        // The first ten are kept in the order of their creation; cl10 and cl11 are left out.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(Text(table->deviceNames[i], 256), "cl" + std::to_string(i));

        CPPPoESession session(1);  // its control blocks follow the table
        EXPECT_TRUE(session.IsInitialised());
    }));
}

TEST_F(PPPoEDriverInterfaceTest, ListHoldsOnlyRecordsThatFitWhole) {
    // 127 characters and a terminator fill the 128 places of a description exactly, the longest
    // alias that comes through uncut.
    const std::string alias(127, 'a');
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(lab.AddDeadLink("cl" + std::to_string(i)));
        ASSERT_TRUE(lab.SetAlias("cl" + std::to_string(i), alias));
    }
    ASSERT_TRUE(lab.RunInClient([&] {
        CDriverInterface driver("QEVPKTDE");
        const AdapterTable* table = driver.GetAdapterTable();
        // Each record takes 2 * (128 + 4) bytes; 2556 bytes hold nine of them.
        ASSERT_EQ(table->count, 9u);
        // Nine records take 9 * 264 = 2376 bytes; the tenth would end at 2640, past the 2556 there
        // are, and is left out whole instead of being cut.
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(Text(table->descriptions[i], 128), alias);
            EXPECT_EQ(Text(table->deviceNames[i], 256), "cl" + std::to_string(i));
        }
    }));
}

TEST_F(PPPoEDriverInterfaceTest, WithoutAdaptersTheListIsAskedForFiveTimes) {
    ASSERT_TRUE(lab.RunInClient([&] {
        const std::int64_t before = mivtest::NowMs();
        CDriverInterface driver("QEVPKTDE");
        EXPECT_TRUE(driver.IsDriverOpen());
        EXPECT_EQ(driver.GetAdapterTable()->count, 0u);
        // Four pauses would take 4000 ms and five take 5000, so the bound of 4500 also asks for a
        // pause after the last read. An empty table is no failure: the driver still counts as
        // open.
        EXPECT_GE(mivtest::NowMs() - before, 4500) << "five tries, a second apart";
    }));
}

// The caller may be a window's thread (the wizard's): its messages and its pump hook run
// between the reads, while the five reads keep their place.
TEST_F(PPPoEDriverInterfaceTest, WithoutAdaptersTheCallersMessagesRunBetweenTheReads) {
    ASSERT_TRUE(lab.RunInClient([&] {
        mivtest::LogLineCounter reads("There are 0 adapters");
        const pf::ThreadId self = pf::CurrentThreadId();
        std::set<int> readsAtHook;
        // Each pump notes how many reads have been logged so far. The set drops repeats, so it
        // does not matter how often the hook runs during one pause.
        pf::SetPumpHook(self, [&] { readsAtHook.insert(reads.Count()); });
        int readsAtMessage = -1;
        // Posted to this very thread before the constructor blocks it, the task can run only if
        // the constructor pumps messages; -1 would mean that it never ran.
        ASSERT_TRUE(pf::PostThreadTask(self, [&] { readsAtMessage = reads.Count(); }));
        {
            CDriverInterface driver("QEVPKTDE");
            EXPECT_TRUE(driver.IsDriverOpen());
            EXPECT_EQ(driver.GetAdapterTable()->count, 0u);
        }
        // The hook holds references to locals of this lambda, so it has to go before they do.
        pf::SetPumpHook(self, {});
        EXPECT_EQ(reads.Count(), 5);
        EXPECT_EQ(readsAtMessage, 1) << "the message waited for the end of the reads";
        for (int read = 1; read <= 5; ++read) EXPECT_EQ(readsAtHook.count(read), 1u) << "no pump after read " << read;
    }));
}

TEST_F(PPPoEDriverInterfaceTest, AnExistingOrRunningServiceIsUsed) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.RunInClient([&] {
        mivtest::LogCapture log;
        CDriverInterface first("QEVPKTDE");
        // Built while first is still alive, so it finds the service both created and running, and
        // must open all the same.
        CDriverInterface second("QEVPKTDE");
        const std::string text = log.Stdout();
        EXPECT_TRUE(first.IsDriverOpen());
        EXPECT_TRUE(second.IsDriverOpen());
        EXPECT_NE(text.find("Created driver service QEVPKTDE"), std::string::npos) << text;
        EXPECT_NE(text.find("Driver service QEVPKTDE already exists"), std::string::npos) << text;
        EXPECT_NE(text.find("Service QEVPKTDE already started"), std::string::npos) << text;
        EXPECT_EQ(second.GetAdapterTable()->count, 1u);
    }));
}

// The outside driver-loading service, played by a pipe server of the test.
class ServicePipe {
public:
    // Each reply is sent as one message after the request has come.
    explicit ServicePipe(std::vector<std::vector<std::uint8_t>> replies) : m_replies(std::move(replies)) {
        // Listening starts in the constructor, before the thread, so the pipe is already there
        // when the test builds its interface.
        m_ok = pf::pipes::Server::Listen("\\\\.\\pipe\\OXA Remote Service Manager",
                                         pf::pipes::PeerPolicy::RootOrSelf(), &m_server) == pf::pipes::Status::Ok;
        if (m_ok) m_thread = std::thread([this] { Serve(); });
    }
    ~ServicePipe() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool Ok() const { return m_ok; }
    std::vector<std::vector<std::uint8_t>> Requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void Serve() {
        while (!m_stop) {
            pf::pipes::Connection c;
            // The short timeout lets the loop look at m_stop about every 100 ms; without it the
            // destructor's join could wait for a client that never comes.
            if (m_server.Accept(100, &c) != pf::pipes::Status::Ok) continue;
            std::vector<std::uint8_t> request(2000);
            std::size_t size = 0;
            if (c.Read(request.data(), request.size(), &size, 5000) != pf::pipes::Status::Ok) continue;
            request.resize(size);
            {
                // Recorded before any reply goes out, so a client that has its answer can rely on
                // its request being in the list.
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(request);
            }
            // With no replies the connection closes right after the request, which is how the
            // "hangs up" case comes about.
            for (const auto& reply : m_replies) c.Write(reply.data(), reply.size(), 5000);
        }
    }
    std::vector<std::vector<std::uint8_t>> m_replies;
    pf::pipes::Server m_server;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::thread m_thread;
};

// Packs 32-bit words in the machine's own byte order: Words({0, 0x20}) gives 8 bytes, the second
// word starting at byte 4.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t w : words) {
        std::memcpy(bytes.data() + at, &w, 4);
        at += 4;
    }
    return bytes;
}

TEST_F(PPPoEDriverInterfaceTest, MissingDriverFileWithoutTheLoadingServiceFails) {
    ASSERT_TRUE(lab.RunInClient([&] {
        // No driver file can be found here and no ServicePipe is listening, so both ways of
        // loading fail, each with its own log line.
        pf::SetProgramDirectoryForTest("/nonexistent-mivt-folder");
        mivtest::LogCapture log;
        CDriverInterface driver("QEVPKTDE");
        const std::string text = log.Stdout();
        pf::SetProgramDirectoryForTest("");
        EXPECT_FALSE(driver.IsDriverOpen());
        EXPECT_EQ(driver.GetLastResult(), OXAResult_PPPoEUnableToOpenDriver);
        EXPECT_NE(text.find("Unable to create QEVPKTDE driver service because the driver file "
                            "/nonexistent-mivt-folder/qevpktde doesn't exist"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Connection to the MP service failed - service pipe not available"), std::string::npos)
            << text;
    }));
}

TEST_F(PPPoEDriverInterfaceTest, LoadingServiceRepliesAreReadByTheirRules) {
    // The replies show the rules. A message of 2 bytes is reported and passed over, and so is a
    // first word of 0 with nothing after it. One that starts with 7 does not end the exchange
    // either. A first word of 0 followed by a second ends it, and the second is the return code: 0
    // opens the driver, 0x20 refuses.
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> replies;
        bool opened;
        std::vector<const char*> lines;
    } cases[] = {
        {"plain success", {Words({0, 0})}, true, {"Connected to the MP service", "MP service request completed"}},
        {"chatter first",
         {{0x01, 0x02}, Words({7, 1, 2}), Words({0}), Words({0, 0})},
         true,
         {"Invalid service response - 2 bytes", "Invalid return code packet - 4 bytes", "Return code = 0x00000000"}},
        {"refused", {Words({0, 0x20})}, false, {"Return code = 0x00000020"}},
        {"hangs up", {}, false, {"MP service request failed"}},
    };
    for (const Case& c : cases) {
        ServicePipe pipe(c.replies);
        ASSERT_TRUE(pipe.Ok());
        ASSERT_TRUE(lab.RunInClient([&] {
            pf::SetProgramDirectoryForTest("/nonexistent-mivt-folder");
            mivtest::LogCapture log;
            {
                // The inner block destroys the interface before the log is read and the directory
                // put back, so its stop request has gone out by the time the requests are counted.
                CDriverInterface driver("QEVPKTDE");
                EXPECT_EQ(driver.IsDriverOpen(), c.opened) << c.name;
                if (!c.opened) {
                    EXPECT_EQ(driver.GetLastResult(), OXAResult_PPPoEUnableToOpenDriver) << c.name;
                }
            }
            const std::string text = log.Stdout();
            pf::SetProgramDirectoryForTest("");
            for (const char* line : c.lines) {
                EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
            }
        }));
        const auto requests = pipe.Requests();
        ASSERT_GE(requests.size(), 1u) << c.name;
        const std::vector<std::uint8_t>& start = requests[0];
        // The request is a 4-byte command and two fields of 256 bytes: the service name at 4 and
        // the driver's path at 260, which ends at 516.
        ASSERT_EQ(start.size(), 516u) << c.name;
        std::uint32_t command;
        std::memcpy(&command, start.data(), 4);
        EXPECT_EQ(command, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(start.data() + 4)), "QEVPKTDE");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(start.data() + 260)), "/nonexistent-mivt-folder/qevpktde");
        if (c.opened) {
            // The interface that loaded the driver stops it: through the pipe, as the service
            // manager has no such service.
            ASSERT_EQ(requests.size(), 2u) << c.name;
            std::memcpy(&command, requests[1].data(), 4);
            EXPECT_EQ(command, 3u) << c.name;
        }
    }
}

// Run in a child whose rights lack CAP_NET_RAW.
TEST(PPPoEDriverChild, DISABLED_OpenWithoutRawRights) {
    // The DISABLED_ prefix keeps this out of ordinary runs; the test below starts it by name in a
    // child process and reads the line it prints.
    CDriverInterface driver("QEVPKTDE");
    CPPPoESession session(1);
    std::printf("\nCHILD open=%d result=%08x session=%d/%08x\n", driver.IsDriverOpen() ? 1 : 0,
                driver.GetLastResult(), session.IsInitialised() ? 1 : 0, session.GetLastResult());
    // Flushed at once, because output to a pipe is buffered and the parent is waiting for this
    // line.
    std::fflush(stdout);
}

TEST_F(PPPoEDriverInterfaceTest, WithoutRawSocketRightsTheDriverDoesNotOpen) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    pid_t child = 0;
    int out = -1, in = -1;
    ASSERT_TRUE(lab.RunInClient([&] {
        // This thread, and what it starts, can never have the right again.
        ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0), 0);
        // Spawned from the same thread, because the bounding set belongs to a thread and passes to
        // the processes it starts; the child also inherits the client's namespace this way.
        child = mivtest::SpawnTestChild("PPPoEDriverChild.DISABLED_OpenWithoutRawRights", {}, &out, &in);
    }));
    ASSERT_GT(child, 0);
    std::string seen;
    // The session reports the same result as the driver, since it cannot initialise without it.
    EXPECT_TRUE(mivtest::WaitForOutput(out, "CHILD open=0 result=84200213 session=0/84200213", 30000, &seen)) << seen;
    close(in);
    in = -1;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended normally: " << status;
    // Closed only after the child has ended: it still prints its test summary after the CHILD
    // line, and writing to a pipe without a reader would kill it.
    close(out);
}

}  // namespace
