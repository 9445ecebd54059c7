#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "MatchTree.h"
#include "oxaBox.h"
#include "oxaPacketBuffer.h"
#include "oxaQueue.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// One step of a detection walk kept for backtracking: a command node and the reply text that
// led to it.
class DetectionWalkNode : public OXAQueueItem {
public:
    static constexpr std::size_t kReplySize = 2048;
    MatchTreeNode* node = nullptr;
    char reply[kReplySize] = {};
};

// The modem-detection box. It sits right above a port box (serial or telephony line) and probes
// the modem there inside its Open, on the opener's thread: whether a modem answers, the fastest
// port speed it answers at, a setup string for the identified model, and whether tone dialling,
// a 9 for an outside line and call waiting are supported. Every probe is a walk through a
// command tree loaded from a data file of the tree folder (`ModemDetectTreePath`): the box sends
// a tree's commands, collects the replies from the port box's data notifications and matches
// them against the tree's expected texts. The box's own state never changes: Open and Close only
// load and free data, and the results stay readable from Open to Close.
class OXABoxModemDetection : public OXABox {
public:
    explicit OXABoxModemDetection(OXAConduit* conduit);
    ~OXABoxModemDetection() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // The reply-cache slot of a command: 0 to 10 for ATI0 ... ATI10 (found anywhere in the
    // command, in any case), -1 for every other command.
    static int ReplyCacheSlot(const char* command);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

    static constexpr std::uint32_t kReplyBufferSize = 2048;
    static constexpr std::size_t kReplyCacheSize = 5888;
    static constexpr int kReplyCacheSlots = 11;
    static constexpr std::size_t kResultTextSize = 256;
    static constexpr std::uint32_t kPollMs = 20;

private:
    enum class WalkMode { FirstResult, BestResult };

    bool LoadDetectionFiles();
    OXAResult RunDetection();
    bool DetectModemPresent();
    void DetectPortSpeed();
    bool DetectModemName();
    bool DetectPhoneLine();
    bool DetectDTMF();
    bool DetectDial9();
    bool DetectCallWaiting();
    void Hangup();
    bool WalkDetectionTree(MatchTree& tree, WalkMode mode, char (&output)[kResultTextSize], bool useCache);
    // Sends the command and collects the reply until a final result text; at most
    // replySize - 1 characters of it reach `reply`, which is always terminated.
    OXAResult SendAndCollect(const char* command, char* reply, std::size_t replySize, std::uint32_t timeoutSeconds,
                             std::uint32_t keyExtensionMs, bool useCache);

    // The box or its conduit is on its way to closed: nothing more is sent, no wait goes on.
    bool Closing() const;
    // False as soon as closing begins.
    bool SleepUnlessClosing(std::uint32_t ms);
    OXAResult WriteDown(const void* data, std::uint32_t length);
    // Under the reply lock.
    bool ReplyHasFinalTextLocked();
    const char* ReplyTextLocked();
    // Under the result lock.
    bool CachedReplyLocked(int slot, char* reply, std::size_t replySize);
    void StoreReplyLocked(int slot, const char* reply);

    static const OXAPropertyRow kPropertyTable[];

    MatchTree mPresenceTree;
    MatchTree mSpeedTree;
    MatchTree mIdentTree;
    MatchTree mPhoneLineTree;
    MatchTree mDTMFTree;
    MatchTree mDial9Tree;
    MatchTree mCallWaitingTree;
    std::unique_ptr<OXAPacketBuffer> mReply;
    std::atomic<std::uint32_t> mReplyTimeout{4};
    std::unique_ptr<char[]> mSetupString;
    OXAPropertyString mTreePath = {};
    std::atomic<std::uint32_t> mSpeed{0};
    std::atomic<std::uint32_t> mPhoneLineConnected{0};
    std::atomic<std::uint32_t> mDTMF{0};
    std::atomic<std::uint32_t> mDial9{0};
    std::atomic<std::uint32_t> mCallWaiting{0};
    std::unique_ptr<char[]> mReplyCache;

    // The reply buffer: appended by the port's reader thread, reset and searched by the opener.
    OXAMutex mReplyLock;
    // The setup string and the cache: written by the opener, read by any thread, freed by Close.
    OXAMutex mResultLock;
};
