#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "oxaBox.h"
#include "oxaTypes.h"

class OXACore;
class OXAConduit;

// Asks the service's tunnel end (by default host 1 of the local /24 network) with one SNAC
// request over UDP for the front end's address and port, the routes that should go through the
// tunnel and a reconnect realm. Its Open does the whole exchange through an inner conduit with
// a socket box; what it learnt is then read from its properties. With bit 16 of the query
// type it also enters the routes it received (host routes inside the tunnel's own network
// only) and removes them again when it is destroyed.
class OXABoxTfepInfo : public OXABox {
public:
    static constexpr std::uint32_t kMaxRoutes = 100;
    static constexpr std::uint32_t kRealmSize = 100;
    static constexpr std::uint32_t kMaxAnswer = 256;
    static constexpr std::uint32_t kDefaultTfepPort = 13784;
    static constexpr std::uint32_t kDefaultQueryPort = 7425;

    // Bits of the query type.
    static constexpr std::uint32_t kAskAddress = 1;
    static constexpr std::uint32_t kAskPort = 2;
    static constexpr std::uint32_t kAskRoutes = 4;
    static constexpr std::uint32_t kAskRealm = 8;
    static constexpr std::uint32_t kEnterRoutes = 16;

    // Record tags of requests and answers.
    static constexpr std::uint16_t kTagAddress = 15;
    static constexpr std::uint16_t kTagRoute = 17;
    static constexpr std::uint16_t kTagPort = 18;
    static constexpr std::uint16_t kTagRealm = 19;

    struct Route {
        std::uint32_t mask;         // network byte order
        std::uint32_t destination;  // network byte order
    };

    explicit OXABoxTfepInfo(OXAConduit* conduit);
    ~OXABoxTfepInfo() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;

    // The request for the current query type; OXAResult_TfepInfoUnavailable for query type 0.
    OXAResult GenerateSNACRequest(std::vector<std::uint8_t>* request);
    // Takes one answer (as the socket box received it): 0 when it was parsed (also with a
    // server error), else a failure.
    OXAResult ProcessResponse(const std::uint8_t* answer, std::uint32_t length);

    // What the last answers gave.
    bool Answered() const { return m_answered.load(); }
    std::vector<Route> Routes() const;
    std::vector<Route> EnteredRoutes() const;
    void GetReconnectRealm(char (&realm)[kRealmSize]) const;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult DoUdpQuery();
    // The answer's header and where its body begins: 0, or a failure for an answer that is no
    // TFEP information answer; `data` is none when the answer carries nothing.
    OXAResult ProcessSNACPaket(const std::uint8_t* answer, std::uint32_t length, const std::uint8_t** data,
                               std::uint32_t* size);
    OXAResult AddRoutes();
    void RemoveRoute();
    // True for a route that may go into the routing table.
    bool MayEnter(const Route& route, std::uint32_t tunnel, std::uint32_t local) const;
    static void QueryCallback(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                              OxaInt parameter, OxaInt refCon);

    static const OXAPropertyRow kPropertyTable[];

    OXACore* m_core;
    std::atomic<std::uint32_t> m_localAddress{0};
    OXAConduit* m_innerConduit = nullptr;
    std::atomic<std::uint32_t> m_tries{45};
    std::atomic<std::uint32_t> m_waitPerTry{1};
    std::atomic<std::uint32_t> m_serviceKind{0};
    std::atomic<std::uint32_t> m_serviceProtocol{0};
    std::atomic<std::uint32_t> m_setDestination{1};
    std::atomic<std::uint32_t> m_tfepAddress{0};
    std::atomic<std::uint32_t> m_tfepPort{kDefaultTfepPort};
    std::atomic<std::uint32_t> m_tunnelAddress{0};
    std::atomic<std::uint32_t> m_tunnelAddressGiven{0};
    std::atomic<std::uint32_t> m_tunnelMask{0x00FFFFFFu};  // 255.255.255.0
    std::atomic<std::uint32_t> m_udpQueryPort{kDefaultQueryPort};
    std::atomic<std::uint32_t> m_queryType{kAskAddress | kAskPort | kAskRoutes};
    std::atomic<bool> m_answered{false};
    std::atomic<std::uint32_t> m_routesEntered{0};

    // Answers arrive on the inner socket box's read thread while the opening thread waits.
    mutable std::mutex m_answerLock;
    std::condition_variable m_answerArrived;
    char m_realm[kRealmSize] = {};
    std::vector<Route> m_routes;
    // The routes that went into the routing table: only these are removed again.
    std::vector<Route> m_entered;
};
