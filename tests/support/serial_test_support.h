#pragma once
// Fixtures of the serial, modem and telephony tests: a pseudo-terminal pair whose far end the
// test holds, a scripted Hayes modem on that far end, and iaxmodem (a real AT interpreter)
// started on a pty of its own inside a network namespace of the test.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mivtest {

class NetNamespace;

// Open descriptors and threads of this process, to show that nothing is left behind.
int OpenDescriptorCount();
int ThreadCount();
// True while this process has a descriptor open on the file.
bool DescriptorOpenOn(const std::string& path);
// Waits until the thread count is at most `count` (threads end a moment after they are joined
// or let go of); the count reached.
int WaitForThreadCount(int count, std::chrono::milliseconds timeout);

// A pseudo-terminal: the test holds the master, the code under test opens SlavePath().
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0; }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slave; }

    // The line settings the slave's opener made, as the master sees them.
    std::uint32_t Speed() const;
    bool HardwareFlow() const;

    bool Write(const std::string& bytes);
    bool Write(const void* data, std::size_t size);
    // What arrives within the time; with `until`, returns as soon as the text holds it.
    std::string Read(std::chrono::milliseconds timeout, const std::string& until = "");
    void CloseMaster();

    // The simulated modem lines of the slave.
    bool SetCarrier(bool on);
    int Dtr() const;

private:
    int m_master = -1;
    std::string m_slave;
};

// A Hayes modem played on the master side of a pty: echo, verbose results ("\r\n<text>\r\n"),
// a script of replies per command, dial outcomes, the escape sequence, the DTR line and the
// carrier. Everything it received is kept for the test.
class FakeHayesModem {
public:
    struct DialOutcome {
        std::vector<std::string> lines;  // sent after delayMs, one result line each
        int delayMs = 20;
        bool connect = false;            // the call comes up: carrier on, data mode
    };
    struct Script {
        bool echo = true;
        // Replies by command (upper case, without "AT" and the CR): their lines, then "OK".
        // A command not listed answers "OK"; one listed with the single line "ERROR" answers
        // only "ERROR".
        std::map<std::string, std::vector<std::string>> replies;
        DialOutcome dial;
        // Commands whose reply waits for a key: the prompt line, then the reply once a byte
        // comes.
        std::map<std::string, std::string> keyPrompts;
        // A key (a CR) gets the prompt again instead of the reply: a listing without end. Any
        // other byte starts a new command line.
        bool keyPromptRepeats = false;
        // The line speeds (as the opener set them) the modem answers at; at any other it hears
        // only noise: no echo, no reply (the command lines are still recorded). Empty: all.
        std::vector<std::uint32_t> answerSpeeds;
        // Commands whose reply trickles: this many characters 300 ms apart before "OK".
        std::map<std::string, int> trickle;
        // The first `silentCommands` commands get no answer at all, nor do those listed here.
        int silentCommands = 0;
        std::vector<std::string> ignore;
        // A DTR drop while off hook hangs up (unless the modem ignores DTR); this is the reply
        // ("": none).
        bool hangUpOnDtr = true;
        std::string replyOnDtrDrop = "OK";
        // In data mode: "+++" at the end of what came goes back to command mode (off for a
        // line that carries binary data such as PPP), and each block received also goes to the
        // sink (on the modem's thread), for a test that bridges the call to a peer.
        bool escapeInDataMode = true;
        std::function<void(const std::string& bytes)> dataSink;
    };

    FakeHayesModem(PtyPair& pty, Script script);
    ~FakeHayesModem();
    FakeHayesModem(const FakeHayesModem&) = delete;
    FakeHayesModem& operator=(const FakeHayesModem&) = delete;

    // Command lines received (upper case, as sent, without the CR).
    std::vector<std::string> Commands();
    std::string Received();      // every byte, commands and data
    std::string DataReceived();  // bytes received in data mode
    bool WaitForCommand(const std::string& command, std::chrono::milliseconds timeout);
    // Waits until `count` command lines came; the lines.
    std::vector<std::string> WaitForCommands(std::size_t count, std::chrono::milliseconds timeout);
    bool WaitForData(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the bytes received (commands and data) hold the text.
    bool WaitForReceived(const std::string& text, std::chrono::milliseconds timeout);
    // Keys pressed at a key prompt.
    int KeyPresses() const { return m_keyPresses.load(); }
    // DTR drops while off hook: hang-ups by DTR.
    int DtrDrops() const { return m_dtrDrops.load(); }
    bool InDataMode() const { return m_dataMode.load(); }
    // The far end hangs up: carrier off, "NO CARRIER" to the line.
    void DropCarrier();
    void SendData(const std::string& bytes);

private:
    void Run();
    void HandleLine(const std::string& line);
    void Reply(const std::string& text);
    void Result(const std::string& text) { Reply("\r\n" + text + "\r\n"); }

    PtyPair& m_pty;
    Script m_script;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dataMode{false};
    std::atomic<bool> m_offHook{false};
    std::atomic<int> m_dtrDrops{0};
    std::atomic<bool> m_dtrDropPending{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_commands;
    std::string m_received;
    std::string m_data;
    std::string m_line;
    std::string m_waitingKeyReply;  // the reply to send once a key comes
    std::string m_waitingPrompt;
    std::atomic<int> m_keyPresses{0};
    bool Heard() const;  // the line is at a speed the modem answers at
    int m_silentLeft = 0;
    std::thread m_thread;
};

// iaxmodem on a pty of its own, its device link in a private folder, in a network namespace
// the fixture makes (it listens on UDP; no packet leaves the namespace). Ok() false with the
// reason in Error() when it cannot run here.
class IaxModem {
public:
    IaxModem();
    ~IaxModem();
    IaxModem(const IaxModem&) = delete;
    IaxModem& operator=(const IaxModem&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::string& Device() const { return m_device; }
    std::string Output();

private:
    bool m_ok = false;
    std::string m_error;
    std::string m_folder;
    std::string m_device;
    std::unique_ptr<NetNamespace> m_namespace;
    pid_t m_pid = 0;
    int m_stdout = -1;
    std::string m_output;
};

}  // namespace mivtest
