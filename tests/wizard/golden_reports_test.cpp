// The HTML report and the text protocol, byte for byte, in the states the wizard's checks leave:
// code page 1252, CR LF after every line. MIV_WRITE_GOLDEN=1 writes the files anew (to review).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/wizard/report_scenarios.h"
#include "wizard/miv_cla_bas_reportfile.h"

namespace {

// The path starts at the source directory, so a writing run replaces the files in the source tree
// itself.
std::string GoldenPath(const std::string& file) { return std::string(MIV_SOURCE_DIR) + "/tests/wizard/golden/" + file; }

// Binary mode keeps CR LF as two bytes on every platform. A file that can't be opened reads as an
// empty string, which the caller has to reject.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CompareWithGolden(const std::string& file, const std::string& bytes) {
    const char* write = std::getenv("MIV_WRITE_GOLDEN");
    // Only the exact value "1" writes. That run returns before any comparison, so the test passes
    // whatever the report holds.
    if (write && std::string(write) == "1") {
        std::ofstream(GoldenPath(file), std::ios::binary | std::ios::trunc) << bytes;
        return;
    }
    const std::string golden = ReadFile(GoldenPath(file));
    ASSERT_FALSE(golden.empty()) << GoldenPath(file);
    if (golden == bytes) return;
    // Name the first line that differs.
    std::size_t line = 1, pos = 0;
    while (pos < golden.size() && pos < bytes.size() && golden[pos] == bytes[pos]) {
        if (golden[pos] == '\n') ++line;
        ++pos;
    }
    FAIL() << file << " differs from line " << line << " on (byte " << pos << ")";
}

class GoldenReports : public testing::TestWithParam<mivtest::ReportScenario> {};

TEST_P(GoldenReports, HtmlReport) {
    auto tree = mivtest::MakeScenarioTree(GetParam());
    TMivStrings lines;
    tree->BuildHtmlReport(&lines);
    CompareWithGolden(std::string(GetParam().name) + ".html.bin", ReportFileBytes(lines));
}

TEST_P(GoldenReports, TextProtocol) {
    auto tree = mivtest::MakeScenarioTree(GetParam());
    TMivStrings lines;
    tree->BuildTextReport(&lines);
    CompareWithGolden(std::string(GetParam().name) + ".txt.bin", ReportFileBytes(lines));
}

INSTANTIATE_TEST_SUITE_P(States, GoldenReports, testing::ValuesIn(mivtest::ReportScenarios()),
                         [](const testing::TestParamInfo<mivtest::ReportScenario>& info) {
                             // The name also forms the golden file's name, so it must be unique
                             // and fit for a test name.
                             return std::string(info.param.name);
                         });

}  // namespace
