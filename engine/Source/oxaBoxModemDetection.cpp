/*
 * Probes the modem below while the box opens and keeps the findings for the property getters. Open
 * loads the match trees and then runs the detection steps in a fixed order; most steps walk a tree
 * whose nodes send commands and test the replies. SendAndCollect writes a command and polls a
 * buffer that Notification fills from the box below, so replies are gathered only until the box is
 * open. mReplyLock guards that buffer, while mResultLock guards the setup string and the reply
 * cache, which Close frees. Waits and steps check Closing, so a close request ends a detection
 * early.
 */
#include "oxaBoxModemDetection.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_ModemDetection, OXABoxModemDetection);

namespace {

constexpr std::uint32_t kGuardTimeMs = 1500;  // around the escape sequence
constexpr std::uint32_t kFirstSpeed = 9600;   // assumed when no speed answers
// Tried from the highest down; DetectPortSpeed stops at the first one that gets an answer, so the
// order decides the result.
constexpr std::uint32_t kTriedSpeeds[] = {115200, 57600, 38400, 19200};

// The reply cache: a slot per identification command.
constexpr std::size_t kSlotStart[OXABoxModemDetection::kReplyCacheSlots] = {0,    256,  512,  768,  1792, 2816,
                                                                            3840, 4864, 5120, 5376, 5632};
// Each slot must begin where the one before ends: slot 3 starts at 768 and takes 1024 bytes, so
// slot 4 starts at 1792. The assertion below checks only the end of the last slot, so a change in
// the middle must be carried through both tables by hand.
constexpr std::size_t kSlotSize[OXABoxModemDetection::kReplyCacheSlots] = {256,  256,  256, 1024, 1024, 1024,
                                                                           1024, 256, 256, 256,  256};
static_assert(kSlotStart[10] + kSlotSize[10] == OXABoxModemDetection::kReplyCacheSize);

// The texts that end a modem's reply.
constexpr const char* kFinalTexts[] = {
    "OK\r",  "ERROR\r",  "BUSY\r",  "NO CARRIER\r",  "NO DIALTONE\r",  "NO DIAL TONE\r",
    "OK\n",  "ERROR\n",  "BUSY\n",  "NO CARRIER\n",  "NO DIALTONE\n",  "NO DIAL TONE\n",
};

// Same order as the trees array in LoadDetectionFiles. The assertion there compares only the
// counts, so swapping two names would load a tree from the wrong file unnoticed.
constexpr const char* kTreeFiles[] = {"ATMODEM.DAT", "SPEED.DAT",    "PHONELIN.DAT", "DTMF.DAT",
                                      "DIAL9.DAT",   "CALLWAIT.DAT", "MODEMID.DAT"};

// Copies at most size - 1 characters and always terminates, so a longer text is cut: with size 4,
// "ERROR" becomes "ERR". A null source gives an empty text; a null or zero-sized target is left
// alone.
void CopyCut(char* to, std::size_t size, const char* from) {
    if (!to || size == 0) return;
    const std::size_t length = from ? strnlen(from, size - 1) : 0;
    if (length) std::memcpy(to, from, length);
    to[length] = '\0';
}

// The cast matters: tolower is undefined for negative values, which line noise above 0x7F would
// give where char is signed.
void Lower(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

}  // namespace

// Only the tree path goes through the table. The detection results and the time-out are handled by
// the GetProperty and SetProperty overrides, which pass other ids on to OXABox.
const OXAPropertyRow OXABoxModemDetection::kPropertyTable[] = {
    OxaStringProperty<&OXABoxModemDetection::mTreePath>(OXAProperty_ModemDetectTreePath,
                                                        OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaEndOfProperties,
};

// GetProperty turns an ATI property id into a cache slot by subtraction, so the ids must span
// exactly as many values as there are slots.
static_assert(OXAProperty_ModemDetectionATI10 - OXAProperty_ModemDetectionATI0 ==
              OXABoxModemDetection::kReplyCacheSlots - 1);

OXABoxModemDetection::OXABoxModemDetection(OXAConduit* conduit) : OXABox(OXABoxType_ModemDetection, conduit) {
    OXA_WHISPER("new OXABoxModemDetection()");
    mReply = std::make_unique<OXAPacketBuffer>(kReplyBufferSize);
    mReply->Reset(true);
}

OXABoxModemDetection::~OXABoxModemDetection() { OXA_WHISPER("delete OXABoxModemDetection()"); }

OXAPropertyHierarchy OXABoxModemDetection::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxModemDetection::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxModemDetection::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxModemDetection::GetPropertyTable() const { return kPropertyTable; }

// ---- properties

OXAResult OXABoxModemDetection::GetProperty(std::uint32_t id, OxaInt* value) {
    // Stays empty for ids this box does not answer, which keeps a detected value of 0 apart from
    // "not ours" and sends only the latter to the base class.
    std::optional<OxaInt> own;
    switch (id) {
        case OXAProperty_ModemSpeed: own = mSpeed.load(); break;
        case OXAProperty_ModemPhoneLineConnected: own = mPhoneLineConnected.load(); break;
        case OXAProperty_ModemDTMF: own = mDTMF.load(); break;
        case OXAProperty_ModemDial9: own = mDial9.load(); break;
        case OXAProperty_ModemCallWaiting: own = mCallWaiting.load(); break;
        case OXAProperty_DeviceCount: own = 1; break;
        default: break;
    }
    OXAResult result = OXAResult_NoError;
    if (!own)
        result = OXABox::GetProperty(id, value);
    else if (!value)
        result = OXAResult_GeneralError;
    else
        *value = *own;
    OXA_WHISPER("0x%X = OXABoxModemDetection::GetProperty(0x%X, %d)", static_cast<unsigned>(result),
                static_cast<unsigned>(id), static_cast<int>(value ? *value : 0));
    return result;
}

OXAResult OXABoxModemDetection::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    OXAResult result = OXAResult_NoError;
    if (id == OXAProperty_ModemSetupString) {
        // Held through the copy because Close frees the string under the same lock. Before Open
        // and after Close there is no string and the caller gets an empty text.
        OXAMutexLock lock(mResultLock);
        CopyCut(value, OXAPropertyStringSize, mSetupString ? mSetupString.get() : "");
    } else if (id >= OXAProperty_ModemDetectionATI0 && id <= OXAProperty_ModemDetectionATI10) {
        const int slot = static_cast<int>(id - OXAProperty_ModemDetectionATI0);
        OXAMutexLock lock(mResultLock);
        if (mReplyCache)
            OxaCopyPropertyString(value, OXAPropertyStringSize, mReplyCache.get() + kSlotStart[slot],
                                  static_cast<std::uint32_t>(kSlotSize[slot]));
        else
            std::memset(value, 0, OXAPropertyStringSize);
    } else {
        result = OXABox::GetProperty(id, value);
    }
    OXA_WHISPER("0x%X = OXABoxModemDetection::GetProperty(0x%X, %s)", static_cast<unsigned>(result),
                static_cast<unsigned>(id), result == OXAResult_NoError ? value : "");
    return result;
}

OXAResult OXABoxModemDetection::SetProperty(std::uint32_t id, OxaInt value) {
    switch (id) {
        case OXAProperty_ModemDetectTimeout:
        case OXAProperty_ModemDetectTreeTimeout:
            // Both ids set the same value, so the last one set wins. It counts in seconds and is
            // loaded anew for each command, so a change takes effect from the next command on.
            mReplyTimeout = static_cast<std::uint32_t>(value);
            return OXAResult_NoError;
        default: return OXABox::SetProperty(id, value);
    }
}

// ---- small helpers

bool OXABoxModemDetection::Closing() const {
    // True as soon as either this box or its conduit is going down. The conduit's state is needed
    // too, because a close request can arrive while this box is still inside Open.
    if (GetState() & OXAObjectState_Closing) return true;
    OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & (OXAObjectState_CloseRequested | OXAObjectState_Closing));
}

