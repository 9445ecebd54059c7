#pragma once
// Fixtures of the WAN miniport, telephony and dial-up tests: a scripted HDLC peer on the far end
// of a miniport line's pty (with an RFC 1662 reference of its own, independent of the codec
// under test), a fake pppd, and a private folder for the stores and pipes a test touches.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

namespace mivtest::wan {

// ---- RFC 1662 reference

// The FCS-16 computed bit by bit (x^16 + x^12 + x^5 + 1, reflected, initial 0xFFFF).
std::uint16_t ReferenceFcs16(const std::uint8_t* data, std::size_t length);

enum class Escaping {
    Minimal,  // only 0x7D and 0x7E escaped (a peer whose map is 0)
    Controls, // every byte below 0x20, 0x7D and 0x7E
    All,      // every byte but 0x5E, printable ones too (a receiver removes any escape)
};

// flag, escaped frame and FCS (low octet first), flag.
std::vector<std::uint8_t> HdlcEncode(const std::vector<std::uint8_t>& frame, Escaping escaping);

// A frame as the PPP client would send it: FF 03, protocol, then the body.
std::vector<std::uint8_t> PppFrame(std::uint16_t protocol, const std::vector<std::uint8_t>& body);
// An LCP Configure-Request with identifier id and `padding` bytes of payload after the header.
std::vector<std::uint8_t> LcpConfigureRequest(std::uint8_t id, std::size_t padding = 0);

// ---- the scripted peer

class HdlcPeer {
public:
    // Opens the pty end by name, raw.
    explicit HdlcPeer(const std::string& ttyPath);
    ~HdlcPeer();
    HdlcPeer(const HdlcPeer&) = delete;
    HdlcPeer& operator=(const HdlcPeer&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    bool SendRaw(const std::vector<std::uint8_t>& bytes);
    bool SendFrame(const std::vector<std::uint8_t>& frame, Escaping escaping = Escaping::Controls);

    struct Received {
        std::vector<std::uint8_t> frame;  // unescaped, without FCS
        std::vector<std::uint8_t> raw;    // the bytes between the flags, as they came
        bool fcsGood = false;
    };
    // The next whole frame from the line, or nothing when none came in time.
    std::optional<Received> ReadFrame(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    std::vector<std::uint8_t> m_pending;
};

// ---- a fake pppd

struct FakePppd {
    std::vector<std::string> logLines;  // written to the log descriptor, one a line
    int delayMs = 0;                    // before the lines
    // After the lines: -1 waits until SIGTERM and exits 5 (as pppd does on a hang-up);
    // otherwise exits with this code after exitAfterMs.
    int exitCode = -1;
    int exitAfterMs = 0;
};

// A private folder that a test's stores, pipes and fake programs live in; removed at the end.
// It also points the registry stores (MIV_REGISTRY_*_DIR) and the pipe folder (MIV_PIPE_DIR)
// into itself.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Path() const { return m_path; }

    // Writes the fake pppd as an executable script and returns its path. What it saw goes to
    // files beside it: "args" (one argument a line), "password" (what came on its password
    // descriptor), "pid" and "environ".
    std::string WriteFakePppd(const FakePppd& behaviour, const std::string& name = "fake-pppd");
    // The contents of a file of the folder (nothing when missing).
    std::optional<std::string> Read(const std::string& name) const;
    // Waits until the file exists and is not empty.
    bool WaitFor(const std::string& name, std::chrono::milliseconds timeout) const;

private:
    SavedEnvironment m_savedEnv{"MIV_REGISTRY_USER_DIR", "MIV_REGISTRY_MACHINE_DIR", "MIV_PIPE_DIR"};
    std::string m_path;
};

}  // namespace mivtest::wan
