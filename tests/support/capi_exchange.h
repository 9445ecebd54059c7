#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A CAPI 2.0 exchange for the tests: it speaks the messages as an ISDN controller and its
// network would, behind the real libcapi20. The library reaches it through our driver module
// (tests/support/capi_module), which the test's sandbox puts into the library's module folder
// (CapiSandbox below); the exchange itself runs on a thread of the test.
//
// The far end follows a script: how it confirms a connection request, whether the called party
// answers, is busy or stays silent, whether data is confirmed, echoed or held back, whether a
// LISTEN is confirmed. The test can also act as the network: hang up, offer a call, send data.
// Every message of both directions is recorded with its bytes.
namespace mivtest {

class CapiExchange {
public:
    enum class Answer { Connect, Busy, Silent };

    struct Options {
        std::vector<unsigned> bChannels{2};  // one entry per controller
        std::string manufacturer = "Mivory CAPI exchange";
        unsigned version[4] = {2, 0, 3, 1};
        std::string serial = "0004711";
        std::uint16_t registerInfo = 0;  // the answer to a registration
    };

    struct Script {
        std::deque<std::uint16_t> connectConfInfo;  // for successive CONNECT_REQs; then 0
        Answer answer = Answer::Connect;
        std::uint16_t busyReason = 0x3491;          // the DISCONNECT_IND reason of Answer::Busy
        std::uint16_t clearReason = 0x3490;         // the reason when the application clears
        bool confirmData = true;                    // false: DATA_B3_CONFs are held back
        bool echoData = false;                      // send every data block back
        bool confirmListen = true;
        bool holdConnectConf = false;               // the CONNECT_CONF waits for ReleaseConnectConf
    };

    struct Message {
        bool fromApplication;
        std::vector<std::uint8_t> bytes;  // the message (its total length)
        std::vector<std::uint8_t> data;   // a DATA_B3 block behind it
        std::uint8_t command() const { return bytes.size() > 4 ? bytes[4] : 0; }
        std::uint8_t subCommand() const { return bytes.size() > 5 ? bytes[5] : 0; }
        std::uint16_t number() const { return bytes.size() > 7 ? static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8) : 0; }
        std::uint16_t word(std::size_t offset) const {
            return bytes.size() >= offset + 2 ? static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8) : 0;
        }
    };

    static constexpr std::uint32_t kPlci = 0x00000101;
    static constexpr std::uint32_t kNcci = 0x00010101;
    static constexpr std::uint32_t kOfferedPlci = 0x00000201;

    // Listens on a socket in the temporary folder and names it in MIV_CAPI_EXCHANGE. Make it
    // before any thread of the test starts.
    CapiExchange();
    explicit CapiExchange(Options options);
    ~CapiExchange();
    CapiExchange(const CapiExchange&) = delete;
    CapiExchange& operator=(const CapiExchange&) = delete;

    bool Ok() const { return m_listen >= 0; }

    void SetScript(Script script);

    // The network's side.
    void HangUp(std::uint16_t reason = 0x3490);
    void OfferCall(const std::string& calledNumber, const std::string& callingNumber);
    void SendData(const std::vector<std::uint8_t>& data);
    // Sends the held-back DATA_B3_CONFs.
    void ConfirmHeldData();
    // Sends the held-back CONNECT_CONF (and what follows it).
    void ReleaseConnectConf();
    // Closes the current application's connection, as a library whose driver went away.
    void DropApplication();
    // Any message to the current application (its application id is filled in).
    void SendRaw(std::vector<std::uint8_t> message);

    std::vector<Message> Messages();
    // One line per recorded message ("<- 02/80 #1" from the application, "-> ..." to it), for
    // the message of a failed expectation.
    std::string Describe();
    std::vector<Message> FromApplication(std::uint8_t command, std::uint8_t subCommand);
    // The bytes of every DATA_B3_REQ, in order.
    std::string ReceivedData();
    int Registrations();
    bool WaitForRegistrations(int count, std::chrono::milliseconds timeout);
    // {maxLogicalConnection, maxBDataBlocks, maxBDataLen} of each registration.
    std::vector<std::vector<unsigned>> RegisterParameters();
    int HeldConfirmations();
    // Waits until pred holds for the recorded messages (it runs under the exchange's lock and
    // must not call the exchange); false when the time ran out.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, std::chrono::milliseconds timeout);
    bool WaitForMessage(std::uint8_t command, std::uint8_t subCommand, std::chrono::milliseconds timeout,
                        std::size_t count = 1);

private:
    struct Connection {
        int fd = -1;
        bool application = false;
        unsigned applId = 0;
    };

    void Run();
    void Serve(Connection& connection);
    void Control(Connection& connection, const std::uint8_t* packet, std::size_t length);
    void Handle(Connection& connection, std::vector<std::uint8_t> packet);
    void SendLocked(std::vector<std::uint8_t> message, const std::vector<std::uint8_t>& data = {});
    void AnswerConnectLocked(std::uint16_t number, std::uint32_t address);
    std::uint16_t NextNumberLocked() { return ++m_number; }

    Options m_options;
    std::string m_path;
    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;

    std::mutex m_lock;
    std::condition_variable m_changed;
    Script m_script;
    std::vector<Connection> m_connections;
    int m_current = -1;  // the fd of the application that registered last
    unsigned m_currentId = 0;
    std::vector<Message> m_messages;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> m_held;  // message number, data handle
    std::uint16_t m_number = 0x4000;
    int m_registrations = 0;
    std::vector<std::vector<unsigned>> m_registerParameters;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> m_heldConnect;  // message number, address
    bool m_b3Active = false;
};

// Runs a CAPI test in a sandbox: the test runs again in a child process with mount and network
// namespaces of its own and a private /dev/shm (libcapi20 keeps its application ids there), its
// HOME a temporary folder without a CAPI configuration. With the exchange module, the library's
// module folder holds our driver module only, so the library reaches a CapiExchange of the
// test; without it, the library finds its own modules and no controller.
struct CapiSandbox {
    bool inChild = false;     // the test body goes on (in the child)
    bool skipped = false;     // the sandbox cannot be made here: why
    std::string why;
};
CapiSandbox EnterCapiSandbox(bool withExchangeModule);

}  // namespace mivtest

// The first statement of a CAPI test body: in the parent it runs the child and ends the test.
#define MIV_CAPI_SANDBOX(withExchangeModule)                                   \
    do {                                                                      \
        const ::mivtest::CapiSandbox sandbox_ = ::mivtest::EnterCapiSandbox(withExchangeModule); \
        if (sandbox_.skipped) GTEST_SKIP() << sandbox_.why;                   \
        if (!sandbox_.inChild) return;                                        \
    } while (0)
