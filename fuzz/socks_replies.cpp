// Fuzzes the SOCKS box's reading of proxy replies: the input chooses the settings and gives the
// proxy's answer to each message (as long as its length byte says). The negotiation must come
// out the same whether each answer arrives whole or one byte at a time, never read past what
// arrived, and hand upward exactly the bytes behind the last reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oxaBoxSocks.h"
#include "oxaConduit.h"
#include "oxaLog.h"
#include "oxaPendingData.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

// The proxy's side: each write is answered with the next scripted answer, whole or bytewise.
class Proxy : public OXABox {
public:
    Proxy(std::vector<std::string> answers, bool bytewise)
        : OXABox(0x0420FB00u, nullptr), m_answers(std::move(answers)), m_bytewise(bytewise) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* data, std::uint32_t length) override {
        writes.emplace_back(static_cast<const char*>(data), length);
        if (m_next >= m_answers.size()) return OXAResult_NoError;
        const std::string answer = m_answers[m_next++];
        if (!m_bytewise) {
            Deliver(answer);
        } else {
            for (char c : answer) Deliver(std::string(1, c));
        }
        return OXAResult_NoError;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        const void* data = nullptr;
        std::uint32_t size = 0;
        if (!m_pending.Get(&data, &size)) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        if (size > length) {
            length = size;
            return OXAResult_OutOfMemory;
        }
        std::memcpy(buffer, data, size);
        length = size;
        m_pending.Clear();
        return OXAResult_NoError;
    }
    std::vector<std::string> writes;

private:
    void Deliver(const std::string& bytes) {
        // An exact-size copy, so that a read past the piece is caught.
        std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        m_pending.Set(copy.get(), static_cast<std::uint32_t>(bytes.size()));
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(bytes.size()), true);
        m_pending.Clear();
    }

    std::vector<std::string> m_answers;
    bool m_bytewise;
    std::size_t m_next = 0;
    OXAPendingData m_pending;
};

struct Outcome {
    OXAResult result = 0;
    std::vector<std::string> writes;
    std::string upward;
};

Outcome Run(std::uint8_t settings, const std::vector<std::string>& answers, bool bytewise) {
    Outcome outcome;
    OXAConduit conduit(nullptr);
    auto* proxy = new Proxy(answers, bytewise);
    auto* socks = new OXABoxSocks(nullptr);
    conduit.AddBox(proxy);
    conduit.AddBox(socks);
    socks->SetProperty(OXAProperty_SocksVersion, static_cast<OxaInt>((settings & 1) ? 4 : 5));
    socks->SetProperty(OXAProperty_SocksRemotePort, static_cast<OxaInt>(80));
    if (settings & 2)
        socks->SetProperty(OXAProperty_SocksRemoteAddress, static_cast<OxaInt>(0x0A010203));
    else
        socks->SetProperty(OXAProperty_SocksRemoteAddress, "front.end.example");
    if (settings & 4) socks->SetProperty(OXAProperty_SocksUserName, "user");
    if (settings & 8) socks->SetProperty(OXAProperty_SocksPassword, "secret");
    // Every reply is there at once or never: no waiting.
    socks->SetProperty(OXAProperty_SocksConnectTimeout, static_cast<OxaInt>(0));
    outcome.result = conduit.Open();
    outcome.writes = proxy->writes;
    std::vector<char> buffer(4096);
    for (;;) {
        std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
        if (conduit.Read(buffer.data(), size) != OXAResult_NoError) break;
        outcome.upward.append(buffer.data(), size);
    }
    conduit.Close();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (OxaSetLogEnabled(0), true);
    (void)quiet;
    if (size < 1) return 0;
    std::vector<std::string> answers;
    std::size_t at = 1;
    while (at < size && answers.size() < 4) {
        std::size_t n = data[at++];
        if (n > size - at) n = size - at;
        answers.emplace_back(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    std::size_t total = 0;
    for (const std::string& a : answers) total += a.size();

    const Outcome whole = Run(data[0], answers, false);
    const Outcome bytewise = Run(data[0], answers, true);
    Check(whole.result == bytewise.result);
    Check(whole.writes == bytewise.writes);
    Check(whole.upward == bytewise.upward);
    Check(whole.upward.size() <= total);
    // Only an opened box hands anything upward, and only what came behind the last reply.
    if (whole.result != OXAResult_NoError) Check(whole.upward.empty());
    if (!whole.upward.empty()) {
        const std::string& last = answers[whole.writes.size() - 1];
        Check(last.size() >= whole.upward.size());
        Check(last.compare(last.size() - whole.upward.size(), whole.upward.size(), whole.upward) == 0);
    }
    return 0;
}
