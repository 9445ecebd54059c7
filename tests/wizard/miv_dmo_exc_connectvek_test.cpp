// The connect executor over an engine that plays a script: phase reports from its threads and
// the caller's, the record, the CHAP host file. What the five results and the receiver get.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/private_folder.h"
#include "platform/ras/ras.h"
#include "platform/text/cp1252.h"
#include "tests/support/dialup_client_standin.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"
#include "wizard/miv_dmo_exc_connectvek.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_resulttree.h"

namespace {

using namespace pf::cp1252_literals;

// A report with this result is progress and carries its step in value. The failures scripted below
// put their code in result instead, with the top bit set. Results 0, 1, 3 and 4 are neither, and
// the callbacks drop them.
constexpr std::uint32_t kProgress = 2;

struct Report {
    // Used directly as the index of the callback to call, so it must be 1 to 4. A 0 would call a
    // null pointer.
    int phase;
    std::uint32_t result;
    std::uint32_t value;
};

// One run of the scripted engine.
struct Script {
    // What the engine call itself returns. With 1 the executor treats the test as not set up: it
    // leaves all results at 0 and the CHAP host file on disk, whatever was reported meanwhile.
    int returned = 0;
    // The order within each list is kept, but reports of A and B may interleave in any way. A test
    // that depends on the order between two reports has to put them in the same list, or the later
    // one in caller.
    std::vector<Report> threadA, threadB;  // sent from two engine threads, side by side
    std::vector<Report> caller;            // then sent on the calling thread
    std::vector<std::string> chapHosts;    // appended to the CHAP host file while it runs
    // When false, the record goes back as the executor handed it over.
    bool fillRecord = true;
    std::string mainHost = "10.64.1.10", proxyHost = "10.64.1.11";
};
// Global because the engine entry is a plain function pointer with no context argument. RunOn sets
// it before Execute, and the engine threads just read it.
Script g_script;

// Fills a fixed record field. The field is zeroed first and at most N - 1 characters are copied,
// so the text ends in a null even when it is cut. An empty text gives an all-zero field, which is
// how a host that was not found is played.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Plays g_script in a fixed order: host file, both threads, the caller's reports, the record, the
// return value. The host file and the reports come even when the script returns a failure.
int ScriptedConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                    MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    // Slot 0 is a filler, so that phase numbers 1 to 4 index the array without a shift.
    const MivoryPhaseCallback callbacks[5] = {nullptr, first, second, third, fourth};
    const auto send = [&](const std::vector<Report>& reports) {
        for (const Report& r : reports) callbacks[r.phase](nullptr, nullptr, 0, r.result, r.value);
    };
    for (const std::string& host : g_script.chapHosts)
        pf::AppendPrivateLineOnce(FILE_CHAPHOSTS, host + "\n", 1u << 16);
    std::thread a([&] { send(g_script.threadA); });
    std::thread b([&] { send(g_script.threadB); });
    // Both threads are joined before the caller's list is sent, so the caller's reports arrive
    // after all of theirs. It also means no report can still be under way when the engine call
    // returns.
    a.join();
    b.join();
    send(g_script.caller);
    if (g_script.fillRecord) {
        Put(record->mainHostAddress, g_script.mainHost);
        Put(record->proxyHostAddress, g_script.proxyHost);
        Put(record->tfepAddress, "10.64.1.7");
        Put(record->ownAddress, "10.64.0.23");
        Put(record->peerAddress, "10.64.0.1");
        Put(record->dns1Address, "10.64.0.1");
        record->tfepPort = 13784;
    }
    return g_script.returned;
}

// A test in which every phase passes, with progress from all three threads.
Script Passing() {
    Script s;
    // Three reports in each list make nine, the count that the first test checks. Phase 3 is split
    // between thread B and the caller, so one phase gets reports from two threads.
    s.threadA = {{1, kProgress, 0x04200202}, {1, kProgress, 0x04100001}, {1, kProgress, 0x04100004}};
    s.threadB = {{2, kProgress, 0x04100001}, {2, kProgress, 0x04008201}, {3, kProgress, 0x04008003}};
    s.caller = {{3, kProgress, 0x04008002}, {4, kProgress, 0x04008501}, {4, kProgress, 0x04008503}};
    s.chapHosts = {"vek-lab-bras"};
    return s;
}

