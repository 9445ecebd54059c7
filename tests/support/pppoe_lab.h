#pragma once
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

// Fixtures of the PPPoE tests: a guard against raw frames on the machine's own network, private
// folders for named objects and services, network namespaces joined by veth pairs, the real
// pppoe-server, and a scriptable fake concentrator for what a real one never sends.
namespace mivtest {

// From now on raw ports are refused in the machine's own network namespace (see
// platform/packet/netns_guard.h). Every PPPoE test program arms it before it runs a test.
void ArmPacketGuard();

// A private folder for this test's named objects, services and service pipes, set in the
// environment (OXA_NAMED_DIR, OXA_SERVICES_DIR, MIV_PIPE_DIR) for the object's life. Make it
// before any thread starts.
class PrivateRuntime {
public:
    PrivateRuntime();
    ~PrivateRuntime();
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;
    const std::string& Folder() const { return m_folders.Root(); }
    std::string PipeFolder() const { return m_folders.Path("pipes"); }

private:
    struct Guard {
        Guard() { ArmPacketGuard(); }
    } m_guard;  // armed before the folders are made
    TempFolders m_folders;
};

// The process that serves the calling user's service of that name in the calling thread's
// network namespace (the other end of its control endpoint); 0 when none runs.
pid_t ServiceProcess(const char* name);

using Mac = std::array<std::uint8_t, 6>;
std::string MacText(const Mac& mac);

// A client namespace and a concentrator namespace. Links are veth pairs between them; a dead
// link leads into a third namespace where nothing answers.
class PppoeLab {
public:
    PppoeLab();
    ~PppoeLab();
    PppoeLab(const PppoeLab&) = delete;
    PppoeLab& operator=(const PppoeLab&) = delete;

    // Empty when the lab is usable, else why not (for GTEST_SKIP or a failure).
    std::string Problem() const { return m_problem; }

    bool AddLink(const std::string& clientSide, const std::string& acSide);
    bool AddDeadLink(const std::string& clientSide);
    bool SetAlias(const std::string& clientSide, const std::string& alias);
    Mac ClientMac(const std::string& device) const;
    Mac AcMac(const std::string& device) const;

    NetNamespace& Client() { return *m_client; }
    NetNamespace& Ac() { return *m_ac; }

    // Runs fn on a thread inside the client namespace and waits for it. The packet driver's
    // helper that the code starts runs in that namespace too.
    bool RunInClient(const std::function<void()>& fn);

    // Starts the real pppoe-server on an interface of the concentrator's namespace.
    pid_t StartPppoeServer(const std::string& acSide, const std::string& acName,
                           const std::string& service, std::string* error);
    void StopPppoeServer(pid_t pid);

private:
    std::string m_problem;
    std::unique_ptr<NetNamespace> m_client;
    std::unique_ptr<NetNamespace> m_ac;
    std::unique_ptr<NetNamespace> m_void;
    std::string m_optionsFile;
    std::vector<pid_t> m_servers;
};

struct Tag {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
};
Tag TextTag(std::uint16_t type, const std::string& text);

// What a scripted frame is made from.
struct FrameContext {
    Mac client;
    Mac ac;
    std::vector<std::uint8_t> hostUniq;  // the client's, from its last PADI or PADR
};
using FrameMaker = std::function<std::vector<std::uint8_t>(const FrameContext&)>;

// What the fake concentrator answers. Its answers are built from these tags as they stand, so a
// test can leave out or falsify any of them.
struct FakeAcScript {
    bool answerPadi = true;
    bool answerPadr = true;
    bool echoHostUniq = true;     // copy the client's Host-Uniq into PADO and PADS
    std::vector<Tag> padoTags;    // after the echoed Host-Uniq
    std::vector<Tag> padsTags;
    std::uint16_t sessionId = 0x1234;
    // Frames sent, in order, just before the regular PADO or PADS.
    std::vector<FrameMaker> beforePado;
    std::vector<FrameMaker> beforePads;
    bool echoSessionFrames = false;  // send each session frame straight back
    bool recordSessionFrames = true;  // off: session frames are only counted (and echoed), without any allocation
};

// One frame that reached the fake concentrator.
struct SeenFrame {
    std::vector<std::uint8_t> bytes;
    std::int64_t atMs;  // monotonic milliseconds
    std::uint16_t EtherType() const { return bytes.size() >= 14 ? static_cast<std::uint16_t>(bytes[12] << 8 | bytes[13]) : 0; }
    std::uint8_t Code() const { return bytes.size() >= 16 ? bytes[15] : 0xFF; }
};

// A PPPoE concentrator of our own on a raw port in a namespace.
class FakeAc {
public:
    FakeAc(NetNamespace& ns, const std::string& device, FakeAcScript script);
    ~FakeAc();
    FakeAc(const FakeAc&) = delete;
    FakeAc& operator=(const FakeAc&) = delete;

    bool Ok() const { return m_fd >= 0; }
    Mac GetMac() const { return m_mac; }
    void SetScript(const FakeAcScript& script);

    std::vector<SeenFrame> Frames();
    int Count(std::uint16_t etherType, std::uint8_t code);
    // Waits until `count` frames of that type and code have come.
    bool WaitFor(std::uint16_t etherType, std::uint8_t code, int count, int timeoutMs);
    // Session frames that came while they were not recorded, and a wait for their number.
    std::uint64_t UnrecordedSessionFrames();
    bool WaitForUnrecordedSessionFrames(std::uint64_t count, int timeoutMs);

    // The client the concentrator talks to (from the last PADI or PADR).
    Mac ClientMac();
    void SendPADT();
    void SendSessionFrame(const std::vector<std::uint8_t>& payload, std::uint16_t sessionId,
                          const Mac* source = nullptr);
    void SendRaw(const std::vector<std::uint8_t>& frame);

private:
    void Run();
    void Answer(const std::uint8_t* frame, std::size_t length);

    int m_fd = -1;
    int m_stopFd = -1;
    int m_ifindex = 0;
    Mac m_mac{};
    std::mutex m_lock;
    std::condition_variable m_changed;
    FakeAcScript m_script;
    std::vector<SeenFrame> m_frames;
    Mac m_client{};
    std::vector<std::uint8_t> m_clientHostUniq;
    std::vector<std::uint8_t> m_echo;
    std::uint64_t m_unrecorded = 0;
    std::uint64_t m_unrecordedWanted = 0;  // a waiter is woken when this many came
    std::thread m_thread;
};

// Builds an Ethernet+PPPoE frame.
std::vector<std::uint8_t> BuildPppoeFrame(const Mac& destination, const Mac& source, std::uint16_t etherType,
                                          std::uint8_t code, std::uint16_t sessionId,
                                          const std::vector<Tag>& tags);

std::int64_t NowMs();

// Runs one disabled test of this test program again in a child process, started from the
// calling thread (so in that thread's network namespace) with the environment plus `env`
// ("NAME=value"). Its standard output is the pipe *out; closing *in tells it to end.
pid_t SpawnTestChild(const std::string& test, const std::vector<std::string>& env, int* out, int* in);
// Ends a child (SIGKILL when kill is set, else by closing its input) and reaps it.
void EndTestChild(pid_t pid, int* out, int* in, bool kill);
// For the child: blocks until its input is closed.
void WaitForParentToClose();

}  // namespace mivtest
