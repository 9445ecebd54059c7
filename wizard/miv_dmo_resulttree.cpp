/*
 * Holds the wizard's result objects and turns them into two German reports, one in HTML and one in
 * plain text. The constructor fills one list, and resets, lookups by name and both reports walk it
 * from front to back. Each report starts with a fixed head, goes on with a quick summary of
 * verdicts, and then lets the objects write their own sections into the same lines. The verdicts
 * come from the status the objects hold at that moment.
 */
#include "wizard/miv_dmo_resulttree.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_connectionlog.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"

using namespace pf::cp1252_literals;

// The insertion order is the section order of both reports, so a new object goes where its section
// is to appear. The callback is moved on because only the adapter object takes it.
TMivResultTree::TMivResultTree(std::function<bool()> networkReachable) {
    m_items.push_back(std::make_unique<TMivDataBoot>());
    m_items.push_back(std::make_unique<TMivDataAppInit>());
    m_items.push_back(std::make_unique<TMivDataAdapter>(std::move(networkReachable)));
    m_items.push_back(std::make_unique<TMivDataPingLAC>());
    m_items.push_back(std::make_unique<TMivDataConnectPPP>());
    m_items.push_back(std::make_unique<TMivDataConnectIPT>());
    m_items.push_back(std::make_unique<TMivDataTerp>());
    m_items.push_back(std::make_unique<TMivDataVekaro>());
    m_items.push_back(std::make_unique<TMivDataCaches>());
    m_items.push_back(std::make_unique<TMivDataConnectionLog>());
}

// The list owns the objects, so pointers handed out by FindData or Find are valid only as long as
// the tree.
TMivResultTree::~TMivResultTree() = default;

void TMivResultTree::ResetAll() {
    for (const auto& item : m_items) item->ResetData();
}

TMivDataCustom* TMivResultTree::FindData(const std::string& name) const {
    for (const auto& item : m_items)
        if (item->TreeName() == name) return item.get();
    return nullptr;
}

// An unknown name reads the same as an object that has not run; FindData tells the two apart.
std::int32_t TMivResultTree::GetDataStatus(const std::string& name) const {
    const TMivDataCustom* item = FindData(name);
    return item ? item->Status : TMivDataCustom::kNotRun;
}

void TMivResultTree::BuildHtmlReport(TMivStrings* lines) {
    if (!lines) return;
    TMivStrings& out = *lines;
    out.clear();
    out.insert(out.end(), {
        "<html>",
        "<head>",
        "<title>VEK DSL Verbindungstest v.2</title>",
        "</head>",
        "<body bgcolor=white>",
        "<TABLE width=\"100%\" bgcolor=\"#276192\" cellpadding=6>",
        "<TR>",
        "  <TD><B><FONT color=\"white\" face=\"arial\" size=+2>VEK Deutschland - DSL Verbindungstest</FONT></B></TD>",
        "</TR>",
        "<TR>",
        "  <TD><B><FONT color=\"white\" face=\"arial\" size=-1>Version 2.0</FONT></B></TD>",
        "</TR>",
        "</table>",
        "<BR><BR>",
        "<H3>Schnellübersicht</H3>"_cp,
        "<p><table style=\"font-size:14px;\" face=\"Verdana\">",
    });
    for (const auto& item : m_items) {
        // A hidden object loses only its row in this summary, as its WriteHtml is still called
        // below. The text report has no such test and gives hidden objects a verdict line too.
        if (item->Hidden()) continue;
        out.push_back("<tr>");
        out.push_back("<td width=50></td>");
        // The caption is escaped last, because it lands inside markup; the text report prints it
        // with OneLine alone.
        out.push_back("<td width=300>" + TMivDataCustom::HtmlEscape(TMivDataCustom::OneLine(item->Caption())) + "</td>");
        switch (item->Status) {
            case TMivDataCustom::kSuccessful:
                out.push_back(std::string("<td width=350><FONT COLOR=") + CLR_DARKBLUE + ">Erfolgreich</FONT></td>");
                break;
            case TMivDataCustom::kFailed:
                out.push_back("<td width=350><FONT COLOR=\"#FF0000\">Fehlgeschlagen</FONT></td>");
                break;
            case TMivDataCustom::kNotDeterminable:
                out.push_back("<td width=350><FONT COLOR=\"#FF0000\">Nicht ermittelbar</FONT></td>");
                break;
            // Takes kNotRun and every other value without a case of its own, so that no row goes
            // without its second cell.
            default:
                out.push_back("<td width=350><FONT COLOR=\"#800080\">Unbekannt</FONT></td>");
        }
        out.push_back("</tr>");
    }
    out.push_back("</table></p>");
    out.push_back("<BR><BR><BR>");
    for (const auto& item : m_items) item->WriteHtml(out);
    out.push_back("</body>");
    out.push_back("</html>");
}

void TMivResultTree::BuildTextReport(TMivStrings* lines) {
    if (!lines) return;
    TMivStrings& out = *lines;
    out.clear();
    out.insert(out.end(), {
        "======================================",
        "VEK Deutschland - DSL Verbindungs Test",
        "            Version 2.0               ",
        "======================================",
        "",
        "           P R O T O K O L L          ",
        "",
        "",
        "Schnellübersicht"_cp,
        "----------------",
        "",
    });
    for (const auto& item : m_items) {
        // The default case below covers all remaining values, so this is never null when it is
        // appended. With kFailed the line is four spaces, the caption and " : ist FEHLGESCHLAGEN".
        const char* verdict = nullptr;
        switch (item->Status) {
            case TMivDataCustom::kSuccessful: verdict = " : war erfolgreich"; break;
            case TMivDataCustom::kFailed: verdict = " : ist FEHLGESCHLAGEN"; break;
            case TMivDataCustom::kNotDeterminable: verdict = " : nicht ermittelbar"; break;
            default: verdict = " : Status ist nicht bekannt";
        }
        out.push_back("    " + TMivDataCustom::OneLine(item->Caption()) + verdict);
    }
    out.insert(out.end(), {"", "", ""});
    for (const auto& item : m_items) item->WriteText(out);
}

// Owns nothing: the main window holds the tree and sets this back to null in its destructor.
TMivResultTree* MivResultTree = nullptr;