// Goes through MivGlobal, so it can be used just between SetUp and TearDown.
std::string ResultTextOf(std::uint32_t code) { return MivGlobal->ResultText(code); }

// One message as the receiver got it: value is the step for WM_PHASE_PROGRESS and the failure code
// for WM_PHASE_ERROR. Value is signed and as wide as a pointer, so the checks cast it to 32
// unsigned bits before they compare it with a code.
struct Posted {
    std::uint32_t message;
    std::uintptr_t phase;
    std::intptr_t value;
};

class ConnectExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        global = std::make_unique<TMivGlobal>();
        // MivGlobal is a bare pointer to the object the fixture owns. TearDown clears it before
        // that object is destroyed, so that it does not dangle between tests.
        MivGlobal = global.get();
        MivGlobal->MivoryConnectEntry = &ScriptedConnect;
        MivGlobal->WanDriverFound = true;
        ASSERT_FALSE(MivGlobal->WindowsInfo.TempFolder.empty());
    }
    void TearDown() override {
        MivGlobal = nullptr;
        // A run whose engine call returned a failure leaves this file behind. Without the removal
        // its host names would still be there for the next test.
        pf::RemovePrivateFile(FILE_CHAPHOSTS);
    }

    // Runs the executor on fresh results with the script.
    bool Run(const Script& script) {
        // New objects for each run, so a status of 0 afterwards means that the phase was not
        // reached, and no entry of an earlier case in the same test can be mistaken for one of
        // this run.
        ppp = std::make_unique<TMivDataConnectPPP>();
        ipt = std::make_unique<TMivDataConnectIPT>();
        terp = std::make_unique<TMivDataTerp>();
        vekaro = std::make_unique<TMivDataVekaro>();
        caches = std::make_unique<TMivDataCaches>();
        return RunOn(script, ppp.get(), ipt.get(), terp.get(), vekaro.get(), caches.get());
    }
    // Runs it on the given results.
    bool RunOn(const Script& script, TMivDataConnectPPP* p, TMivDataConnectIPT* i, TMivDataTerp* t, TMivDataVekaro* v,
               TMivDataCaches* c) {
        g_script = script;
        // Tests call this several times in a loop, so the messages of the case before have to go.
        // No lock is needed, as no engine thread is running at this point.
        posted.clear();
        TMivExecConnectVEK executor([this](std::uint32_t message, std::uintptr_t phase, std::intptr_t value) {
            // The receiver is called on the thread that reports, so A and B can be in here at the
            // same time.
            std::lock_guard<std::mutex> hold(lock);
            posted.push_back({message, phase, value});
            return true;
        });
        const bool passed = executor.Execute(p, i, t, v, c);
        executor.DataModuleDestroy();
        return passed;
    }
    // The failures posted to the page, in order.
    std::vector<std::uint32_t> Shown() const {
        // Reads posted without the lock, which is fine after a run because the engine's threads
        // have been joined by then.
        std::vector<std::uint32_t> shown;
        for (const Posted& p : posted)
            if (p.message == WM_PHASE_ERROR) shown.push_back(static_cast<std::uint32_t>(p.value));
        return shown;
    }
    // The five statuses in the order PPP, IP, front end, host, proxy. As the tests use them, 0 is
    // not run, 1 passed, 2 failed and 3 not determinable. It reads the fixture's own results, so
    // it needs a Run before it; RunOn alone does not create them.
    std::vector<std::int32_t> Statuses() const {
        return {ppp->Status, ipt->Status, terp->Status, vekaro->Status, caches->Status};
    }
    // Flattens all entries of a result into one list, each title in brackets and then its lines,
    // so that a single comparison covers both. An entry with an empty title starts with "[]".
    static std::vector<std::string> Entry(const TMivDataCustom& result) {
        std::vector<std::string> texts;
        for (const auto& info : result.Infos) {
            texts.push_back("[" + info->Title + "]");
            for (const std::string& line : info->Lines) texts.push_back(line);
        }
        return texts;
    }

    std::unique_ptr<TMivGlobal> global;
    std::unique_ptr<TMivDataConnectPPP> ppp;
    std::unique_ptr<TMivDataConnectIPT> ipt;
    std::unique_ptr<TMivDataTerp> terp;
    std::unique_ptr<TMivDataVekaro> vekaro;
    std::unique_ptr<TMivDataCaches> caches;
    std::mutex lock;
    std::vector<Posted> posted;
    mivtest::DialupClientStandIn dialupClient;
};