bool OXABoxModemDetection::SleepUnlessClosing(std::uint32_t ms) {
    // Elapsed time is taken as an unsigned difference, which stays right when the tick counter
    // wraps. The wait is cut into slices of at most kPollMs so that a close request is noticed
    // quickly; with ms = 1500 and 1490 passed, 11 ms are left.
    const std::uint32_t start = OxaGetTicks();
    for (;;) {
        if (Closing()) return false;
        const std::uint32_t passed = OxaGetTicks() - start;
        if (passed > ms) return true;  // ticks are whole milliseconds: one more is the time asked
        const std::uint32_t left = ms + 1 - passed;
        OxaSleep(left < kPollMs ? left : kPollMs);
    }
}

OXAResult OXABoxModemDetection::WriteDown(const void* data, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, data, length) : OXAResult_NoObjectsAvailable;
}

// Call with mReplyLock held, and use the pointer only while holding it: Notification appends to
// this buffer and SendAndCollect resets it.
const char* OXABoxModemDetection::ReplyTextLocked() { return reinterpret_cast<const char*>(mReply->GetStart()); }

// Searches the whole buffer each time, so a final text that arrives in pieces is found once its
// line end is in. Requiring the line end keeps a word such as "OKAY" from ending the exchange. The
// comparison is case-sensitive.
bool OXABoxModemDetection::ReplyHasFinalTextLocked() {
    const char* text = ReplyTextLocked();
    for (const char* final : kFinalTexts)
        if (std::strstr(text, final)) return true;
    return false;
}

