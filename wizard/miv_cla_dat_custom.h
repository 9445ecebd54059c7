#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wizard/miv_cla_bas_types.h"

// One information item of a result: an error entry (its title an error name, ERR_...) or, for
// the boot check, a reason in German, with its detail lines.
class TMivDataInfo {
public:
    TMivDataInfo() = default;
    TMivDataInfo(std::string title, TMivStrings lines) : Lines(std::move(lines)), Title(std::move(title)) {}
    virtual ~TMivDataInfo() = default;

    TMivStrings Lines;
    std::string Title;
};

// The base of the wizard's result objects: a check's status, the engine's result values, the
// reasons of a failure and the check's own values. Each result class writes its section of the
// HTML report and of the text protocol once, through the row operations below; WriteHtml and
// WriteText only choose the form the rows take.
//
// Texts are code page 1252. Whatever a row carries is made safe on the way out: in both forms a
// control character (a line break among them) becomes '?', so that no value can split or forge a
// line; in the HTML form the characters & < > " become character references.
class TMivDataCustom {
public:
    static constexpr std::int32_t kOutputHtml = 1;
    static constexpr std::int32_t kOutputText = 2;

    // Status values.
    static constexpr std::int32_t kNotRun = 0;
    static constexpr std::int32_t kSuccessful = 1;
    static constexpr std::int32_t kFailed = 2;
    static constexpr std::int32_t kNotDeterminable = 3;

    TMivDataCustom(std::string treeName, std::string caption, bool hidden);
    virtual ~TMivDataCustom();
    TMivDataCustom(const TMivDataCustom&) = delete;
    TMivDataCustom& operator=(const TMivDataCustom&) = delete;

    // Append the object's section to lines, as HTML lines or as text lines.
    virtual void WriteHtml(TMivStrings& lines);
    virtual void WriteText(TMivStrings& lines);
    // Back to "not run": the class's own fields, then ResetBase.
    virtual void ResetData() = 0;

    // Each appends one item at the end of Infos; the item takes the given lines over.
    void AddInfo(const std::string& title, TMivStrings lines);
    void AddInfoLine(const std::string& title, const std::string& line);
    void AddInfoTitle(const std::string& title);
    void AddInfoLines(TMivStrings lines);

    const std::string& TreeName() const { return m_treeName; }
    const std::string& Caption() const { return m_caption; }
    bool Hidden() const { return m_hidden; }

    std::int32_t OutputKind = kOutputHtml;  // 1 HTML; any other value gives text
    std::int32_t Status = kNotRun;
    std::int32_t CallResult = -1;           // what the check's engine call returned
    std::int32_t ResultCode = 0;            // the failing engine result code the check recorded
    std::vector<std::unique_ptr<TMivDataInfo>> Infos;

    // The text protocol's row: name padded to its column (40, or 4 blanks and 36 when indented)
    // or cut to 40 characters, " = ", value.
    static std::string TextRowLine(const std::string& name, const std::string& value, bool indented);
    // & < > " as character references.
    static std::string HtmlEscape(const std::string& text);
    // Control characters as '?'.
    static std::string OneLine(const std::string& text);

protected:
    void ResetBase();

    // The section itself, in terms of the row operations; OutputKind says the form.
    virtual void WriteSection(TMivStrings& lines) = 0;

    void WriteHeader(TMivStrings& lines) const;
    void WriteRow(TMivStrings& lines, const std::string& name, const std::string& value) const;
    void WriteInfoRow(TMivStrings& lines, const std::string& text) const;
    void WriteWideRow(TMivStrings& lines, const std::string& text) const;
    void WriteSpacer(TMivStrings& lines) const;
    void WriteStatusBlock(TMivStrings& lines) const;
    void WriteFooter(TMivStrings& lines) const;

private:
    bool Html() const { return OutputKind == kOutputHtml; }
    static void TextRow(TMivStrings& lines, const std::string& name, const std::string& value, bool indented);
    static void TextUnderlined(TMivStrings& lines, const std::string& text);

    std::string m_treeName;
    std::string m_caption;
    bool m_hidden;
};
