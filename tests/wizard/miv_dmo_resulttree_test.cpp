// The result tree: its ten objects by name, the reset, and the frame of both reports.
#include "wizard/miv_dmo_resulttree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_pingLAC.h"

using namespace pf::cp1252_literals;

namespace {

TEST(ResultTree, TenObjectsInReportOrderFoundByExactName) {
    TMivResultTree tree;
    // Names and captions are parallel arrays: index i in both must describe the object at position
    // i of the tree, which is also the order of the reports.
    const char* names[] = {TREE_BOOT, TREE_APPINIT, TREE_ADAPTERS, TREE_PINGLAC, TREE_CONNECTPPP_VEKNET,
                           TREE_CONNECTIPT_VEKNET, TREE_FINDTERP_VEKNET, TREE_LOOKUPVEK_VEKNET,
                           TREE_LOOKUPPROXY_VEKNET, TREE_CONNECTION_LOG};
    const char* captions[] = {"Lokaler PC", "Initialisierung", "Erkennung Netzwerkadapter", "Hardwareverbindung",
                              "Netzwerk (PPP)", "Netzwerk (IP)", "VEK Netzwerk (I)", "VEK Netzwerk (II)",
                              "VEK Netzwerk (III)", "Verbindungsprotokoll"};
    // Has to stop the test on failure, since the loop below indexes ten items without checking.
    ASSERT_EQ(tree.Items().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(tree.Items()[i]->TreeName(), names[i]);
        EXPECT_EQ(tree.Items()[i]->Caption(), captions[i]);
        // Only the last object, the connection log, is hidden; the HTML overview leaves it out for
        // that reason.
        EXPECT_EQ(tree.Items()[i]->Hidden(), i == 9);
        // Compares pointers: FindData hands out the tree's own object, so a write through it
        // changes the tree.
        EXPECT_EQ(tree.FindData(names[i]), tree.Items()[i].get());
    }
    EXPECT_EQ(tree.FindData("tree_boot"), nullptr);
    EXPECT_EQ(tree.FindData(""), nullptr);
    EXPECT_NE(tree.Find<TMivDataBoot>(TREE_BOOT), nullptr);
    // The name exists but belongs to an object of another class, so the typed lookup gives null
    // instead of a wrongly cast pointer.
    EXPECT_EQ(tree.Find<TMivDataBoot>(TREE_PINGLAC), nullptr);  // another class

    tree.FindData(TREE_PINGLAC)->Status = 3;
    EXPECT_EQ(tree.GetDataStatus(TREE_PINGLAC), 3);
    // An unknown name reads as 0, the same value as an object that has not run, so the status
    // alone cannot tell the two apart.
    EXPECT_EQ(tree.GetDataStatus("TREE_NONE"), 0);
}

TEST(ResultTree, ResetAllBringsEveryObjectBackToNotRun) {
    TMivResultTree tree;
    // Every object first gets values that differ from its initial ones, otherwise a reset that did
    // nothing would pass.
    for (const auto& item : tree.Items()) {
        item->Status = 2;
        item->CallResult = 1;
        item->AddInfoTitle(ERR_OXA_GENERALERROR);
    }
    // These fields belong to the derived classes, so the reset must reach beyond the members that
    // all objects share.
    tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET)->ChapHosts = {"bras"};
    tree.Find<TMivDataPingLAC>(TREE_PINGLAC)->ConcentratorName = "bras";
    tree.ResetAll();
    for (const auto& item : tree.Items()) {
        EXPECT_EQ(item->Status, 0) << item->TreeName();
        // The idle value is -1 because 0 is a result that a call can really return.
        EXPECT_EQ(item->CallResult, -1) << item->TreeName();
        EXPECT_TRUE(item->Infos.empty()) << item->TreeName();
    }
    EXPECT_TRUE(tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET)->ChapHosts.empty());
    EXPECT_TRUE(tree.Find<TMivDataPingLAC>(TREE_PINGLAC)->ConcentratorName.empty());
}