// Finds the first "ATI" in the command, in either case, and maps the number behind it to a slot:
// "ATI3" gives 3 and "ATI10" gives 10. It gives -1, meaning do not cache, for a plain "ATI" and
// for numbers above 10.
int OXABoxModemDetection::ReplyCacheSlot(const char* command) {
    if (!command) return -1;
    for (const char* p = command; p[0] && p[1] && p[2]; ++p) {
        if (std::toupper(static_cast<unsigned char>(p[0])) != 'A' ||
            std::toupper(static_cast<unsigned char>(p[1])) != 'T' ||
            std::toupper(static_cast<unsigned char>(p[2])) != 'I')
            continue;
        const char* digit = p + 3;
        if (!std::isdigit(static_cast<unsigned char>(*digit))) return -1;
        int slot = *digit - '0';
        if (slot == 1 && digit[1] == '0') {
            slot = 10;
            ++digit;
        }
        // ATI11 and beyond have no slot: their replies must not pass for ATI1's.
        if (std::isdigit(static_cast<unsigned char>(digit[1]))) return -1;
        return slot;
    }
    return -1;
}

bool OXABoxModemDetection::CachedReplyLocked(int slot, char* reply, std::size_t replySize) {
    if (!mReplyCache || slot < 0) return false;
    const char* cached = mReplyCache.get() + kSlotStart[slot];
    // An empty slot counts as a miss, so a command whose stored reply was empty is sent again.
    if (!cached[0]) return false;
    CopyCut(reply, replySize, cached);
    return true;
}

void OXABoxModemDetection::StoreReplyLocked(int slot, const char* reply) {
    if (!mReplyCache || slot < 0) return;
    char* to = mReplyCache.get() + kSlotStart[slot];
    CopyCut(to, kSlotSize[slot], reply);
}

// ---- the command exchange

OXAResult OXABoxModemDetection::SendAndCollect(const char* command, char* reply, std::size_t replySize,
                                               std::uint32_t timeoutSeconds, std::uint32_t keyExtensionMs,
                                               bool useCache) {
    if (Closing()) return OXAResult_OperationCancelled;
    {
        // Cleared before the command goes out; otherwise the final text of the previous reply
        // would end this exchange at once.
        OXAMutexLock lock(mReplyLock);
        mReply->Reset(true);
    }
    const int slot = useCache ? ReplyCacheSlot(command) : -1;
    if (slot >= 0) {
        OXAMutexLock lock(mResultLock);
        if (CachedReplyLocked(slot, reply, replySize)) return OXAResult_NoError;
    }
    // No lock is held here or during the sleep below, so Notification can take mReplyLock and add
    // the reply while this thread writes or waits.
    OXAResult result = WriteDown(command, static_cast<std::uint32_t>(std::strlen(command)));
    if (OxaFailed(result)) return result;

    // Counted in 64 bits from the start, so that no time-out or extension can wrap the deadline.
    const std::uint32_t start = OxaGetTicks();
    std::uint64_t allowed = static_cast<std::uint64_t>(timeoutSeconds) * OxaTicksPerSecond();
    bool keyAnswered = false;
    for (;;) {
        bool answerKey = false;
        result = OXAResult_Executing;
        {
            // The order of the checks matters. Closing wins over a finished reply, and a finished
            // reply wins over the time-out, so an answer that is complete by the last poll still
            // counts. On cancel or time-out the caller's reply buffer is left untouched.
            OXAMutexLock lock(mReplyLock);
            if (Closing()) {
                result = OXAResult_OperationCancelled;
            } else if (ReplyHasFinalTextLocked()) {
                CopyCut(reply, replySize, ReplyTextLocked());
                result = OXAResult_NoError;
            } else if (!keyAnswered && std::strstr(ReplyTextLocked(), "key")) {
                // A key prompt is answered once per command: a modem that keeps prompting
                // cannot hold the exchange beyond one time-out and one extension.
                answerKey = true;
                keyAnswered = true;
                // Extends the total rather than restarting the clock: a 5-second time-out with a
                // 20000 ms extension allows 25000 ms from the start of the command.
                allowed += keyExtensionMs;
            } else if (static_cast<std::uint64_t>(OxaGetTicks() - start) >= allowed) {
                result = OXAResult_ModemSetupTimeout;
            }
        }
        if (result != OXAResult_Executing) break;
        if (answerKey) {
            result = WriteDown("\r\n", 2);
            if (OxaFailed(result)) return result;
        }
        OxaSleep(kPollMs);
    }
    // Only completed replies are cached, cut to the smaller of the caller's buffer and the slot.
    // GetProperty later hands out these same texts.
    if (result == OXAResult_NoError && slot >= 0) {
        OXAMutexLock lock(mResultLock);
        StoreReplyLocked(slot, reply);
    }
    return result;
}

