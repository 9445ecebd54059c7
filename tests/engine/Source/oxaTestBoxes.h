/*
 * Scripted boxes and thread-safe recorders let a test watch how the engine drives a chain of
 * boxes. A TestBox writes its name and the call into a Journal first, then acts as its public
 * fields tell it, so a test sets those fields beforehand. To hold a box inside Open or Close, the
 * test waits for the "entered" event, looks around, and then sets the matching gate. A Recorder
 * sits at the other end and stores what a conduit tells its user callback. Boxes and conduits keep
 * plain pointers to the Journal and Recorder, which must outlive them.
 */
#pragma once
// Fixture boxes and a recording user callback for the box and conduit tests.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "oxaBox.h"
#include "oxaConduit.h"
#include "oxaThreadCommon.h"
#include "platform/kernel/thread_id.h"

namespace oxatest {

// Box types and a property of the fixture boxes (outside the engine's vocabulary).
inline constexpr std::uint32_t kTypeA = 0x0420F100u;
inline constexpr std::uint32_t kTypeB = 0x0420F200u;
inline constexpr std::uint32_t kTypeC = 0x0420F300u;
inline constexpr std::uint32_t kTagProperty = 0x8420F101u;

// What happened, in order, with the thread it happened on.
class Journal {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(what);
        m_threads.push_back(pf::CurrentThreadId());
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    // Keeps the order of the events and cuts the prefix off: with "open:a", "close:a", "open:b" in
    // the journal, the prefix "open:" gives "a", "b".
    std::vector<std::string> Matching(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        for (const auto& e : m_events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    // Finds the first event with exactly this text, so a later repeat on another thread does not
    // show. 0 means that no such event was recorded.
    std::uint32_t ThreadOf(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (std::size_t i = 0; i < m_events.size(); ++i)
            if (m_events[i] == what) return m_threads[i];
        return 0;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
        m_threads.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_events;
    // Runs parallel to m_events: entry i is the thread of event i. Both must grow and be cleared
    // under the same lock, or ThreadOf pairs events with the wrong threads.
    std::vector<std::uint32_t> m_threads;
};

// A configurable box: it records its calls, opens with a chosen result, may hold its open or
// close until released, passes writes down, and as an echo hands written data back up.
class TestBox : public OXABox {
public:
    TestBox(std::string name, Journal* journal, std::uint32_t type = kTypeA, OXAConduit* conduit = nullptr)
        : OXABox(type, conduit), m_name(std::move(name)), m_journal(journal) {}

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    OXAPropertyHierarchy GetPropertySearchHierarchy() const override { return ClassSearchHierarchy(); }
    const OXAPropertyRow* GetPropertyTable() const override { return kTable; }
    static OXAPropertyHierarchy ClassSearchHierarchy() {
        // Built once, on the first call, with this class's table joined to the base class's
        // hierarchy. Being static, the list still exists after the function has returned.
        static const OXAPropertyTableList tables(kTable, OXABox::ClassSearchHierarchy());
        return tables.Tables();
    }

    OXAResult Open() override {
        Record("open");
        // Signalled before the state changes, so a test woken here may still see the state from
        // before Opening.
        openEntered.Set();
        SetState(OXAObjectState_Opening, false);
        // The hook runs in the Opening state and ahead of the gate. As openResult is read only
        // afterwards, the hook, or a test holding the gate, can still decide how this open ends.
        if (openHook) openHook(this);
        if (holdOpen) openGate.Wait();
        if (OxaFailed(openResult)) {
            SetState(OXAObjectState_Closed, false);
            return openResult;
        }
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        Record("close");
        closeEntered.Set();
        if (holdClose) closeGate.Wait();
        // The box ends up Closed even when closeResult is a failure; the result only changes what
        // the caller is told.
        SetState(OXAObjectState_Closed, false);
        return closeResult;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        Record("write");
        // The modes have a fixed precedence: sink wins over echo, and echo over passing the data
        // down. A sink counts calls, not bytes, and drops the data.
        if (sink) {
            ++written;
            return OXAResult_NoError;
        }
        if (echo) {
            // Replaces whatever an earlier write left. The data must be in place before Notify,
            // because the receiver may read from within the notification.
            m_pending.assign(static_cast<const char*>(buffer), length);
            return Notify(0, OXAResult_IncomingDataAvailable, announceZero ? 0 : length, true);
        }
        OXAConduit* conduit = GetConduit();
        return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        Record("read");
        // On entry length is the room in the buffer, on return the bytes copied: 5 pending bytes
        // and a length of 3 give 3. The pending data is not consumed, so another Read starts again
        // at its first byte.
        const std::uint32_t n = m_pending.size() < length ? static_cast<std::uint32_t>(m_pending.size()) : length;
        std::memcpy(buffer, m_pending.data(), n);
        length = n;
        return OXAResult_NoError;
    }
    OXAResult Notification(OXAConduit*, OXABox*, std::uint32_t, OXAResult, OxaInt) override {
        Record("notify");
        return notificationAnswer;
    }
    void DumpProperties(std::uint32_t kind) override {
        Record("dump");
        dumpKind = kind;
    }

    const std::string& Name() const { return m_name; }

    OXAResult openResult = OXAResult_NoError;
    OXAResult closeResult = OXAResult_NoError;
    OXAResult notificationAnswer = OXAResult_NoError;
    bool holdOpen = false;
    bool holdClose = false;
    bool echo = false;
    // Makes an echo announce 0 bytes although data is pending, so that the receiver learns the
    // true size only from Read.
    bool announceZero = false;
    bool sink = false;
    std::atomic<std::uint64_t> written{0};
    std::uint32_t dumpKind = 0xFFFFFFFF;
    void (*openHook)(TestBox*) = nullptr;
    // The four events are manual-reset: a gate set before the call lets it straight through, and
    // stays open for later calls until it is reset.
    OXAEvent openGate{true};
    OXAEvent openEntered{true};
    OXAEvent closeGate{true};
    OXAEvent closeEntered{true};
    std::atomic<OxaInt> tag{0};

private:
    void Record(const char* what) {
        // A box without a journal is allowed and simply leaves no trace.
        if (m_journal) m_journal->Add(std::string(what) + ":" + m_name);
    }

    static const OXAPropertyRow kTable[];

    std::string m_name;
    Journal* m_journal;
    std::string m_pending;
};

// GetPropertyTable hands out a bare pointer without a row count, so the closing row has to stay
// last.
inline const OXAPropertyRow TestBox::kTable[] = {
    OxaIntegerProperty<&TestBox::tag>(kTagProperty, OXAAccess_Always),
    OxaEndOfProperties,
};

// One report that reached a conduit's user callback.
struct Report {
    OXAConduit* conduit;
    OXABox* box;
    std::uint32_t event;
    OXAResult result;
    OxaInt parameter;
    OxaInt refCon;
    std::uint32_t thread;
};

// Collects the reports of conduits whose reference value points at it.
class Recorder {
public:
    static void Callback(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter,
                         OxaInt refCon) {
        auto* self = reinterpret_cast<Recorder*>(refCon);
        {
            // The lock covers the insertion alone. The hook below can therefore call Reports,
            // Texts or Clear on this recorder, which would deadlock if the mutex were still held.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_reports.push_back({conduit, box, event, result, parameter, refCon, pf::CurrentThreadId()});
        }
        // A report without a box that is not progress is an open result. It is stored before the
        // event is set, so a test woken by the event finds it in Reports.
        if (box == nullptr && result != OXAResult_ProgressIndication) self->openReported.Set();
        if (self->hook) self->hook(self, conduit, box, result, parameter);
    }

    void Attach(OXAConduit* conduit) {
        // The reference value goes in before the callback, since Callback casts it to a Recorder
        // and uses it at once.
        conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Recorder::Callback));
    }

    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.clear();
    }
    // The reports as short texts: "S" conduit state change, "B" box state change, "W" waited a
    // second, "R=<hex>" another conduit report (an open result), "N:<box>=<hex>" a box's report.
    std::vector<std::string> Texts() {
        // Box names are read through the stored pointers at this point, so the reported boxes must
        // still exist and must be TestBox objects.
        std::vector<std::string> out;
        for (const Report& r : Reports()) {
            char text[64];
            // The progress cases come before the test for a missing box; otherwise a conduit's
            // state change would be printed as "R=". Texts are cut at 63 characters.
            if (r.result == OXAResult_ProgressIndication && r.parameter == OXAProgress_ConduitStateChanged)
                std::snprintf(text, sizeof text, "S");
            else if (r.result == OXAResult_ProgressIndication && r.parameter == OXAProgress_ConduitBoxStateChanged)
                std::snprintf(text, sizeof text, "B:%s", static_cast<TestBox*>(r.box)->Name().c_str());
            else if (r.result == OXAResult_ProgressIndication && r.parameter == OXAProgress_ConduitWaitedASecForClose)
                std::snprintf(text, sizeof text, "W");
            else if (!r.box)
                std::snprintf(text, sizeof text, "R=%08X", r.result);
            else
                std::snprintf(text, sizeof text, "N:%s=%08X", static_cast<TestBox*>(r.box)->Name().c_str(), r.result);
            out.push_back(text);
        }
        return out;
    }

    OXAEvent openReported{true};
    // Runs on the reporting thread, after the report has been stored.
    void (*hook)(Recorder*, OXAConduit*, OXABox*, OXAResult, OxaInt) = nullptr;
    void* context = nullptr;

private:
    std::mutex m_lock;
    std::vector<Report> m_reports;
};

}  // namespace oxatest
