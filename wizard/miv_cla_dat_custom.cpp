/*
 * Supplies the layout shared by the result classes. WriteHtml or WriteText sets OutputKind and
 * calls the derived WriteSection, whose row calls then test Html() and append either table markup
 * or plain lines. A section has to start with WriteHeader and end with WriteFooter, because in
 * HTML the first opens the table that the second closes. Values are cleaned inside the row
 * functions, so derived classes pass raw text; escaping it beforehand would show the references
 * literally.
 */
#include "wizard/miv_cla_dat_custom.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_dmo_stringhandler.h"

using namespace pf::cp1252_literals;

namespace {

// The two widths belong together: 4 blanks of indentation plus 36 make 40, so the " = " of normal
// and indented rows lines up.
constexpr std::size_t kNameColumn = 40;
constexpr std::size_t kIndentedNameColumn = 36;
constexpr char kIndent[] = "    ";

// What an HTML line carries: safe on one line, and markup only where the line puts it.
std::string HtmlValue(const std::string& text) { return TMivDataCustom::HtmlEscape(TMivDataCustom::OneLine(text)); }

}  // namespace

TMivDataCustom::TMivDataCustom(std::string treeName, std::string caption, bool hidden)
    : m_treeName(std::move(treeName)), m_caption(std::move(caption)), m_hidden(hidden) {
    ResetBase();
}

TMivDataCustom::~TMivDataCustom() = default;

void TMivDataCustom::WriteHtml(TMivStrings& lines) {
    // Has to be set before WriteSection, since the row functions read it; it keeps its value after
    // the call.
    OutputKind = kOutputHtml;
    WriteSection(lines);
}

void TMivDataCustom::WriteText(TMivStrings& lines) {
    OutputKind = kOutputText;
    WriteSection(lines);
}

// Leaves the tree name, caption and hidden flag alone, as they identify the object and not a run.
// Derived ResetData methods call this for the shared fields, and clearing Infos frees the items.
void TMivDataCustom::ResetBase() {
    Status = kNotRun;
    CallResult = -1;
    ResultCode = 0;
    OutputKind = kOutputHtml;
    Infos.clear();
}

void TMivDataCustom::AddInfo(const std::string& title, TMivStrings lines) {
    Infos.push_back(std::make_unique<TMivDataInfo>(title, std::move(lines)));
}

void TMivDataCustom::AddInfoLine(const std::string& title, const std::string& line) { AddInfo(title, {line}); }

void TMivDataCustom::AddInfoTitle(const std::string& title) { AddInfo(title, {}); }

// The empty title marks plain lines with no error name, the kind the connection log prints.
void TMivDataCustom::AddInfoLines(TMivStrings lines) { AddInfo(std::string(), std::move(lines)); }

std::string TMivDataCustom::HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the input, so the & of a reference just written is not escaped again:
    // "a<b&c" becomes "a&lt;b&amp;c".
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string TMivDataCustom::OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Where char is signed, a byte such as 0xFC would compare as negative and count as a
        // control character; the cast keeps umlauts intact.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

std::string TMivDataCustom::TextRowLine(const std::string& name, const std::string& value, bool indented) {
    const std::size_t width = indented ? kIndentedNameColumn : kNameColumn;
    const std::string safeName = OneLine(name);
    std::string line;
    // "Status" has 6 characters and gets 34 blanks; an indented "Info" gets 4 blanks in front and
    // 32 behind. Either way the name part is 40 long.
    if (safeName.size() < width) {
        if (indented) line = kIndent;
        line += safeName;
        line.append(width - safeName.size(), ' ');
    } else {
        // Reached from 40 characters on, or from 36 when indented. The indentation is dropped, and
        // a name of 36 to 39 characters is not padded.
        line = safeName.substr(0, kNameColumn);
    }
    return line + " = " + OneLine(value);
}

void TMivDataCustom::TextRow(TMivStrings& lines, const std::string& name, const std::string& value, bool indented) {
    lines.push_back(TextRowLine(name, value, indented));
}

void TMivDataCustom::TextUnderlined(TMivStrings& lines, const std::string& text) {
    const std::string safe = OneLine(text);
    lines.push_back(safe);
    // The text is single-byte, so its size is also the number of dashes needed.
    lines.push_back(std::string(safe.size(), '-'));
}

