/*
 * Fills a wizard result tree with fuzzed values, builds its HTML and text reports and traps if
 * their lines break the rules checked at the end. One data provider supplies the values in
 * sequence, so adding, removing or reordering a Consume call changes what existing corpus inputs
 * mean. Once the input runs out, the provider yields empty strings and lowest values, so short
 * inputs still produce both reports.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_resulttree.h"

// The reports carry names from outside (the access concentrator's, CHAP authenticators',
// adapters', detail lines): whatever they hold, no line of either report holds a control
// character, and every '<' of the HTML report begins one of the report's own tags.
namespace {

// Tells whether one of the listed tags starts at this position. The match is case-sensitive: "<B>"
// passes and "<b>" does not. Entries ending in a blank, such as "<td ", stand for tags with
// attributes, whose remainder is not checked. A tag that the report newly emits has to be added
// here, or the target traps on it.
bool OwnTag(const std::string& line, std::size_t at) {
    static const char* const kTags[] = {"<html>", "</html>", "<head>", "</head>", "<title>", "</title>",
                                        "<body ", "</body>", "<TABLE ", "<table ", "</table>", "<TR>",
                                        "</TR>", "<TD>", "</TD>", "<tr>", "</tr>", "<td ", "</td>",
                                        "<B>", "</B>", "<FONT ", "</FONT>", "<BR>", "<H3>", "</H3>", "<p>",
                                        "</p>"};
    // The comparison stops at the end of the line, so a cut-off "</TD" matches nothing.
    for (const char* tag : kTags)
        if (line.compare(at, std::char_traits<char>::length(tag), tag) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    TMivResultTree tree([&] { return false; });
    // Statuses are set before the data is filled in, so reports are built for differing mixes of
    // item results.
    for (const auto& item : tree.Items()) item->Status = in.ConsumeIntegralInRange<std::int32_t>(-1, 4);

    auto* boot = tree.Find<TMivDataBoot>(TREE_BOOT);
    boot->OsName = in.ConsumeRandomLengthString(300);
    boot->MemorySize = in.ConsumeIntegral<std::uint64_t>();
    auto cpu = std::make_unique<TMivProcessor>();
    cpu->SpeedMHz = in.ConsumeIntegral<std::int32_t>();
    cpu->Identifier = in.ConsumeRandomLengthString(100);
    boot->Processors.push_back(std::move(cpu));
    auto modem = std::make_unique<TMivModem>();
    modem->FriendlyName = in.ConsumeRandomLengthString(100);
    modem->MaxPortSpeed = in.ConsumeRandomLengthString(12);
    boot->Modems.push_back(std::move(modem));

    auto* adapters = tree.Find<TMivDataAdapter>(TREE_ADAPTERS);
    // Between zero and four adapters are made, and a fuzzed bool sends each to the active or the
    // deactivated list, so either list can be empty.
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
        auto adapter = std::make_unique<TMivAdapter>();
        adapter->Name = in.ConsumeRandomLengthString(200);
        adapter->StatusCode = in.ConsumeIntegralInRange<std::int32_t>(-1, 7);
        adapter->Tested = in.ConsumeBool();
        adapter->MediaConnected = in.ConsumeBool();
        (in.ConsumeBool() ? adapters->ActiveAdapters : adapters->DeactivatedAdapters)->AddAdapter(std::move(adapter));
    }

    auto* ping = tree.Find<TMivDataPingLAC>(TREE_PINGLAC);
    ping->ConcentratorName = in.ConsumeRandomLengthString(256);
    ping->AdapterName = in.ConsumeRandomLengthString(128);
    ping->AddInfo(in.ConsumeRandomLengthString(40), {in.ConsumeRandomLengthString(200)});

    auto* ppp = tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) ppp->ChapHosts.push_back(in.ConsumeRandomLengthString(300));
    tree.Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET)->OwnAddress = in.ConsumeRandomLengthString(40);
    // A braced list is evaluated from left to right, so the first line takes its share before the
    // second uses up all that remains. Nothing can be consumed after this.
    tree.FindData(TREE_CONNECTION_LOG)->AddInfoLines({in.ConsumeRandomLengthString(500), in.ConsumeRemainingBytesAsString()});

    TMivStrings html, text;
    tree.BuildHtmlReport(&html);
    tree.BuildTextReport(&text);
    for (const TMivStrings* lines : {&html, &text})
        for (const std::string& line : *lines)
            for (const char c : line)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    // The search resumes one character after each hit, so a '<' inside a tag's attributes is
    // tested as well and traps unless it starts a listed tag.
    for (const std::string& line : html)
        for (std::size_t at = line.find('<'); at != std::string::npos; at = line.find('<', at + 1))
            if (!OwnTag(line, at)) __builtin_trap();
    // The size is tested first because back() on an empty list is undefined.
    if (html.size() < 2 || html.back() != "</html>") __builtin_trap();
    return 0;
}
