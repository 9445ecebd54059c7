/*
 * Checks the tables that turn numeric ids into names and back, with a tab-separated vocabulary as
 * the reference. ReadVocabulary loads its rows; NameOf and TableOf then route each row to the
 * lookup for its name space, so one loop covers both directions. Further tests fix the texts for
 * ids outside the tables, the failure bit, the result buffers and the formatting of addresses and
 * times. The time test replaces the clock and the tick offset and has to put both back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxaNames.h"
#include "platform/time/ticks.h"

namespace {

struct VocabularyRow {
    std::string space;
    std::uint32_t id;
    std::string kind;
    std::string name;
};

// Splits each line at its first three tabs into space, hexadecimal id, kind and name. Blank lines
// and lines starting with # are skipped. A file that can't be opened gives an empty list, which
// the fixed counts in the first test then catch.
std::vector<VocabularyRow> ReadVocabulary() {
    std::ifstream in(MIV_SOURCE_DIR "/engine/Source/oxaVocabulary.tsv");
    std::vector<VocabularyRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        VocabularyRow row;
        std::string id;
        std::getline(fields, row.space, '\t');
        std::getline(fields, id, '\t');
        std::getline(fields, row.kind, '\t');
        std::getline(fields, row.name);
        row.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

// Gets a table by calling the name function with a throwaway id and taking its output argument. An
// unlisted space gives null.
const OXANameEntry* TableOf(const std::string& space) {
    const OXANameEntry* table = nullptr;
    if (space == "result") OxaResultName(0, &table);
    else if (space == "property") OxaPropertyName(0, &table);
    else if (space == "progress") OxaProgressName(0, &table);
    else if (space == "state") OxaObjectStateName(0, &table);
    else if (space == "class") OxaObjectClassName(0, &table);
    else if (space == "diagkind") OxaDiagKindName(0, &table);
    else if (space == "boxtype") table = OxaBoxTypeTable();
    return table;
}

// Any space not tested for is looked up in the box type table, with an empty text when the id is
// missing.
const char* NameOf(const std::string& space, std::uint32_t id) {
    if (space == "result") return OxaResultName(id);
    if (space == "property") return OxaPropertyName(id);
    if (space == "progress") return OxaProgressName(id);
    if (space == "state") return OxaObjectStateName(id);
    if (space == "class") return OxaObjectClassName(id);
    if (space == "diagkind") return OxaDiagKindName(id);
    return OxaNameFromId(id, OxaBoxTypeTable(), "");
}

TEST(Vocabulary, EveryValueHasItsNameAndBackInEveryNameSpace) {
    const auto rows = ReadVocabulary();
    std::map<std::string, int> perSpace;
    for (const auto& row : rows) {
        ++perSpace[row.space];
        EXPECT_STREQ(NameOf(row.space, row.id), row.name.c_str()) << row.space << " 0x" << std::hex << row.id;
        // A marker value, so that a lookup returning 1 without storing the id is noticed.
        std::uint32_t back = 0xDEADBEEF;
        ASSERT_EQ(OxaIdFromName(TableOf(row.space), row.name.c_str(), &back), 1) << row.name;
        EXPECT_EQ(back, row.id) << row.name;
        if (row.space == "property") {
            const char* expected = row.kind == "I" ? "Integer" : row.kind == "S" ? "String"
                                 : row.kind == "C" ? "Complex" : "Integer/String";
            EXPECT_STREQ(OxaPropertyTypeName(row.id), expected) << row.name;
        }
    }
    // The loop above proves only that the file's rows are in the tables; equal counts show that a
    // table has no extra entries.
    for (const auto& [space, count] : perSpace) EXPECT_EQ(OxaCountNames(TableOf(space)), count) << space;
    EXPECT_EQ(perSpace["property"], 426);
    EXPECT_EQ(perSpace["progress"], 70);
    EXPECT_EQ(perSpace["boxtype"], 28);
    EXPECT_EQ(perSpace["diagkind"], 20);
}

TEST(Vocabulary, SameNumberMeansDifferentThingsPerNameSpace) {
    EXPECT_STREQ(OxaResultName(0x84100003), "PPPAuthenticationFailed");
    EXPECT_STREQ(OxaPropertyName(0x84100003), "PPPSetDefaultRoute");
    EXPECT_STREQ(OxaResultName(0x84008101), "RedirectorError");
    EXPECT_STREQ(OxaPropertyName(0x84008101), "RedirectorLinkTo");
    EXPECT_STREQ(OxaProgressName(0x02000005), "Conduit: Open FinishedNo Error");
    EXPECT_EQ(OXAProperty_PPPSetDefaultRoute, OXAResult_PPPAuthenticationFailed);
}

struct NameCase {
    const char* (*fn)(std::uint32_t);
    std::uint32_t value;
    const char* text;
};

// The name functions can also take a table pointer, so these wrappers supply the one-argument form
// that NameCase::fn stores.
const char* Result(std::uint32_t v) { return OxaResultName(v); }
const char* Property(std::uint32_t v) { return OxaPropertyName(v); }
const char* Progress(std::uint32_t v) { return OxaProgressName(v); }
const char* State(std::uint32_t v) { return OxaObjectStateName(v); }
const char* Class(std::uint32_t v) { return OxaObjectClassName(v); }
const char* Kind(std::uint32_t v) { return OxaDiagKindName(v); }

TEST(Vocabulary, FallbackTexts) {
    // RASBASE is 0x84100832, which has a name of its own; 0x84100BFF lies 0x3CD above it and so
    // reads RASBASE+973. An unknown result shows its value in hex and as a signed 32-bit number,
    // so 0x84100C1B, with bit 31 set, has a negative decimal.
    const NameCase cases[] = {
        {Result, 0x84100833, "DUN-ERROR = RASBASE+1"},
        {Result, 0x84100832, "DorvWanAdapterDUNBase"},
        {Result, 0x84100BFF, "DUN-ERROR = RASBASE+973"},
        {Result, 0x84100C1B, "Unknown = 0x84100C1B (-2079323109)"},
        {Result, 0x8510090D, "Unknown = 0x8510090D (-2062546675)"},
        {Result, 0x12345678, "Unknown = 0x12345678 (305419896)"},
        {Result, 0x84200207, "PPPoEDiscoveryTimedOut"},
        {Result, 0x04008D01, "TindleLiteWaitingToPromptUser"},
        {Property, 0x8FFFFFFF, "Unknown OXA Property"},
        {Progress, 0x02000000, "Unknown OXA Progress Value"},
        {State, 0x10000010, "Open/Broken"},
        {State, 0x10000000, "Broken"},
        {State, 3, "Unknown OXA Object State"},
        {Class, 0x04200200, "Box"},
        {Class, 0x06000000, "Unknown Object class"},
        {Class, 0x05100900, "Unknown Object class"},
        {Kind, 19, "OXATestApp"},
        {Kind, 20, "Unknown Diag Kind"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.fn(c.value), c.text) << std::hex << c.value;
}

TEST(Vocabulary, PropertyTypeNames) {
    EXPECT_STREQ(OxaPropertyTypeName(0x90000002), "Integer");
    EXPECT_STREQ(OxaPropertyTypeName(0x24100001), "String");
    EXPECT_STREQ(OxaPropertyTypeName(0x44200209), "Complex");
    EXPECT_STREQ(OxaPropertyTypeName(0xA4100102), "Integer/String");
    EXPECT_STREQ(OxaPropertyTypeName(0x60000000), "Unknown OXA Property Type");
}

TEST(Vocabulary, BoxTypesInRegistrationOrder) {
    const OXANameEntry* table = OxaBoxTypeTable();
    EXPECT_EQ(table[0].id, 0x04200000u);
    EXPECT_STREQ(table[0].name, "OXABoxSerial");
    EXPECT_EQ(table[27].id, 0x05040100u);
    EXPECT_STREQ(table[27].name, "OXABoxDataFlowTracker");
    EXPECT_EQ(table[28].name, nullptr);
}

TEST(Vocabulary, FailedIsBit31) {
    EXPECT_FALSE(OxaFailed(0x04008D01));
    EXPECT_FALSE(OxaFailed(4));
    EXPECT_TRUE(OxaFailed(0x80000000));
    EXPECT_TRUE(OxaFailed(0x90000012));
}

TEST(Vocabulary, TableLookups) {
    const OXANameEntry* table = nullptr;
    OxaProgressName(0, &table);
    // The 77 must survive the failed lookup: the output is written only when the name is found.
    std::uint32_t id = 77;
    EXPECT_EQ(OxaIdFromName(table, "No such progress", &id), 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(OxaIndexOfId(table, 0xFFFFFFFF), -1);
    EXPECT_EQ(OxaIndexOfId(table, 0x02000001), 0);
    EXPECT_STREQ(OxaNameFromId(0xFFFFFFFF, table, "dflt"), "dflt");
}

TEST(Vocabulary, ResultNameBuffersArePerThread) {
    const char* mine = OxaResultName(0x12345678);
    std::string other;
    // This formats another text while the first pointer is still held; with one buffer for both
    // threads, mine would now read RASBASE+2.
    std::thread t([&] { other = OxaResultName(0x84100834); });
    t.join();
    EXPECT_STREQ(mine, "Unknown = 0x12345678 (305419896)");
    EXPECT_EQ(other, "DUN-ERROR = RASBASE+2");
}

TEST(Formatting, IpAddressLowestByteFirst) {
    char buf[16];
    // The lowest byte, 0x7F or 127, is printed first.
    EXPECT_STREQ(OxaFormatIPAddress(0x0100007F, buf), "127.0.0.1");
    EXPECT_STREQ(OxaFormatIPAddress(0xFFFFFFFF, buf), "255.255.255.255");
}

TEST(Formatting, TimeStampUsesTickMilliseconds) {
    const pf::TimeOfDay fixed{9, 5, 7};
    pf::SetTimeOfDayForTest(&fixed);
    // Move the tick count so that it reads about 123456; the stamp reads it between the two
    // readings around the call, however long a busy machine takes.
    pf::SetTickOffsetForTest(0);
    const std::uint32_t now = pf::TickCountMs();
    pf::SetTickOffsetForTest(123456u - now);
    const std::uint32_t before = pf::TickCountMs();
    const char* text = OxaTimeStamp(nullptr, 1);
    const std::uint32_t after = pf::TickCountMs();
    // Both overrides are undone before the checks, so a failed check can't leave them in force for
    // later tests.
    pf::SetTickOffsetForTest(0);
    pf::SetTimeOfDayForTest(nullptr);
    EXPECT_EQ(std::string(text).substr(0, 9), "09:05:07:");
    const auto ms = static_cast<std::uint32_t>(std::stoi(std::string(text).substr(9)));
    EXPECT_LT(ms, 1000u);
    // Measures, modulo 1000, how far the stamp lies after the first reading. With before = 123999,
    // after = 124002 and ms = 1 the distance is (1 + 1000 - 999) % 1000 = 2, within the 3 elapsed.
    // Once 999 ms or more have passed, the milliseconds prove nothing, so the check passes.
    EXPECT_TRUE(after - before >= 999 || (ms + 1000 - before % 1000) % 1000 <= after - before)
        << ms << " not within " << before << ".." << after;

    char own[13];
    pf::SetTimeOfDayForTest(&fixed);
    EXPECT_STREQ(OxaTimeStamp(own, 0), "09:05:07");
    pf::SetTimeOfDayForTest(nullptr);
}

}  // namespace
