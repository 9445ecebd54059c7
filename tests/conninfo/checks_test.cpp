// What the connection information page looks at on the machine: the client programs' mutexes
// under each system's naming rule, and the key-by-key removal of its report section that it
// runs on Windows 9x.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conninfo/ConChecks.h"
#include "conninfo/ConSummaryKeys.h"
#include "platform/ipc/shared_objects.h"
#include "platform/system/os_version.h"
#include "tests/support/temp_folders.h"

namespace {

// The system the page believes it runs on, for one scope.
class Personality {
public:
    // The address of m_personality is handed over, so the object must stay alive and in place
    // while the override is in force; here it is a local of the loop body. A text that cannot be
    // parsed is recorded as a failure and printed, and the test goes on.
    explicit Personality(const char* text) {
        EXPECT_TRUE(pf::ParseOsPersonality(text, &m_personality)) << text;
        pf::SetOsPersonalityForTest(&m_personality);
    }
    // Null takes the override away instead of bringing back an earlier one, so these scopes must
    // not be nested: the end of an inner one would also end the outer one.
    ~Personality() { pf::SetOsPersonalityForTest(nullptr); }

private:
    pf::OsPersonality m_personality;
};

// These three and the 6.1 system in the table below stand on both sides of the boundary: 5.0 is
// still expected without the prefix, 5.1 is the first with it.
constexpr const char* kWin98SE = "1:4.10.2222: A ";
constexpr const char* kWin2000 = "2:5.0.2195:Service Pack 4";
constexpr const char* kWinXP = "2:5.1.2600:Service Pack 3";

// Runs four systems against four mutexes. For each pair it checks the name the page builds, then
// asks before, during and after the mutex is held.
TEST(ConChecks, MutexNamesTakeTheGlobalPrefixFromXpOn) {
    struct Case {
        const char* system;
        bool xpOrLater;
    } cases[] = {{kWin98SE, false}, {kWin2000, false}, {kWinXP, true}, {"2:6.1.7601:Service Pack 1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        Personality personality(c.system);
        EXPECT_EQ(IsWinXPOrLater(), c.xpOrLater);
        // The lambdas capture nothing and so convert to plain function pointers. Both client names
        // lead to IsVekClientRunning, so either one alone must be enough for a yes. What the calls
        // write to opened and variant is dropped here; the two tests below check it.
        struct Probe {
            const char* mutex;
            bool (*ask)();
        } probes[] = {
            {"_VEK_OnlineMutex", [] { int opened = 7; return IsVekOnline(&opened); }},
            {"_Pym_AppMutex", [] { int opened = 7; return IsPymRunning(&opened); }},
            {"_VEK_AppMutex", [] { int opened = 7, variant = 7; return IsVekClientRunning(&opened, &variant); }},
            {"_VEKT_AppMutex", [] { int opened = 7, variant = 7; return IsVekClientRunning(&opened, &variant); }},
        };
        for (const Probe& probe : probes) {
            SCOPED_TRACE(probe.mutex);
            EXPECT_EQ(ConMutexName(probe.mutex), (c.xpOrLater ? std::string("Global\\") : std::string()) + probe.mutex);
            // Must be false before anything is held. Otherwise the yes inside the loop could come
            // from a mutex left by an earlier pass.
            EXPECT_FALSE(probe.ask());
            // The user's objects have one namespace: the client's mutex is seen under either
            // form of its name, whichever the client used.
            for (const char* prefix : {"", "Global\\"}) {
                SCOPED_TRACE(prefix);
                // Held for one pass of the loop and let go before the next prefix, so the two
                // forms are tried one at a time. On XP with the empty prefix, for example,
                // "_VEK_OnlineMutex" is held while the page asks for "Global\_VEK_OnlineMutex",
                // and the answer must still be yes.
                auto held = pf::ipc::Presence::Hold(std::string(prefix) + probe.mutex);
                ASSERT_TRUE(held);
                EXPECT_TRUE(probe.ask());
            }
            // The answer has to go back to no once the holder is gone, which shows that nothing is
            // remembered between calls.
            EXPECT_FALSE(probe.ask());
        }
    }
}

TEST(ConChecks, ProbeTellsWhetherTheMutexCouldBeOpened) {
    // Starts at 7, a value that is neither answer, so the 0 below can only have been written by
    // ProbeMutex. A call that left opened alone on failure would be noticed.
    int opened = 7;
    EXPECT_FALSE(ProbeMutex("Global\\_VEK_ProbeMutex", &opened));
    EXPECT_EQ(opened, 0);
    auto held = pf::ipc::Presence::Hold("Global\\_VEK_ProbeMutex");
    ASSERT_TRUE(held);
    // Set back to 7 so that the 1 is known to come from this second call.
    opened = 7;
    EXPECT_TRUE(ProbeMutex("Global\\_VEK_ProbeMutex", &opened));
    EXPECT_EQ(opened, 1);
}

// The first client program wins over the second; both are always probed.
TEST(ConChecks, ClientVariantsInTheirOrder) {
    // Variant 0 is expected both for the first client and for no client, so it means something
    // only together with the return value. Only {false, true} gives 1.
    struct Case {
        bool first, second;
        bool running;
        int variant;
    } cases[] = {{false, false, false, 0}, {true, false, true, 0}, {false, true, true, 1}, {true, true, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + std::to_string(c.second));
        // Both live until the end of the pass, so the next case starts with neither mutex held.
        std::unique_ptr<pf::ipc::Presence> first, second;
        if (c.first) first = pf::ipc::Presence::Hold("Global\\_VEK_AppMutex");
        if (c.second) second = pf::ipc::Presence::Hold("Global\\_VEKT_AppMutex");
        // Hold gives a null pointer when it fails. Comparing with the case keeps a failed hold
        // from quietly turning, say, {true, true} into {false, true}.
        ASSERT_EQ(static_cast<bool>(first), c.first);
        ASSERT_EQ(static_cast<bool>(second), c.second);
        int opened = 7, variant = 7;
        EXPECT_EQ(IsVekClientRunning(&opened, &variant), c.running);
        EXPECT_EQ(variant, c.variant);
        // Where only the second client is there, the probe of the first one fails, yet opened must
        // end as 1.
        EXPECT_EQ(opened, c.running ? 1 : 0);
    }
}

// --- the key-by-key removal ------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    // Binary, so that the carriage returns of the file reach the caller unchanged. A file that
    // cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The keys of the file's section lines, in file order.
std::vector<std::string> Keys(const std::string& path) {
    // Section headers are skipped but their keys are not, so the result runs across the whole file
    // and also shows changes in the neighbouring sections.
    std::vector<std::string> keys;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        // getline takes away the line feed only; without this step an empty CRLF line would count
        // as a key.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '[') continue;
        // Every key repeats itself: "Location1=Location1=...".
        const std::size_t first = line.find('=');
        // A line without "=" gives npos, and substr then returns the whole line, so a torn
        // remainder would appear in the list and fail the comparison.
        keys.push_back(line.substr(0, first));
    }
    return keys;
}

// The connection number comes first and the location second: Connection(3, 1) is "Connection3 at
// Location1".
std::string Connection(int c, int location) {
    return "Connection" + std::to_string(c) + " at Location" + std::to_string(location);
}

// One section line of the page's form: the key twice, then the value.
std::string Line(const std::string& key, const std::string& value) { return key + "=" + key + "=" + value + "\r\n"; }

// The removal goes one past each count. With TotalLocations 2, Locations 1 to 3 go and Location4
// stays; with TotalConnections 2, Connections 1 to 3 go and Connection4 stays. A missing
// TotalLocations acts like 0 and so still takes Location1.
TEST(ConSummaryKeys, RemovesTheLocationAndConnectionKeysTheFileCounts) {
    // Shared by several cases: the count says 2 but four connections follow, so wherever this
    // location is removed just Connection4 at Location1 is left.
    const std::string location1 = Line("Location1", "TotalConnections: 2, Name: Zuhause, Tries: 3,Current Location") +
                                  Line(Connection(1, 1), "Name: a, Tries: 1, Device: d ") +
                                  Line(Connection(2, 1), "Name: b, Tries: 1, Device: d ") +
                                  Line(Connection(3, 1), "one more than the count") +
                                  Line(Connection(4, 1), "beyond");
    struct Case {
        const char* what;
        std::string lines;
        std::vector<std::string> left;
    };
    // The count's length runs from the colon to the comma. " 00000001" has 9 characters, is read
    // as 1 and takes Connections 1 and 2; " 000000001" has 10 and takes no connection. That
    // differs from a count of 0, which takes Connection1, as Location3 in the first case shows.
    // Huge counts stop at 1024, so 1025 goes and 1026 stays. Absent locations in between do not
    // end the run, but a present line without a readable count does.
    const std::vector<Case> cases = {
        {"two locations and one more",
         Line("Device1", "Modem") + Line("TotalLocations", "2") + location1 +
             Line("Location2", "TotalConnections: 1, Name: Buero, Tries: 1") + Line(Connection(1, 2), "x") +
             Line(Connection(2, 2), "x") + Line(Connection(3, 2), "beyond") +
             Line("Location3", "TotalConnections: 0, Name: , Tries: 0") + Line(Connection(1, 3), "x") +
             Line("Location4", "TotalConnections: 0, Name: beyond, Tries: 0"),
         {"Device1", "TotalLocations", Connection(4, 1), Connection(3, 2), "Location4"}},
        {"no location count: the first location only",
         location1 + Line("Location2", "TotalConnections: 1, Name: Buero, Tries: 1") + Line(Connection(1, 2), "x"),
         {Connection(4, 1), "Location2", Connection(1, 2)}},
        {"a line without its connection count ends the removal",
         Line("TotalLocations", "3") + location1 + Line("Location2", "Name: Buero, Tries: 1") + Line(Connection(1, 2), "x") +
             Line("Location3", "TotalConnections: 1, Name: C, Tries: 1"),
         {"TotalLocations", Connection(4, 1), "Location2", Connection(1, 2), "Location3"}},
        {"no comma behind the count ends the removal",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections: 2") + Line(Connection(1, 1), "x"),
         {"TotalLocations", "Location1", Connection(1, 1)}},
        {"a negative location count removes nothing",
         Line("TotalLocations", "-3") + location1, {"TotalLocations", "Location1", Connection(1, 1), Connection(2, 1),
                                                    Connection(3, 1), Connection(4, 1)}},
        {"a huge location count is bounded",
         Line("TotalLocations", "99999999999999999999") + location1 +
             Line("Location1025", "TotalConnections: 0, Name: last the page writes, Tries: 0") +
             Line("Location1026", "TotalConnections: 0, Name: beyond, Tries: 0"),
         {"TotalLocations", Connection(4, 1), "Location1026"}},
        {"a count of length 0 removes the location only",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections:, Name: A, Tries: 1") + Line(Connection(1, 1), "x"),
         {"TotalLocations", Connection(1, 1)}},
        {"a count of length 1",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections:1, Name: A, Tries: 1") + Line(Connection(1, 1), "x") +
             Line(Connection(2, 1), "x") + Line(Connection(3, 1), "beyond"),
         {"TotalLocations", Connection(3, 1)}},
        {"a count of length 9",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections: 00000001, Name: A, Tries: 1") +
             Line(Connection(1, 1), "x") + Line(Connection(2, 1), "x") + Line(Connection(3, 1), "beyond"),
         {"TotalLocations", Connection(3, 1)}},
        {"a count of length 10 removes the location only",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections: 000000001, Name: A, Tries: 1") +
             Line(Connection(1, 1), "x") + Line(Connection(2, 1), "x"),
         {"TotalLocations", Connection(1, 1), Connection(2, 1)}},
        {"a negative connection count removes the location only",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections: -1, Name: A, Tries: 1") + Line(Connection(1, 1), "x"),
         {"TotalLocations", Connection(1, 1)}},
        {"a huge connection count is bounded",
         Line("TotalLocations", "1") + Line("Location1", "TotalConnections:999999999, Name: A, Tries: 1") +
             Line(Connection(1, 1), "x") + Line(Connection(1024, 1), "the last the page writes") +
             Line(Connection(1025, 1), "one more than the page writes") + Line(Connection(1026, 1), "beyond"),
         {"TotalLocations", Connection(1026, 1)}},
        {"an empty section", "", {}},
    };
    mivtest::TempFolders folders("conkeys", {}, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = folders.Path("Velsa.ini");
        {
            // Truncated anew for each case and closed by the end of the block, so the bytes are in
            // the file before the removal opens it. The sections before and after hold keys named
            // like the ones to be removed, and these must survive.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << "[Other]\r\nLocation1=kept\r\n[CONNECTIVITY SUMMARY]\r\n" << c.lines << "[After]\r\nTotalLocations=kept\r\n";
        }
        RemoveSummaryKeysOneByOne(file);
        // Keys does not tell sections apart, so the survivors are framed by the one key of [Other]
        // and the one key of [After].
        std::vector<std::string> left = {"Location1"};
        left.insert(left.end(), c.left.begin(), c.left.end());
        left.push_back("TotalLocations");
        EXPECT_EQ(Keys(file), left) << ReadFile(file);
    }
}

// The removal must not create the file as a side effect of looking for its section.
TEST(ConSummaryKeys, AMissingFileStaysMissing) {
    mivtest::TempFolders folders("conkeys", {}, true);
    const std::string file = folders.Path("none.ini");
    RemoveSummaryKeysOneByOne(file);
    std::ifstream in(file);
    EXPECT_FALSE(in.good());
}

}  // namespace