// ---- the tree walk

bool OXABoxModemDetection::WalkDetectionTree(MatchTree& tree, WalkMode mode, char (&output)[kResultTextSize],
                                             bool useCache) {
    // Holds the command nodes the walk is inside, innermost first, each with the reply that was
    // current before its command. commandLink leads down to the nodes that test the new reply;
    // responseLink leads to the next alternative for the same reply.
    OXAQueue stack;
    auto reply = std::make_unique<char[]>(DetectionWalkNode::kReplySize);
    reply[0] = '\0';
    MatchTreeNode* current = tree.GetRoot();
    MatchTreeNode* pending = nullptr;
    bool done = false;
    bool found = false;

    while (current && !done && !Closing()) {
        // Both sides are lowered so that matching ignores case. The cache is not affected, as
        // SendAndCollect has already stored its own copy.
        Lower(reply.get());
        Lower(current->matchText);
        // An empty match text matches any reply, even an empty one, so such a node can act as a
        // root or as a catch-all.
        const bool matches = !current->matchText[0] || std::strstr(reply.get(), current->matchText);
        bool followResponse = !matches;
        if (matches && current->resultText[0]) {
            // This mode only reports that a result was reached; output is not written.
            if (mode == WalkMode::FirstResult) {
                done = found = true;
            } else if (current->responseLink) {
                // Later alternatives may fit better, so this result is only remembered. If the
                // reply contains "56k" and a following "56k fax" node does not match, the "56k"
                // result is used when the list ends; a later match replaces it.
                pending = current;
                followResponse = true;
            } else {
                CopyCut(output, sizeof output, current->resultText);
                done = found = true;
            }
        } else if (matches) {
            // A command node: remember where the walk came from, then test the command's reply.
            auto* step = new (std::nothrow) DetectionWalkNode();
            if (!step) break;
            step->node = current;
            std::memcpy(step->reply, reply.get(), DetectionWalkNode::kReplySize);
            stack.PushFront(step);
            reply[0] = '\0';
            // The outcome is ignored on purpose of the walk: a failed or timed-out command leaves
            // the reply empty, and the nodes below are tested against that. A node without a
            // command does the same without sending anything.
            if (current->commandText[0])
                SendAndCollect(current->commandText, reply.get(), DetectionWalkNode::kReplySize, mReplyTimeout.load(),
                               tree.GetKeyExtension(), useCache);
            current = current->commandLink;
        }
        if (!followResponse) continue;

        current = current->responseLink;
        // Runs when a list of alternatives is exhausted. A remembered result ends the walk before
        // any step is popped; otherwise the walk returns to the enclosing command node, restores
        // its earlier reply and tries that node's next alternative, level by level until one
        // exists or the stack is empty.
        while (!current && !done) {
            if (pending) {
                CopyCut(output, sizeof output, pending->resultText);
                done = found = true;
            } else if (stack.IsEmpty()) {
                done = true;
            } else {
                auto* step = static_cast<DetectionWalkNode*>(stack.PopFront());
                std::memcpy(reply.get(), step->reply, DetectionWalkNode::kReplySize);
                current = step->node->responseLink;
                delete step;
            }
        }
    }
    while (OXAQueueItem* item = stack.PopFront()) delete static_cast<DetectionWalkNode*>(item);
    return found;
}

