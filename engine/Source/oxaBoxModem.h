#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxaBox.h"
#include "oxaPacketBuffer.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// The AT-command modem box. It sits right above a port box (serial or TAPI line) and works only
// through the conduit: it writes commands into the box below, collects the modem's replies from
// that box's data notifications, and sets the port's lines and speed through the conduit's
// property routing. Its Open resets and sets up the modem, reads identification texts when
// asked, dials and waits for the connection; once Open it passes data through unchanged. Close
// hangs up.
class OXABoxModem : public OXABox {
public:
    explicit OXABoxModem(OXAConduit* conduit);
    ~OXABoxModem() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    // Answers ModemDiagnostics and the texts of ModemATI1 ... ModemATI10.
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // The connection speed in the text behind CONNECT or CARRIER: its digits, "28.8" read as
    // 28800; it ends at a letter, a line end, the end of the text or a slash (the second speed
    // of "2400/1200"); other characters are skipped.
    static std::uint32_t ParseConnectSpeed(const char* text);
    // True for a number made only of the dial alphabet: digits, * # + A-D, the dial modifiers
    // , W @ ! P T and the blanks and separators modems ignore ( - . ( ) ). Nothing else reaches
    // the dial command: no line end, no ';' (back to command mode), no further command.
    static bool IsDialString(const char* number);
    // Takes key=value items out of a diagnostics reply (which it cuts up) into output, joined
    // by blanks; at most outputSize - 1 characters, always terminated.
    static void ParseDiagnostics(char* reply, char* output, std::size_t outputSize);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

    static constexpr std::uint32_t kReplySize = 2048;
    static constexpr int kIdentCount = 10;

private:
    OXAResult SendCommand(const char* text);
    OXAResult Dial(const char* number);
    // quick: the conduit is closing: drop DTR and end a dial in progress without waiting for
    // the modem.
    OXAResult Hangup(bool quick);
    void QueryIdentification();
    OXAResult CollectDiagnostics(char (&output)[OXAPropertyStringSize]);

    OXAResult WriteDown(const void* data, std::uint32_t length);
    bool CloseRequested() const;
    // Under the reply lock.
    void ResetReplyLocked();
    bool ReplyHasLocked(const char* text);
    const char* ReplyTextLocked();

    template <int N>
    static constexpr OXAIntegerAccess IdentFlagAccess();

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> mBlindDial{0};
    std::atomic<std::uint32_t> mHangupOnClose{1};
    std::atomic<std::uint32_t> mOpenFlag{0};
    OXAPropertyString mPhoneNumber = {};
    OXAPacketBuffer mReply{kReplySize};
    std::atomic<std::uint32_t> mReportedSpeed{0};
    std::atomic<std::uint32_t> mResetOnOpen{1};
    OXAPropertyString mSetupString1 = {};
    OXAPropertyString mSetupString2 = {};
    std::atomic<std::uint32_t> mTimeoutCommand{4};
    std::atomic<std::uint32_t> mTimeoutDial{90};
    std::atomic<std::uint32_t> mTouchTone{1};
    OXAMutex mReplyLock;
    std::atomic<std::uint32_t> mCallActive{0};
    std::atomic<std::uint32_t> mIsdnDial{0};
    std::atomic<std::uint32_t> mIdentFlags[kIdentCount] = {};
    std::unique_ptr<char[]> mIdentTexts[kIdentCount];
    // While diagnostics run on an open box, received bytes are replies too.
    std::atomic<bool> mCollecting{false};
};