TEST(ResultTree, QuickOverviews) {
    TMivResultTree tree;
    tree.BuildHtmlReport(nullptr);  // no list: nothing happens
    tree.BuildTextReport(nullptr);

    // The first three rows cover the statuses with a wording of their own; 0 and 7 must both come
    // out as unknown. The last value belongs to the hidden connection log and shows up only in the
    // text overview.
    const std::int32_t statuses[] = {1, 2, 3, 0, 7, 1, 1, 1, 1, 2};
    for (std::size_t i = 0; i < 10; ++i) tree.Items()[i]->Status = statuses[i];
    // The leftover line proves that the builder replaces the list's contents instead of appending
    // to them.
    TMivStrings html = {"old line"};
    tree.BuildHtmlReport(&html);
    EXPECT_EQ(html.front(), "<html>");
    EXPECT_EQ(html[14], "<H3>Schnell\xFC" "bersicht</H3>");
    // Nine rows of five lines, the hidden connection log has none.
    EXPECT_EQ(html[16], "<tr>");
    EXPECT_EQ(html[18], "<td width=300>Lokaler PC</td>");
    EXPECT_EQ(html[19], "<td width=350><FONT COLOR=\"#004080\">Erfolgreich</FONT></td>");
    EXPECT_EQ(html[24], "<td width=350><FONT COLOR=\"#FF0000\">Fehlgeschlagen</FONT></td>");
    EXPECT_EQ(html[29], "<td width=350><FONT COLOR=\"#FF0000\">Nicht ermittelbar</FONT></td>");
    EXPECT_EQ(html[34], "<td width=350><FONT COLOR=\"#800080\">Unbekannt</FONT></td>");
    EXPECT_EQ(html[39], "<td width=350><FONT COLOR=\"#800080\">Unbekannt</FONT></td>");
    EXPECT_EQ(html[16 + 9 * 5], "</table></p>");
    EXPECT_EQ(html[16 + 9 * 5 + 1], "<BR><BR><BR>");
    // Looks for the table cell only, because the same caption does appear further down as the
    // heading of a detail section.
    EXPECT_EQ(std::count(html.begin(), html.end(), "<td width=300>Verbindungsprotokoll</td>"), 0);
    // It ends with the connection log's section.
    const auto log = std::find(html.begin(), html.end(), "<B>  Detail\xFC" "bersicht : Verbindungsprotokoll</B>");
    ASSERT_NE(log, html.end());
    EXPECT_EQ(html[html.size() - 2], "</body>");
    EXPECT_EQ(html.back(), "</html>");

    TMivStrings text = {"old line"};
    tree.BuildTextReport(&text);
    EXPECT_EQ(text[0], std::string(38, '='));
    // Each header line is padded to the 38 characters of the rule above: 12 + 11 + 15 here, and 11
    // + 17 + 10 for the title.
    EXPECT_EQ(text[2], std::string(12, ' ') + "Version 2.0" + std::string(15, ' '));
    EXPECT_EQ(text[5], std::string(11, ' ') + "P R O T O K O L L" + std::string(10, ' '));
    EXPECT_EQ(text[8], "Schnell\xFC" "bersicht");
    EXPECT_EQ(text[9], std::string(16, '-'));
    const TMivStrings overview(text.begin() + 11, text.begin() + 21);
    EXPECT_EQ(overview, (TMivStrings{
                            "    Lokaler PC : war erfolgreich",
                            "    Initialisierung : ist FEHLGESCHLAGEN",
                            "    Erkennung Netzwerkadapter : nicht ermittelbar",
                            "    Hardwareverbindung : Status ist nicht bekannt",
                            "    Netzwerk (PPP) : Status ist nicht bekannt",
                            "    Netzwerk (IP) : war erfolgreich",
                            "    VEK Netzwerk (I) : war erfolgreich",
                            "    VEK Netzwerk (II) : war erfolgreich",
                            "    VEK Netzwerk (III) : war erfolgreich",
                            "    Verbindungsprotokoll : ist FEHLGESCHLAGEN",
                        }));
    EXPECT_EQ(TMivStrings(text.begin() + 21, text.begin() + 24), (TMivStrings{"", "", ""}));
    EXPECT_EQ(text[24], "Detail\xFC" "bersicht : Lokaler PC");
}

// A CHAP authenticator's name with a line break in it stays one row in both reports.
TEST(ResultTree, ChapNameWithLineBreakForgesNoRow) {
    TMivResultTree tree;
    auto* ppp = tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
    // The first name tries to open a second line that looks like a genuine row for server 2; the
    // second name carries markup for the HTML report.
    ppp->ChapHosts = {"bras\r\nServer 2                                 = forged", "<script>alert(1)</script>"};
    ppp->Status = 1;
    TMivStrings text;
    tree.BuildTextReport(&text);
    // Counts lines that begin with the label. The real second host gives one; a line break that
    // got through would make it two.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](const std::string& l) { return l.rfind("Server 2 ", 0) == 0; }),
              1);
    // Carriage return and line feed are replaced one by one, hence two question marks, and the
    // rest of the name stays on the same row.
    EXPECT_NE(std::find(text.begin(), text.end(),
                        TMivDataCustom::TextRowLine("Server 1", "bras??Server 2                                 = forged",
                                                    false)),
              text.end());
    TMivStrings html;
    tree.BuildHtmlReport(&html);
    // Each list element is one line of the report, so neither a raw script tag nor a line break
    // may remain inside any of them.
    for (const std::string& line : html) {
        EXPECT_EQ(line.find("<script"), std::string::npos);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
}

}  // namespace
