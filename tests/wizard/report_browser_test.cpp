// The HTML report in a real browser engine: headless Chromium renders each saved report to a PNG
// under the build folder, and its parsed document shows the German text decoded from code page
// 1252 and outside names as text, not markup. Chromium runs inside a network namespace of the
// test's own, so nothing it might send leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"
#include "tests/wizard/report_scenarios.h"
#include "wizard/miv_cla_bas_reportfile.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 2400;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The browser's log lines that name the page and report a console message or a load failure.
std::string PageComplaints(const std::string& log, const std::string& url) {
    std::string complaints;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if ((line.find("CONSOLE") != std::string::npos || line.find("net::ERR_") != std::string::npos) &&
            line.find(url) != std::string::npos)
            complaints += line + "\n";
        start = end + 1;
    }
    return complaints;
}

class ReportInBrowser : public testing::TestWithParam<mivtest::ReportScenario> {
protected:
    void SetUp() override {
        m_chromium = mivtest::FindProgram("chromium");
        std::string why;
        const bool ci = std::getenv("CI") != nullptr;
        if (m_chromium.empty()) {
            if (ci) FAIL() << "chromium is not installed";
            GTEST_SKIP() << "chromium is not installed";
        }
        if (!mivtest::CanMakeNetNamespaces(&why)) {
            if (ci) FAIL() << why;
            GTEST_SKIP() << why;
        }
    }

    // Runs Chromium on the page inside the namespace; its exit code, standard output and error.
    int RunChromium(const mivtest::NetNamespace& ns, const std::string& home, const std::vector<std::string>& extra,
                    const std::string& url, std::string* out, std::string* err) {
        std::vector<std::string> args = {m_chromium,
                                          "--headless",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--lang=de-DE",
                                          "--user-data-dir=" + home + "/profile-" + std::to_string(m_runs++),
                                          "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
                                          "--enable-logging=stderr",
                                          "--v=0"};
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        const std::string outPath = home + "/stdout", errPath = home + "/stderr";
        const int code = ns.RunInChild([&] {
            // Its own home and caches, never the user's; a hung browser ends after two minutes.
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
            const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) return 125;
            ::alarm(120);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            return 127;
        });
        *out = ReadFile(outPath);
        *err = ReadFile(errPath);
        return code;
    }

    std::string m_chromium;
    int m_runs = 0;
};

TEST_P(ReportInBrowser, RendersWithoutErrors) {
    const mivtest::ReportScenario& scenario = GetParam();
    mivtest::TempFolders folders("miv-browser", {{"MIV_PRIVATE_DIR", "private"}}, true);
    auto tree = mivtest::MakeScenarioTree(scenario);
    std::string report, error;
    ASSERT_TRUE(SaveHtmlReport(*tree, &report, &error)) << error;

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const std::string home = folders.Path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const std::string url = "file://" + report;

    const std::string pictures = std::string(MIV_BINARY_DIR) + "/wizard-reports";
    ::mkdir(pictures.c_str(), 0755);
    const std::string png = pictures + "/" + scenario.name + ".png";
    ::unlink(png.c_str());
    std::string out, err;
    ASSERT_EQ(RunChromium(ns, home, {"--screenshot=" + png}, url, &out, &err), 0) << err;
    const std::string picture = ReadFile(png);
    ASSERT_GT(picture.size(), 24u) << err;
    EXPECT_EQ(picture.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(picture.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(picture, 16), static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(BigEndian32(picture, 20), static_cast<std::uint32_t>(kHeight));
    // The page itself reported nothing: no console line and no load failure of the report
    // (lines of the browser's own pages do not count).
    EXPECT_EQ(PageComplaints(err, url), "") << err;

    ASSERT_EQ(RunChromium(ns, home, {"--dump-dom"}, url, &out, &err), 0) << err;
    EXPECT_NE(out.find("<h3>Schnellübersicht</h3>"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("Detailübersicht : Verbindungsprotokoll"), std::string::npos);
    EXPECT_EQ(out.find("</html>"), out.rfind("</html>"));
    if (std::string(scenario.name) == "all_passed") {
        // The access concentrator's and a CHAP authenticator's names arrive as text.
        EXPECT_NE(out.find("BRAS-Nord &lt;Vekaro &amp; \"Partner\"&gt;"), std::string::npos);
        EXPECT_NE(out.find("lns-ffm &lt;2&gt; &amp; co"), std::string::npos);
        EXPECT_NE(out.find("Vekaro Analogmodem für Tests"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(States, ReportInBrowser, testing::ValuesIn(mivtest::ReportScenarios()),
                         [](const testing::TestParamInfo<mivtest::ReportScenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