TEST_F(ConnectExecutorTest, APassingTestFillsAllFiveResults) {
    EXPECT_TRUE(Run(Passing()));
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(ppp->ChapHosts, (TMivStrings{"vek-lab-bras"}));
    // The record's fields go to different results: own, peer and DNS addresses to the IP result,
    // the front end's address and port to terp, the main host to vekaro and the proxy host to
    // caches. The script fills no second DNS server, hence the empty one.
    EXPECT_EQ(ipt->OwnAddress, "10.64.0.23");
    EXPECT_EQ(ipt->ServerAddress, "10.64.0.1");
    EXPECT_EQ(ipt->FirstDnsServer, "10.64.0.1");
    EXPECT_EQ(ipt->SecondDnsServer, "");
    EXPECT_EQ(terp->Address, "10.64.1.7");
    EXPECT_EQ(terp->Port, 13784);
    EXPECT_EQ(vekaro->Address, "10.64.1.10");
    EXPECT_EQ(caches->Address, "10.64.1.11");
    for (const TMivDataCustom* r : {static_cast<TMivDataCustom*>(ppp.get()), static_cast<TMivDataCustom*>(ipt.get()),
                                    static_cast<TMivDataCustom*>(terp.get())})
        EXPECT_TRUE(r->Infos.empty());
    // Every progress report, none lost; the CHAP host file is gone.
    EXPECT_EQ(posted.size(), 9u);
    for (const Posted& p : posted) EXPECT_EQ(p.message, WM_PHASE_PROGRESS);
    std::string content;
    EXPECT_FALSE(pf::ReadPrivateFile(FILE_CHAPHOSTS, &content));
}