void TMivDataCustom::WriteHeader(TMivStrings& lines) const {
    if (Html()) {
        lines.push_back("<B>  Detailübersicht : "_cp + HtmlValue(m_caption) + "</B>");
        lines.push_back("<BR><BR>");
        lines.push_back("<table color=\"#904D4D\" style=\"font-size:14px;\" face=\"Verdana\">");
    } else {
        TextUnderlined(lines, "Detailübersicht : "_cp + m_caption);
        lines.push_back("");
    }
}

void TMivDataCustom::WriteRow(TMivStrings& lines, const std::string& name, const std::string& value) const {
    if (Html()) {
        lines.push_back("<tr>");
        lines.push_back("  <td width=50></td>");
        lines.push_back("  <td width=300>" + HtmlValue(name) + "</td>");
        lines.push_back("  <td width=350><FONT COLOR=\"#004080\">" + HtmlValue(value) + "</FONT></td>");
        lines.push_back("</tr>");
    } else {
        TextRow(lines, name, value, false);
    }
}

void TMivDataCustom::WriteInfoRow(TMivStrings& lines, const std::string& text) const {
    if (Html()) {
        lines.push_back("  <tr>");
        lines.push_back("    <td width=50></td>");
        lines.push_back("    <td width=300></td>");
        lines.push_back("    <td width=350><FONT COLOR=\"#004080\">" + HtmlValue(text) + "</FONT></td>");
        lines.push_back("  </tr>");
    } else {
        TextRow(lines, std::string(), text, true);
    }
}

void TMivDataCustom::WriteWideRow(TMivStrings& lines, const std::string& text) const {
    if (Html()) {
        lines.push_back("  <tr>");
        lines.push_back("    <td width=50></td>");
        lines.push_back("    <td COLSPAN=\"2\"width=650 FONT NAME=\"Arial\"SIZE=\"-1\">" + HtmlValue(text) +
                        "</FONT></td>");
        lines.push_back("  </tr>");
    } else {
        // The whole text, indented: a name column would cut the line at 40 characters.
        const std::string safe = OneLine(text);
        // An empty line stays empty instead of becoming four trailing blanks.
        lines.push_back(safe.empty() ? safe : kIndent + safe);
    }
}

void TMivDataCustom::WriteSpacer(TMivStrings& lines) const {
    if (Html()) {
        lines.push_back("<tr>");
        lines.push_back("  <td width=50></td>");
        lines.push_back("  <td width=300></td>");
        lines.push_back("  <td width=350></td>");
        lines.push_back("</tr>");
    } else {
        lines.push_back("");
    }
}

// Explains a check that has no values to show: not run gives one status row, failed gives its
// errors, and other statuses give nothing.
void TMivDataCustom::WriteStatusBlock(TMivStrings& lines) const {
    if (Status == kNotRun) {
        WriteRow(lines, "Status", "Noch nicht ausgeführt"_cp);
        return;
    }
    if (Status != kFailed) return;
    // A check may fail without having added an item; this row keeps the section from being blank.
    if (Infos.empty()) {
        WriteRow(lines, "Fehler", "Unbekannter Fehler");
        return;
    }
    const TMivStringHandler& strings = TMivStringHandler::Shared();
    for (std::size_t i = 0; i < Infos.size(); ++i) {
        const TMivDataInfo& item = *Infos[i];
        if (Html()) {
            // The title serves as the key for MessageOf, which supplies the text to show. Errors
            // are numbered from 1 in HTML only.
            WriteRow(lines, "Fehler " + std::to_string(i + 1), strings.MessageOf(item.Title));
            for (const std::string& line : item.Lines) WriteInfoRow(lines, line);
            WriteSpacer(lines);
        } else {
            WriteRow(lines, "Fehler", strings.MessageOf(item.Title));
            // Calls TextRow directly because WriteInfoRow would leave the name column blank, while
            // the text form labels these lines "Info".
            for (const std::string& line : item.Lines) TextRow(lines, "Info", line, true);
        }
    }
}

void TMivDataCustom::WriteFooter(TMivStrings& lines) const {
    if (Html()) {
        lines.push_back("</table>");
        lines.push_back("<BR><BR>");
        lines.push_back("<BR><BR>");
    } else {
        lines.push_back("");
        lines.push_back("");
    }
}
