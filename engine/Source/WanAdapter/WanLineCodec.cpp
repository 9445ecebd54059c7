#include "WanAdapter/WanLineCodec.h"

#include <atomic>
#include <memory>

#include "OxaBoxPpp/vekPppHdlc.h"
#include "platform/wan/miniport.h"

namespace {

class CWanLineCodec final : public pf::wan::FrameCodec {
public:
    void Encode(const std::uint8_t* frame, std::size_t length, std::vector<std::uint8_t>& out) override {
        // The default map escapes every control character: safe whatever the peer asked for.
        m_codec.Encode(frame, length, out, true);
    }
    void Decode(const std::uint8_t* data, std::size_t length, const FrameSink& sink) override {
        m_codec.Decode(data, length, [&sink](const std::uint8_t* frame, std::size_t n, bool good) {
            sink(frame, n, good);
        });
    }

private:
    CPppHdlcCodec m_codec;
};

// The factory's code lies in the engine, which the platform library outlives when the engine
// library is unloaded (the wizard unloads it at its end): it is taken out again as the engine goes.
struct CodecInstallation {
    std::atomic<bool> installed{false};
    ~CodecInstallation() {
        if (installed.load()) pf::wan::SetFrameCodecFactory({});
    }
};
CodecInstallation g_installation;

}  // namespace

void WanInstallLineCodec() {
    if (pf::wan::HasFrameCodecFactory()) return;
    pf::wan::SetFrameCodecFactory([]() -> std::unique_ptr<pf::wan::FrameCodec> {
        return std::make_unique<CWanLineCodec>();
    });
    g_installation.installed.store(true);
}