TEST_F(ConnectExecutorTest, EachFailingPhaseIsRecordedAndTheLaterOnesAreNotRun) {
    // The doubled blanks and the blanks at the line ends belong to the expected text. Tidying them
    // makes the comparison fail.
    const std::vector<std::string> authLines = {"[ERR_PPP_AUTHERROR]", "Dieser Fehler sollte in der aktuellen Version nur in ",
                                                "dem Falle auftreten, wenn  ein Verbindungsaufbau  in ein ",
                                                "fremdes Netzwerk versucht wurde. "};
    struct Case {
        const char* what;
        int phase;
        std::uint32_t code;
        bool wanDriver;
        // Phases before the failed one stay at 1, the failed one gets 2 and later ones 0. For
        // phase 3 that is 1, 1, 2, 0, 0, although the script goes on to send progress of phase 4.
        // Phase 4 covers two results, so both get 2.
        std::vector<std::int32_t> statuses;
        std::vector<std::string> entry;  // of the failed result (both host results in phase 4)
    };
    // Code 0x84100805 appears twice on purpose. Without the WAN driver it gives eight lines of
    // installation advice under an empty title; with the driver it gives the usual title and the
    // one text of the code.
    const Case cases[] = {
        {"a refused login", 1, 0x84100003, true, {2, 0, 0, 0, 0}, authLines},
        {"another phase 1 failure", 1, 0x84200207, true, {2, 0, 0, 0, 0},
         {"[ERR_OXA_SOMEERROR]", "PPPoE - Zeitüberschreitung - Es konnte kein Breitband PoP erreicht werden"_cp}},
        {"no WAN line and no WAN driver", 2, 0x84100805, false, {1, 2, 0, 0, 0},
         {"[]", "Eine benötigte Funktionalität wurde nicht gefunden"_cp, "Diese wird normalerweise bei der Installation der",
          "VEK Client Software mitinstalliert.", "Um den Test komplett durchzuführen, müssen Sie entweder"_cp,
          "den VEK Client installieren oder führen Sie das folgende"_cp, "Programm aus : Tollbrook.exe",
          "Hinweis : Unter Win 98 und ME ist ein Windows Neustart erforderlich",
          "Danach starten Sie bitte diesen Test wieder"}},
        {"no WAN line with the WAN driver", 2, 0x84100805, true, {1, 2, 0, 0, 0},
         {"[ERR_OXA_SOMEERROR]", "WAN - Fehlende Verbindungskomponente"}},
        {"no front end", 3, 0x84100103, true, {1, 1, 2, 0, 0}, {"[ERR_OXA_SOMEERROR]", "IP - Zeitüberschreitung"_cp}},
        {"the look-ups", 4, 0x84008504, true, {1, 1, 1, 2, 2},
         {"[ERR_OXA_SOMEERROR]", "DNS Suche - Es konnte keine Addresse aufgelöst werden"_cp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in every pass, because the global object outlives the case and would keep the value
        // of the one before.
        MivGlobal->WanDriverFound = c.wanDriver;
        Script s = Passing();
        // The failure comes from an engine thread, the phase's end from the caller.
        s.threadB.push_back({c.phase, c.code, 0});
        EXPECT_FALSE(Run(s));
        EXPECT_EQ(Statuses(), c.statuses);
        // Indexed by phase, with slot 0 unused. For phase 4 it holds vekaro; caches is compared
        // with it separately below.
        TMivDataCustom* failed[] = {nullptr, ppp.get(), ipt.get(), terp.get(), vekaro.get()};
        EXPECT_EQ(Entry(*failed[c.phase]), std::vector<std::string>(c.entry.begin(), c.entry.end()));
        EXPECT_EQ(failed[c.phase]->ResultCode, static_cast<std::int32_t>(c.code));
        // The failure came as a report, while the engine call itself returned 0.
        EXPECT_EQ(failed[c.phase]->CallResult, 0);
        if (c.phase == 4) { EXPECT_EQ(Entry(*caches), Entry(*vekaro)); }
        // The CHAP host names of the run are there however it ended.
        EXPECT_EQ(ppp->ChapHosts, (TMivStrings{"vek-lab-bras"}));
        const auto error = std::find_if(posted.begin(), posted.end(), [](const Posted& p) { return p.message == WM_PHASE_ERROR; });
        ASSERT_NE(error, posted.end());
        EXPECT_EQ(error->phase, static_cast<std::uintptr_t>(c.phase));
        EXPECT_EQ(static_cast<std::uint32_t>(error->value), c.code);
    }
}

// A broken conduit may name the real failure in its value. If that is a failure code, it is shown
// in place of the conduit's own code; with 0 or 7 the conduit's code is shown itself.
TEST_F(ConnectExecutorTest, ABrokenConduitShowsTheFailureOfItsBoxOnce) {
    constexpr std::uint32_t kConduitBroken = 0x82000001;
    struct Case {
        const char* what;
        int phase;
        std::vector<Report> reports;
        std::vector<std::uint32_t> shown;  // the failures posted, in order
        std::string text;                  // of the failed result's entry
    };
    // In the first case the break carries 0x84100853 and the open's result repeats it, yet one
    // failure is posted. In the third the break names nothing, so its own code is posted, then
    // 0x84200207 as a second failure, and the result's entry takes the text of the latter.
    const Case cases[] = {
        {"the dial's error, then the open's result with it", 2,
         {{2, kConduitBroken, 0x84100853}, {2, 0x84100853, 0}},
         {0x84100853},
         "WAN - Das Einwahlgerät ist belegt oder nicht richtig eingerichtet"_cp},
        {"a link that breaks with a code of its own", 3, {{3, kConduitBroken, 0x84100112}}, {0x84100112},
         "IP - Verbindung zusammengebrochen"},
        {"a break that names nothing, then the open's result", 1,
         {{1, kConduitBroken, 0}, {1, 0x84200207, 0}},
         {kConduitBroken, 0x84200207},
         "PPPoE - Zeitüberschreitung - Es konnte kein Breitband PoP erreicht werden"_cp},
        {"a break whose parameter is no failure", 3, {{3, kConduitBroken, 7}}, {kConduitBroken},
         "Misc - Interner Setup Fehler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s = Passing();
        // Put ahead of the caller's progress and sent after both threads have ended, so the
        // failures arrive in exactly the listed order.
        s.caller.insert(s.caller.begin(), c.reports.begin(), c.reports.end());
        EXPECT_FALSE(Run(s));
        std::vector<std::uint32_t> shown;
        for (const Posted& p : posted)
            if (p.message == WM_PHASE_ERROR) shown.push_back(static_cast<std::uint32_t>(p.value));
        EXPECT_EQ(shown, c.shown);
        TMivDataCustom* failed[] = {nullptr, ppp.get(), ipt.get(), terp.get()};
        ASSERT_EQ(failed[c.phase]->Infos.size(), 1u);
        EXPECT_EQ(failed[c.phase]->Infos[0]->Lines.front(), c.text);
        // When several failures are shown, the last one is what the result records.
        EXPECT_EQ(static_cast<std::uint32_t>(failed[c.phase]->ResultCode), c.shown.back());
    }
}

// The concentrator hangs up after it refused the login: its PADT is the end of the refusal, not
// a failure of its own, whether it comes before the refusal's report (as the engine's conduit
// reported them: the hang-up from the PPPoE box, then the open's result) or after it. Only a
// hang-up that its phase follows with nothing else is shown, once.
TEST_F(ConnectExecutorTest, AHangUpOfTheConcentratorShowsOnlyTheFailureItEnds) {
    constexpr std::uint32_t kBroken = 0x82000001, kPadt = 0x84200210, kRefused = 0x84100003;
    const Report hangUp = {1, kBroken, kPadt};
    // What phase 1 reports until the refusal, as the lab's concentrator gives it.
    const std::vector<Report> login = {{1, kProgress, 0x02000001}, {1, kProgress, 0x04200201}, {1, kProgress, 0x04200202},
                                       {1, kProgress, 0x04100001}, {1, kProgress, 0x04100002}, {1, kProgress, 0x04100005}};
    const std::vector<std::string> refusal = {"[ERR_PPP_AUTHERROR]", "Dieser Fehler sollte in der aktuellen Version nur in ",
                                              "dem Falle auftreten, wenn  ein Verbindungsaufbau  in ein ",
                                              "fremdes Netzwerk versucht wurde. "};
    struct Case {
        const char* what;
        std::vector<Report> reports;  // after the login's progress, from the session's thread
        std::vector<std::uint32_t> shown;
        std::vector<std::string> entry;
    };
    // In the first case progress comes between the hang-up and the refusal, and still just the
    // refusal is shown. A posted failure cannot be taken back, so the hang-up has to wait until
    // its phase reports another failure or the run ends.
    const Case cases[] = {
        {"the hang-up, then the refusal as the open's result", {hangUp, {1, kProgress, 0x04100006}, {1, kRefused, 0}},
         {kRefused}, refusal},
        {"the refusal, then the hang-up and the open's result", {{1, kRefused, 0}, hangUp, {1, kRefused, 0}},
         {kRefused}, refusal},
        {"the hang-up alone, with the open's result", {hangUp, {1, kPadt, 0}}, {kPadt},
         {"[ERR_OXA_SOMEERROR]", "PPPoE - Fehler beim PADT"}},
        {"the hang-up alone, with nothing after it", {hangUp}, {kPadt}, {"[ERR_OXA_SOMEERROR]", "PPPoE - Fehler beim PADT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built from nothing instead of from Passing, so that all reports come from one thread and
        // the last message posted is predictable.
        Script s;
        s.threadA = login;
        s.threadA.insert(s.threadA.end(), c.reports.begin(), c.reports.end());
        s.chapHosts = {"vek-lab-bras"};
        EXPECT_FALSE(Run(s));
        EXPECT_EQ(Shown(), c.shown);
        EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{2, 0, 0, 0, 0}));
        EXPECT_EQ(Entry(*ppp), c.entry);
        EXPECT_EQ(static_cast<std::uint32_t>(ppp->ResultCode), c.shown.back());
        // Static, so the failure can still be read after the executor of the run is gone.
        EXPECT_EQ(TMivExecConnectVEK::PhaseError(1), c.shown.back());
        // The progress reports pass as they came, the failure last.
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back().message, WM_PHASE_ERROR);
        const auto progress = [](const Report& r) { return r.result == kProgress; };
        // Holding back the hang-up must not hold back or drop progress. The login gives six
        // messages, and the first case adds one after the hang-up, which makes seven.
        EXPECT_EQ(std::count_if(posted.begin(), posted.end(), [](const Posted& p) { return p.message == WM_PHASE_PROGRESS; }),
                  std::count_if(login.begin(), login.end(), progress) +
                      std::count_if(c.reports.begin(), c.reports.end(), progress));
    }
}

TEST_F(ConnectExecutorTest, AFailedDialCarriesWhatTheSystemKnowsOfIt) {
    struct Case {
        const char* what;
        std::uint32_t code;
        bool wanDriver, kernelPpp;
        pf::ras::PppdFailure pppd;
        std::vector<std::string> tail;  // the entry's lines after its usual ones
    };
    // The lines depend on what is known besides the code: a kernel without PPP adds the kernel
    // line, a message from pppd is quoted, and pppd status 4 without words gives the kernel line
    // as well. With nothing known, nothing is added. In the last case each quotation mark, three
    // bytes in UTF-8, becomes the single byte 0x84 or 0x93.
    const Case cases[] = {
        {"no WAN line: the kernel has no PPP", 0x84100805, true, false, {},
         {"Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp}},
        {"no WAN line and no driver: the same line after the eight", 0x84100805, false, false, {},
         {"Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp}},
        {"no WAN line, the client all there", 0x84100805, true, true, {}, {}},
        {"pppd ended on a fault", 0x84100853, true, true, {2, "In file /etc/ppp/peers/mivory: unrecognized option"},
         {"Letzte Meldung von pppd : In file /etc/ppp/peers/mivory: unrecognized option"}},
        {"pppd found no kernel PPP", 0x84100853, true, true, {4, ""},
         {"Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp}},
        {"pppd's words are UTF-8, the result's code page 1252", 0x8410088D, true, true, {19, "Zugang für „gast“ verweigert"},
         {"Letzte Meldung von pppd : Zugang f\xFCr \x84gast\x93 verweigert"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MivGlobal->WanDriverFound = c.wanDriver;
        mivtest::DialupClientStandIn::SetKernelPpp(c.kernelPpp);
        // Also set when the case has no pppd failure, since the value is kept outside the fixture
        // and the previous case's message would otherwise turn up here.
        pf::ras::SetLastPppdFailureForTest(c.pppd);
        Script s = Passing();
        s.threadB.push_back({2, c.code, 0});
        EXPECT_FALSE(Run(s));
        ASSERT_EQ(ipt->Infos.size(), 1u);
        const TMivStrings& lines = ipt->Infos[0]->Lines;
        // The usual lines are one result text, or the eight of advice when the driver is missing.
        // So the second case expects 8 + 1 = 9 lines.
        const std::size_t head = c.wanDriver ? 1 : 8;
        // Has to stop the test on a mismatch, because the iterators below start at head and would
        // run past the end of a shorter list.
        ASSERT_EQ(lines.size(), head + c.tail.size());
        if (c.wanDriver) { EXPECT_EQ(lines[0], ResultTextOf(c.code)); }
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(head), lines.end()), c.tail);
    }
}

// A kernel without PPP: the engine's own session to the access server came up, but this PC can
// speak PPP on no line, and the dial-up could not start. The PPP check has failed with the
// dial-up, so that the quick overviews agree with the detail.
TEST_F(ConnectExecutorTest, AKernelWithoutPppFailsThePppCheckWithTheDialUp) {
    const std::string noPpp = "Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp;
    struct Case {
        const char* what;
        std::uint32_t code;
        bool wanDriver, kernelPpp;
        pf::ras::PppdFailure pppd;
        bool pppFailed;
    };
    const Case cases[] = {
        {"no WAN line: the kernel has no PPP", 0x84100805, true, false, {}, true},
        {"no WAN line and no driver: the kernel has no PPP", 0x84100805, false, false, {}, true},
        {"pppd found no kernel PPP", 0x84100853, true, true, {4, ""}, true},
        {"no WAN line, the client all there", 0x84100805, true, true, {}, false},
        {"pppd ended on a fault of its own", 0x84100853, true, true, {2, "unrecognized option"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MivGlobal->WanDriverFound = c.wanDriver;
        mivtest::DialupClientStandIn::SetKernelPpp(c.kernelPpp);
        pf::ras::SetLastPppdFailureForTest(c.pppd);
        // The run writes straight into the tree's own results, so the reports built below show
        // what it left. The fixture's result pointers stay null in this test, so Statuses cannot
        // be used here.
        TMivResultTree tree;
        Script s = Passing();
        s.threadB.push_back({2, c.code, 0});
        EXPECT_FALSE(RunOn(s, tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET),
                           tree.Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET), tree.Find<TMivDataTerp>(TREE_FINDTERP_VEKNET),
                           tree.Find<TMivDataVekaro>(TREE_LOOKUPVEK_VEKNET),
                           tree.Find<TMivDataCaches>(TREE_LOOKUPPROXY_VEKNET)));
        // What the final page and both quick overviews read.
        EXPECT_EQ(tree.GetDataStatus(TREE_CONNECTPPP_VEKNET), c.pppFailed ? 2 : 1);
        EXPECT_EQ(tree.GetDataStatus(TREE_CONNECTIPT_VEKNET), 2);
        const TMivDataCustom& ppp = *tree.FindData(TREE_CONNECTPPP_VEKNET);
        if (c.pppFailed) {
            EXPECT_EQ(Entry(ppp), (std::vector<std::string>{"[ERR_OXA_SOMEERROR]", noPpp}));
            // The PPP result takes over the code of the failed dial-up, though its entry names the
            // missing kernel support and not the text of that code.
            EXPECT_EQ(static_cast<std::uint32_t>(ppp.ResultCode), c.code);
            EXPECT_EQ(ppp.CallResult, 0);
        } else {
            EXPECT_TRUE(ppp.Infos.empty());
        }
        EXPECT_EQ(tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET)->ChapHosts, (TMivStrings{"vek-lab-bras"}));
        TMivStrings text, html;
        tree.BuildTextReport(&text);
        tree.BuildHtmlReport(&html);
        const std::string line = c.pppFailed ? "    Netzwerk (PPP) : ist FEHLGESCHLAGEN" : "    Netzwerk (PPP) : war erfolgreich";
        EXPECT_NE(std::find(text.begin(), text.end(), line), text.end());
        EXPECT_NE(std::find(text.begin(), text.end(), "    Netzwerk (IP) : ist FEHLGESCHLAGEN"), text.end());
        // The HTML report puts the label and its outcome in two successive lines. The row is found
        // by its label, and the line after it must exist before it is read.
        const auto row = std::find(html.begin(), html.end(), "<td width=300>Netzwerk (PPP)</td>");
        ASSERT_NE(row, html.end());
        ASSERT_NE(row + 1, html.end());
        EXPECT_EQ(row[1], c.pppFailed ? "<td width=350><FONT COLOR=\"#FF0000\">Fehlgeschlagen</FONT></td>"
                                      : "<td width=350><FONT COLOR=\"#004080\">Erfolgreich</FONT></td>");
    }
}

TEST_F(ConnectExecutorTest, AnEmptyHostAddressIsNotDeterminableAndNoFailure) {
    Script s = Passing();
    // Put turns this into an all-zero field. Just the proxy result changes, to 3, and Execute
    // still returns true.
    s.proxyHost = "";
    EXPECT_TRUE(Run(s));
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{1, 1, 1, 1, 3}));
}

TEST_F(ConnectExecutorTest, AnEngineThatCouldNotSetUpTheTestLeavesEverythingNotRun) {
    Script s = Passing();
    // The script still sends all its passing reports and writes the host file. The return value
    // outweighs them: no status changes, and the host names are neither taken over nor removed.
    s.returned = 1;
    s.fillRecord = false;
    EXPECT_FALSE(Run(s));
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(ppp->ChapHosts.empty());
    for (const TMivDataCustom* r : {static_cast<TMivDataCustom*>(ppp.get()), static_cast<TMivDataCustom*>(caches.get())})
        EXPECT_TRUE(r->Infos.empty());
    std::string content;
    EXPECT_TRUE(pf::ReadPrivateFile(FILE_CHAPHOSTS, &content)) << "what the engine wrote stays";
}

// The first run leaves two things behind: a failure in the slot of phase 2 and a host file with
// "stale-bras". The engine appends to that file, so the second run has to be rid of the old
// content to end up with its own two names.
TEST_F(ConnectExecutorTest, ARunAfterAFailureSeesOnlyItsOwnReportsAndHosts) {
    Script failing = Passing();
    failing.threadA.push_back({2, 0x84100805, 0});
    failing.returned = 1;  // and the CHAP host file stays behind
    failing.chapHosts = {"stale-bras"};
    EXPECT_FALSE(Run(failing));

    Script passing = Passing();
    passing.chapHosts = {"vek-lab-bras", "vek-lab-bras-2"};
    EXPECT_TRUE(Run(passing));
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(ppp->ChapHosts, (TMivStrings{"vek-lab-bras", "vek-lab-bras-2"}));
    EXPECT_EQ(TMivExecConnectVEK::PhaseError(2), 0u);
}

TEST_F(ConnectExecutorTest, ReportsFromEachThreadArriveInTheirOrder) {
    Script s;
    for (std::uint32_t i = 0; i < 200; ++i) {
        // Each list has its own phase and its own range of values, 200 long, so a message shows
        // which thread sent it and at which place.
        s.threadA.push_back({1, kProgress, 0x1000 + i});
        s.threadB.push_back({2, kProgress, 0x2000 + i});
        s.caller.push_back({3, kProgress, 0x3000 + i});
    }
    // The outcome does not matter here, just the messages.
    Run(s);
    ASSERT_EQ(posted.size(), 600u);
    // The next value expected from each phase, with slot 0 unused. Phases may mix freely, but a
    // lost, doubled or swapped report within one phase breaks its count.
    std::uint32_t next[4] = {0, 0x1000, 0x2000, 0x3000};
    for (const Posted& p : posted) {
        // The bounds are asserted first because the phase indexes next, which has four slots.
        ASSERT_GE(p.phase, 1u);
        ASSERT_LE(p.phase, 3u);
        EXPECT_EQ(static_cast<std::uint32_t>(p.value), next[p.phase]++);
    }
}

TEST_F(ConnectExecutorTest, CallbacksIgnoreWhatIsNeitherProgressNorFailureAndPostNothingWithoutReceiver) {
    // The callbacks are static and are called here directly, as the engine would do it. Value 5
    // has no effect with these results.
    for (const std::uint32_t result : {0u, 1u, 3u, 4u}) TMivExecConnectVEK::ConnectPhase1Callback(nullptr, nullptr, 0, result, 5);
    EXPECT_EQ(TMivExecConnectVEK::PhaseError(1), 0u);
    // No executor: no receiver. The slot still keeps the failure.
    TMivExecConnectVEK::ConnectPhase3Callback(nullptr, nullptr, 0, 0x84100103, 0);
    // The slots belong to the class and not to an executor, so a failure is kept even when there
    // is nobody to post it to.
    EXPECT_EQ(TMivExecConnectVEK::PhaseError(3), 0x84100103u);
    EXPECT_TRUE(posted.empty());
}

TEST_F(ConnectExecutorTest, AMissingResultRunsNothing) {
    TMivDataConnectPPP p;
    TMivDataConnectIPT i;
    TMivDataTerp t;
    TMivDataVekaro v;
    // A script that would pass. Had the engine been called in spite of the null result, there
    // would be reports and a filled record to work with, and the status below could show it.
    g_script = Passing();
    TMivExecConnectVEK executor({});
    // One missing result is enough to refuse the whole run, and the four that were given stay
    // untouched, as the PPP status shows.
    EXPECT_FALSE(executor.Execute(&p, &i, &t, &v, nullptr));
    EXPECT_EQ(p.Status, 0);
}

}  // namespace
