// The result objects' base: information items, the row operations in both forms, the status
// block, and how outside text is kept from breaking the reports.
#include "wizard/miv_cla_dat_custom.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"

using namespace pf::cp1252_literals;

namespace {

// A result class whose section the test writes.
class Probe : public TMivDataCustom {
public:
    using Section = std::function<void(Probe&, TMivStrings&)>;
    explicit Probe(std::string caption = "Lokaler PC") : TMivDataCustom("TREE_PROBE", std::move(caption), false) {}
    // Adds nothing to the base's reset, so the tests see exactly what ResetBase restores.
    void ResetData() override { ResetBase(); }

    // The section is stored first because WriteHtml comes back to it through WriteSection. Each
    // call starts with an empty list, but status, items and OutputKind stay in the probe from one
    // call to the next.
    TMivStrings Html(const Section& section) {
        m_section = section;
        TMivStrings lines;
        WriteHtml(lines);
        return lines;
    }
    TMivStrings Text(const Section& section) {
        m_section = section;
        TMivStrings lines;
        WriteText(lines);
        return lines;
    }

    using TMivDataCustom::WriteFooter;
    using TMivDataCustom::WriteHeader;
    using TMivDataCustom::WriteInfoRow;
    using TMivDataCustom::WriteRow;
    using TMivDataCustom::WriteSpacer;
    using TMivDataCustom::WriteStatusBlock;
    using TMivDataCustom::WriteWideRow;

protected:
    // Needs a section set by Html or Text; calling an empty std::function throws.
    void WriteSection(TMivStrings& lines) override { m_section(*this, lines); }

private:
    Section m_section;
};

TEST(DataCustom, StartsNotRunAndResetsBackToIt) {
    Probe probe;
    EXPECT_EQ(probe.TreeName(), "TREE_PROBE");
    EXPECT_EQ(probe.Status, 0);
    EXPECT_EQ(probe.CallResult, -1);
    EXPECT_EQ(probe.ResultCode, 0);
    EXPECT_EQ(probe.OutputKind, 1);
    EXPECT_TRUE(probe.Infos.empty());

    probe.Status = 2;
    probe.CallResult = 1;
    probe.ResultCode = -2078277113;
    probe.AddInfo(ERR_OXA_SOMEERROR, {"one", "two"});
    probe.AddInfoLine(ERR_DLL_NOT_FOUND, "DLL : /opt/mivory/mivorydll.so");
    // The source text is UTF-8; _cp turns it into code page 1252, the encoding that the results
    // hold.
    probe.AddInfoTitle("Windows NT wird nicht unterstützt"_cp);
    probe.AddInfoLines({"a", "b", "c"});
    ASSERT_EQ(probe.Infos.size(), 4u);
    EXPECT_EQ(probe.Infos[0]->Lines, (TMivStrings{"one", "two"}));
    EXPECT_EQ(probe.Infos[1]->Title, ERR_DLL_NOT_FOUND);
    EXPECT_EQ(probe.Infos[1]->Lines, (TMivStrings{"DLL : /opt/mivory/mivorydll.so"}));
    EXPECT_TRUE(probe.Infos[2]->Lines.empty());
    EXPECT_EQ(probe.Infos[3]->Title, "");
    // Writing the text form leaves OutputKind at 2, so the reset below has a changed value to
    // bring back to 1.
    probe.Text([](Probe& p, TMivStrings& l) { p.WriteRow(l, "x", "y"); });
    EXPECT_EQ(probe.OutputKind, 2);

    probe.ResetData();
    EXPECT_EQ(probe.Status, 0);
    EXPECT_EQ(probe.CallResult, -1);
    EXPECT_EQ(probe.ResultCode, 0);
    EXPECT_EQ(probe.OutputKind, 1);
    EXPECT_TRUE(probe.Infos.empty());
    EXPECT_EQ(probe.Text([](Probe& p, TMivStrings& l) { p.WriteStatusBlock(l); }),
              (TMivStrings{"Status                                   = Noch nicht ausgef\xFChrt"}));
}

TEST(DataCustom, TextRowsAlignTheirEqualsSignInColumn41) {
    const std::string name45 = "Ein sehr langer Name mit genau fünfundvierzig"_cp;
    // Guards the test's own data: the "ü" takes two bytes in UTF-8, so the length is 45 only after
    // the conversion.
    ASSERT_EQ(name45.size(), 45u);
    struct Case {
        std::string name;
        bool indented;
        std::string line;
    };
    // The name part is always 40 bytes, the indent included: "Betriebssystem" is 14 + 26 blanks,
    // an indented "Info" is 4 + 4 + 32. Shorter names are padded, longer ones cut, and an empty
    // name gives 40 blanks with or without the indent.
    const Case cases[] = {
        {"Betriebssystem", false, "Betriebssystem" + std::string(26, ' ') + " = v"},
        {"", false, std::string(40, ' ') + " = v"},
        {"", true, std::string(40, ' ') + " = v"},
        {"Info", true, "    Info" + std::string(32, ' ') + " = v"},
        {std::string(39, 'n'), false, std::string(39, 'n') + "  = v"},
        {std::string(40, 'n'), false, std::string(40, 'n') + " = v"},
        {name45, false, name45.substr(0, 40) + " = v"},
        // Counted in bytes of code page 1252: "Keine Daten verfügbar" is 21 of them.
        {"Keine Daten verfügbar"_cp, false, "Keine Daten verf\xFCgbar" + std::string(19, ' ') + " = v"},
    };
    for (const Case& c : cases) {
        const std::string line = TMivDataCustom::TextRowLine(c.name, "v", c.indented);
        EXPECT_EQ(line, c.line) << c.name;
        // Offset 40 is the blank before the sign, so the sign itself stands at offset 41, counted
        // from 0.
        EXPECT_EQ(line.find(" = "), 40u) << c.name;
    }
}

TEST(DataCustom, HeaderAndFooterInBothForms) {
    Probe probe;
    const auto section = [](Probe& p, TMivStrings& l) {
        p.WriteHeader(l);
        p.WriteFooter(l);
    };
    // The rule is as long as the heading: 15 + 3 + 10 = 28 characters. The literal is split after
    // \xFC because the "b" and "e" that follow are hex digits and would be read into the escape.
    EXPECT_EQ(probe.Text(section),
              (TMivStrings{"Detail\xFC" "bersicht : Lokaler PC", std::string(28, '-'), "", "", ""}));
    // The header leaves the table open and the footer closes it, so rows belong between the two
    // calls.
    EXPECT_EQ(probe.Html(section),
              (TMivStrings{"<B>  Detail\xFC" "bersicht : Lokaler PC</B>", "<BR><BR>",
                           "<table color=\"#904D4D\" style=\"font-size:14px;\" face=\"Verdana\">", "</table>",
                           "<BR><BR>", "<BR><BR>"}));
}

TEST(DataCustom, RowsInTheHtmlForm) {
    Probe probe;
    const auto lines = probe.Html([](Probe& p, TMivStrings& l) {
        p.WriteRow(l, "Name", "Wert");
        p.WriteInfoRow(l, "Detail");
        p.WriteWideRow(l, "Breit");
        p.WriteSpacer(l);
    });
    // Compared character by character, indentation included: the info row and the wide row stand
    // two blanks deeper than the plain row and the spacer.
    EXPECT_EQ(lines, (TMivStrings{
                         "<tr>", "  <td width=50></td>", "  <td width=300>Name</td>",
                         "  <td width=350><FONT COLOR=\"#004080\">Wert</FONT></td>", "</tr>",
                         "  <tr>", "    <td width=50></td>", "    <td width=300></td>",
                         "    <td width=350><FONT COLOR=\"#004080\">Detail</FONT></td>", "  </tr>",
                         "  <tr>", "    <td width=50></td>",
                         "    <td COLSPAN=\"2\"width=650 FONT NAME=\"Arial\"SIZE=\"-1\">Breit</FONT></td>", "  </tr>",
                         "<tr>", "  <td width=50></td>", "  <td width=300></td>", "  <td width=350></td>", "</tr>",
                     }));
}

TEST(DataCustom, RowsInTheTextForm) {
    Probe probe;
    const std::string wide(70, 'w');
    const auto lines = probe.Text([&](Probe& p, TMivStrings& l) {
        p.WriteRow(l, "Name", "Wert");
        p.WriteInfoRow(l, "Detail");
        p.WriteWideRow(l, wide);
        p.WriteWideRow(l, "");
        p.WriteSpacer(l);
    });
    // An info row is a row with an empty name. A wide row is indented by four blanks, but an empty
    // one becomes an empty line without them, just like a spacer.
    EXPECT_EQ(lines, (TMivStrings{
                         "Name" + std::string(36, ' ') + " = Wert",
                         std::string(40, ' ') + " = Detail",
                         "    " + wide,  // whole, not cut at 40 characters
                         "",
                         "",
                     }));
}

TEST(DataCustom, StatusBlockByStatus) {
    Probe probe;
    const auto block = [](Probe& p, TMivStrings& l) { p.WriteStatusBlock(l); };
    const std::string row = "Fehler" + std::string(34, ' ') + " = ";
    const std::string info = "    Info" + std::string(32, ' ') + " = ";

    // Statuses 1, 3 and 7 write no line at all; 7 stands for a value without a case of its own.
    probe.Status = 1;
    EXPECT_TRUE(probe.Text(block).empty());
    probe.Status = 3;
    EXPECT_TRUE(probe.Text(block).empty());
    probe.Status = 7;
    EXPECT_TRUE(probe.Text(block).empty());

    probe.Status = 2;
    // Status 2 without any item still gives one error row, with a general text.
    EXPECT_EQ(probe.Text(block), (TMivStrings{row + "Unbekannter Fehler"}));

    probe.AddInfoLine(ERR_DLL_NOT_FOUND, "DLL : /opt/mivory/mivorydll.so");
    probe.AddInfoTitle("ERR_WHAT_IS_THIS");  // unknown: an error row with the empty text
    probe.AddInfoLines({"ohne Titel"});
    // Each item gives an error row, then one info row for each of its lines. A missing title gives
    // the same empty error text as an unknown one. Unlike the HTML form, the text form has neither
    // numbers nor spacers.
    EXPECT_EQ(probe.Text(block), (TMivStrings{
                                     row + "Eine ben\xF6tigte DLL wurde nicht gefunden",
                                     info + "DLL : /opt/mivory/mivorydll.so",
                                     row,
                                     row,
                                     info + "ohne Titel",
                                 }));

    const auto html = probe.Html(block);
    // Numbered rows, each entry followed by a spacer: 5 + 5 + 5 for the first, 5 + 5 for the
    // second, 5 + 5 + 5 for the third.
    ASSERT_EQ(html.size(), 40u);
    // The items start at indexes 0, 15 and 25. In a row the name cell is at start + 2 and the
    // value at start + 3, hence 2, 17 and 27 for the names. The first item's info row starts at 5,
    // so its value is at 8; its spacer starts at 10.
    EXPECT_EQ(html[2], "  <td width=300>Fehler 1</td>");
    EXPECT_EQ(html[3], "  <td width=350><FONT COLOR=\"#004080\">Eine ben\xF6tigte DLL wurde nicht gefunden</FONT></td>");
    EXPECT_EQ(html[8], "    <td width=350><FONT COLOR=\"#004080\">DLL : /opt/mivory/mivorydll.so</FONT></td>");
    EXPECT_EQ(html[12], "  <td width=300></td>");  // the spacer
    EXPECT_EQ(html[17], "  <td width=300>Fehler 2</td>");
    EXPECT_EQ(html[18], "  <td width=350><FONT COLOR=\"#004080\"></FONT></td>");
    EXPECT_EQ(html[27], "  <td width=300>Fehler 3</td>");
    EXPECT_EQ(html[39], "</tr>");
}

// Names from outside (the access concentrator's, CHAP authenticators', adapters') reach the
// reports as they came: markup in them stays text, and no byte of them ends a line.
TEST(DataCustom, OutsideTextCannotMarkUpTheHtmlOrSplitALine) {
    Probe probe;
    const std::string hostile = "<b>BRAS</b> & \"x\"\r\nFehler = gef\xE4lscht\n\tEnde\x7F";
    const auto row = [&](Probe& p, TMivStrings& l) {
        p.WriteRow(l, hostile, hostile);
        p.WriteInfoRow(l, hostile);
        p.WriteWideRow(l, hostile);
    };
    // Each control byte becomes one "?", so CR LF gives two and the length stays the same. DEL
    // counts as a control, while \xE4 is a letter and stays.
    const std::string safeText = "<b>BRAS</b> & \"x\"??Fehler = gef\xE4lscht??Ende?";
    const std::string safeHtml = "&lt;b&gt;BRAS&lt;/b&gt; &amp; &quot;x&quot;??Fehler = gef\xE4lscht??Ende?";

    const auto text = probe.Text(row);
    ASSERT_EQ(text.size(), 3u);
    // The name is cut to 40 bytes as in any text row, while the value is written whole.
    EXPECT_EQ(text[0], safeText.substr(0, 40) + " = " + safeText);  // unchanged but for the controls
    EXPECT_EQ(text[1], std::string(40, ' ') + " = " + safeText);
    EXPECT_EQ(text[2], "    " + safeText);

    const auto html = probe.Html(row);
    // 5 lines for the row, 5 for the info row and 4 for the wide row, which has one cell fewer.
    // The HTML form doesn't cut the name.
    ASSERT_EQ(html.size(), 14u);
    EXPECT_EQ(html[2], "  <td width=300>" + safeHtml + "</td>");
    EXPECT_EQ(html[3], "  <td width=350><FONT COLOR=\"#004080\">" + safeHtml + "</FONT></td>");
    EXPECT_EQ(html[8], "    <td width=350><FONT COLOR=\"#004080\">" + safeHtml + "</FONT></td>");
    EXPECT_EQ(html[12], "    <td COLSPAN=\"2\"width=650 FONT NAME=\"Arial\"SIZE=\"-1\">" + safeHtml + "</FONT></td>");
    // The cast matters where char is signed: \xE4 would be negative there and count as below 0x20.
    // DEL lies above that limit, so only the exact comparisons before this loop cover it.
    for (const auto& lines : {text, html})
        for (const std::string& line : lines)
            for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;

    // A value with a less-than sign and an ampersand: character references in HTML only.
    const auto lt = [](Probe& p, TMivStrings& l) { p.WriteRow(l, "Name", "a<b & c"); };
    EXPECT_EQ(probe.Html(lt)[3], "  <td width=350><FONT COLOR=\"#004080\">a&lt;b &amp; c</FONT></td>");
    EXPECT_EQ(probe.Text(lt)[0], "Name" + std::string(36, ' ') + " = a<b & c");
}

// Text from the system is UTF-8; it enters the results as code page 1252, where a character the
// code page lacks becomes '?'.
TEST(DataCustom, SystemTextOutsideTheCodePageBecomesQuestionMarks) {
    Probe probe;
    const std::string name = pf::Cp1252FromUtf8("Kabel 🚀 für „DSL“ – ÄÖÜ ẞ €");
    // One "?" stands for a whole character, not for each of its UTF-8 bytes: the four-byte rocket
    // gives a single one. The literal is split after \x84 because "D" is a hex digit.
    EXPECT_EQ(name, "Kabel ? f\xFCr \x84" "DSL\x93 \x96 \xC4\xD6\xDC ? \x80");
    const auto lines = probe.Text([&](Probe& p, TMivStrings& l) { p.WriteRow(l, "Netzwerkadapter", name); });
    // Bytes from 0x80 to 0x9F are printable in this code page, here quotes, dash and euro sign, so
    // the row must not replace them as controls. The name fills 15 + 25 = 40 columns.
    EXPECT_EQ(lines[0], "Netzwerkadapter" + std::string(25, ' ') + " = " + name);
}

}  // namespace
