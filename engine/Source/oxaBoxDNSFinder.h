#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "oxaBox.h"
#include "oxaTypes.h"

class OXAConduit;
class OXACore;
class OXAThread;

// Resolves a service host name with a DNS query of its own (one A question over UDP port 53) to
// one or two DNS servers, and optionally a second name, the TFEP host, by asking the host found
// first. Its Open does the whole look-up through inner conduits with a socket box; the address
// found is then read from its properties.
class OXABoxDNSFinder : public OXABox {
public:
    static constexpr std::uint32_t kQueryBufferSize = 512;
    static constexpr std::uint32_t kAnswerBufferSize = 512;
    static constexpr std::uint32_t kTries = 5;
    static constexpr std::uint32_t kWaitPerTryMs = 5000;
    static constexpr std::uint32_t kMaxNameLength = 255;

    // One query as it goes on the wire.
    struct Query {
        std::uint8_t bytes[kQueryBufferSize] = {};
        std::uint32_t length = 0;
        std::uint16_t id = 0;  // as stored: bytes[0] is its low byte
    };

    // What an answer says about a query.
    enum class Answer {
        Ignored,    // not an answer to the query, malformed, or without an address
        Address,    // an A record of the name asked (or of a name it is an alias of)
        NameError,    // the server says the name asked does not exist, or has no address
        ServerError,  // the server says it cannot answer (refused, failed, not implemented)
    };

    explicit OXABoxDNSFinder(OXAConduit* conduit);
    ~OXABoxDNSFinder() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    // Event 2 with a query: asks the second server (the worker's body).
    OXAResult EventHandler(OxaInt first, OxaInt second, OxaInt third) override;

    // Builds the query for a host name: a fresh identifier, recursion desired, one A question.
    // False for a name that cannot be asked (empty, a label empty or over 63 bytes, over 255
    // bytes on the wire, or with blanks or control characters).
    static bool BuildQuery(const char* hostName, Query& query);
    // Reads an answer to the query. Every length, label and pointer is checked against the
    // answer's size, and pointers must lead backwards, so compression loops end.
    static Answer ParseAnswer(const std::uint8_t* answer, std::uint32_t length, const Query& query,
                              std::uint32_t* address);
    // Reads the name at `position` (RFC 1035, with compression pointers) as dotted text of at
    // most 255 characters. Afterwards `position` lies behind the name's zero byte or behind its
    // first pointer. False for a name that leaves the answer, loops, or is too long; `exact` is
    // false when a label held bytes that no host name has (shown as '?').
    static bool GetName(const std::uint8_t* answer, std::uint32_t length, std::uint32_t& position,
                        std::string& text, bool* exact = nullptr);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    // What one inner conduit's answers are checked against, and what they found.
    struct Exchange {
        OXABoxDNSFinder* box = nullptr;
        const Query* query = nullptr;
        std::atomic<OXAResult> refusal{0};  // the server's negative answer, as a result
        std::atomic<OXAResult> broken{0};   // the inner conduit broke (a refusing port): why
    };

    // Asks one server, up to kTries times. On the worker it also ends when the open stops it.
    OXAResult DoUdpQuery(std::uint32_t server, const Query& query, bool onWorker = false);
    static void AnswerCallback(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                               OxaInt parameter, OxaInt refCon);
    void OnAnswer(OXAConduit* inner, Exchange& exchange);
    std::uint32_t ConduitState() const;
    bool CloseRequested() const;
    std::string ServiceHostName();
    std::string TfepHostName();

    static const OXAPropertyRow kPropertyTable[];

    OXACore* m_core = nullptr;
    std::atomic<std::uint32_t> m_peerDns1{0};
    std::atomic<std::uint32_t> m_peerDns2{0};
    std::atomic<std::uint32_t> m_tfepAddressGiven{0};
    std::atomic<std::uint32_t> m_tfepAddress{0};
    std::atomic<std::uint32_t> m_tfepPort{0};
    std::mutex m_nameLock;  // guards the two names
    OXAPropertyString m_tfepHostName = {};
    OXAPropertyString m_serviceHostName = {};
    std::atomic<std::uint32_t> m_peerFound{0};
    std::atomic<std::uint16_t> m_queryId{0};
    std::atomic<std::uint32_t> m_setDestination{1};
    std::atomic<std::uint32_t> m_queryCounter{1};
    std::atomic<bool> m_stopWorker{false};
    std::atomic<bool> m_workerDone{false};
};