// ---- the detection steps

bool OXABoxModemDetection::LoadDetectionFiles() {
    if (!mTreePath[0]) return false;
    MatchTree* trees[] = {&mPresenceTree, &mSpeedTree,       &mPhoneLineTree, &mDTMFTree,
                          &mDial9Tree,    &mCallWaitingTree, &mIdentTree};
    static_assert(std::size(trees) == std::size(kTreeFiles));
    const std::string folder(mTreePath, strnlen(mTreePath, sizeof mTreePath));
    for (std::size_t i = 0; i < std::size(trees); ++i) trees[i]->Load((folder + "/" + kTreeFiles[i]).c_str());
    // Only the identification tree is required. Any other tree without a root makes its walk find
    // nothing, which its step reports as not found.
    return mIdentTree.GetRoot() != nullptr;
}

bool OXABoxModemDetection::DetectModemPresent() {
    char text[kResultTextSize] = {};
    // Any final text proves that a modem is there, even ERROR. The size of 4 keeps just three
    // characters, which serve the trace alone. If the plain command fails, the presence tree gets
    // a try.
    const OXAResult result = SendAndCollect("AT\r\n", text, 4, mReplyTimeout.load(), 0, false);
    OXA_TRACE("DetectModemPresent:  sent command AT got reply %.4s", text);
    if (!OxaFailed(result)) return true;
    return WalkDetectionTree(mPresenceTree, WalkMode::BestResult, text, false);
}

void OXABoxModemDetection::DetectPortSpeed() {
    OXA_TRACE("DetectPortSpeed:  Starting");
    mSpeed = kFirstSpeed;
    OXAConduit* conduit = GetConduit();
    for (const std::uint32_t speed : kTriedSpeeds) {
        if (Closing()) return;
        if (conduit) conduit->SetProperty(OXAProperty_SerialSpeed, static_cast<OxaInt>(speed));
        char text[kResultTextSize] = {};
        // A result with an empty text does not count as an answer, so the next lower speed is
        // tried.
        if (WalkDetectionTree(mSpeedTree, WalkMode::BestResult, text, false) && text[0]) {
            mSpeed = speed;
            return;
        }
    }
}

bool OXABoxModemDetection::DetectModemName() {
    OXA_TRACE("DetectModemName:  Starting");
    char text[kResultTextSize] = {};
    // The only walk that uses the cache: an identification command repeated in the tree is sent
    // once, and its reply stays available through the ATI properties.
    if (!WalkDetectionTree(mIdentTree, WalkMode::BestResult, text, true) || !text[0]) return false;
    OXAMutexLock lock(mResultLock);
    if (mSetupString) CopyCut(mSetupString.get(), kResultTextSize, text);
    return true;
}

bool OXABoxModemDetection::DetectPhoneLine() {
    mPhoneLineConnected = 1;
    return true;
}

bool OXABoxModemDetection::DetectDTMF() {
    OXA_TRACE("DetectDTMF:  Starting");
    mDTMF = 1;
    char text[kResultTextSize] = {};
    const bool found = WalkDetectionTree(mDTMFTree, WalkMode::FirstResult, text, false);
    Hangup();
    return found;
}

// The flag is set only when the walk reaches a result. Hangup follows either way, because the
// commands sent by the tree may have left the line in use.
bool OXABoxModemDetection::DetectDial9() {
    OXA_TRACE("DetectDial9:  Starting");
    char text[kResultTextSize] = {};
    const bool found = WalkDetectionTree(mDial9Tree, WalkMode::FirstResult, text, false);
    if (found) mDial9 = 1;
    Hangup();
    return found;
}

bool OXABoxModemDetection::DetectCallWaiting() {
    OXA_TRACE("DetectCallWaiting:  Starting");
    char text[kResultTextSize] = {};
    const bool found = WalkDetectionTree(mCallWaitingTree, WalkMode::FirstResult, text, false);
    if (found) mCallWaiting = 1;
    Hangup();
    return found;
}

void OXABoxModemDetection::Hangup() {
    OXA_TRACE("OXABoxModem::Hangup(): sending AT hangup sequence");
    // The probes leave the modem in command mode, perhaps off hook: while the conduit closes, a
    // plain hang-up command (which also ends a dial in progress) replaces the guarded escape.
    if (!SleepUnlessClosing(kGuardTimeMs)) {
        WriteDown("ATH\r", 4);
        return;
    }
    if (OxaFailed(WriteDown("+++", 3))) return;
    // The outcome is not needed: the hang-up command goes out whether the wait ran its full time
    // or was cut short by closing.
    SleepUnlessClosing(kGuardTimeMs);
    WriteDown("ATH\r", 4);
}

OXAResult OXABoxModemDetection::RunDetection() {
    if (Closing()) return OXAResult_OperationCancelled;
    // A missing modem is the only finding that makes detection fail. If a later step finds
    // nothing, the steps after it are skipped and Open still succeeds with the results gathered so
    // far.
    if (!DetectModemPresent()) return Closing() ? OXAResult_OperationCancelled : OXAResult_ModemDetectionError;
    if (!Closing()) DetectPortSpeed();
    // Each step runs only when the one before found what it looked for.
    bool more = !Closing() && DetectModemName();
    more = more && !Closing() && DetectPhoneLine();
    more = more && !Closing() && DetectDTMF();
    more = more && !Closing() && DetectDial9();
    more = more && !Closing() && DetectCallWaiting();
    return Closing() ? OXAResult_OperationCancelled : OXAResult_NoError;
}

// ---- box operations

OXAResult OXABoxModemDetection::Open() {
    OXA_TRACE("OXABoxModemDetection::Open()");
    {
        // Released before detection starts, since the command exchanges take this lock themselves.
        // Buffers left from an earlier Open are reused, so both are zeroed to drop old results.
        OXAMutexLock lock(mResultLock);
        if (!mSetupString) mSetupString.reset(new (std::nothrow) char[kResultTextSize]);
        if (!mReplyCache) mReplyCache.reset(new (std::nothrow) char[kReplyCacheSize]);
        if (!mSetupString || !mReplyCache) return OXAResult_OutOfMemory;
        std::memset(mSetupString.get(), 0, kResultTextSize);
        std::memset(mReplyCache.get(), 0, kReplyCacheSize);
    }
    if (Closing() || !LoadDetectionFiles()) return OXAResult_Error;
    return RunDetection();
}

// Forgets all results and trees, so the next Open loads and detects afresh. The tree path and the
// time-out are kept.
OXAResult OXABoxModemDetection::Close() {
    OXA_TRACE("OXABoxModemDetection::Close()");
    mSpeed = 0;
    mPhoneLineConnected = 0;
    mDTMF = 0;
    mDial9 = 0;
    mCallWaiting = 0;
    {
        OXAMutexLock lock(mResultLock);
        mSetupString.reset();
        mReplyCache.reset();
    }
    for (MatchTree* tree : {&mPresenceTree, &mSpeedTree, &mIdentTree, &mPhoneLineTree, &mDTMFTree, &mDial9Tree,
                            &mCallWaitingTree})
        tree->Clear();
    return OXAResult_NoError;
}

// This box never delivers data upward; Write, by contrast, passes its bytes down unchanged.
OXAResult OXABoxModemDetection::Read(void*, std::uint32_t& length) {
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxModemDetection::Write(const void* buffer, std::uint32_t length) { return WriteDown(buffer, length); }

OXAResult OXABoxModemDetection::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    // Data that arrives once the box is open is left to others. Until then it belongs to a
    // command's reply and is consumed here, with StopNotification as the answer.
    if (result != OXAResult_IncomingDataAvailable || (GetState() & OXAObjectState_Open)) return OXAResult_NoError;
    if (!box) return OXAResult_StopNotification;
    OXAMutexLock lock(mReplyLock);
    for (;;) {
        // One byte always stays for the terminating zero.
        const std::uint32_t remaining = mReply->GetRemaining();
        if (remaining <= 1) break;
        std::uint32_t got = remaining - 1;
        // Stops on a failed or empty read, and also when the box reports more bytes than were
        // asked for, so that the fill count cannot run past the buffer.
        if (OxaFailed(box->Read(mReply->GetWritePointer(), got)) || got == 0 || got > remaining - 1) break;
        // The bytes were read straight into the buffer, so only their count is added.
        mReply->AddData(nullptr, got);
    }
    return OXAResult_StopNotification;
}
