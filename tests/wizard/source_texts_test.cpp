// The wizard's sources are UTF-8, its texts code page 1252: every string literal with a
// character beyond ASCII must be a "_cp" literal, or it would reach the reports as UTF-8 bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The string literals of a C++ source that hold bytes beyond ASCII and are not converted,
// as "line: literal".
std::vector<std::string> UnconvertedLiterals(const std::string& source) {
    // The scan is one pass with i as the read position, and each branch must leave i behind what
    // it consumed and line in step with it. Comments and character literals are skipped first, so
    // a quote inside them does not open a string.
    std::vector<std::string> found;
    std::size_t line = 1;
    std::size_t i = 0;
    const auto skipBlank = [&](std::size_t at) {
        while (at < source.size() && (source[at] == ' ' || source[at] == '\t' || source[at] == '\n' || source[at] == '\r'))
            ++at;
        return at;
    };
    while (i < source.size()) {
        const char c = source[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (source.compare(i, 2, "//") == 0) {
            // Stops on the newline and not behind it, so the next pass counts that line.
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (source.compare(i, 2, "/*") == 0) {
            const std::size_t end = source.find("*/", i + 2);
            for (std::size_t k = i; k < end && k < source.size(); ++k) line += source[k] == '\n';
            i = end == std::string::npos ? source.size() : end + 2;
        } else if (c == '\'') {
            // A character literal such as '"' must be stepped over whole, or its quote would start
            // a string; a backslash takes the next character with it.
            for (++i; i < source.size() && source[i] != '\''; ++i)
                if (source[i] == '\\') ++i;
            ++i;
        } else if (c == '"') {
            // One literal, with the pieces that concatenate to it.
            const std::size_t startLine = line;
            std::string text;
            bool beyondAscii = false;
            std::size_t at = i;
            bool converted = false;
            while (at < source.size() && source[at] == '"') {
                std::size_t k = at + 1;
                for (; k < source.size() && source[k] != '"'; ++k) {
                    // The character behind a backslash is skipped as a possible end, so \" does
                    // not close the piece.
                    if (source[k] == '\\') ++k;
                    if (static_cast<unsigned char>(source[k]) >= 0x80) beyondAscii = true;
                }
                text += source.substr(at, k + 1 - at);
                converted = source.compare(k + 1, 3, "_cp") == 0;
                at = k + 1 + (converted ? 3 : 0);
                const std::size_t next = skipBlank(at);
                if (next < source.size() && source[next] == '"') {
                    // Newlines between two pieces are counted here only when another piece
                    // follows. Otherwise i goes back to at, and the outer loop counts them; doing
                    // both would count them twice.
                    for (std::size_t n = at; n < next; ++n) line += source[n] == '\n';
                    at = next;
                }
            }
            if (beyondAscii && !converted) found.push_back(std::to_string(startLine) + ": " + text);
            i = at;
        } else {
            ++i;
        }
    }
    return found;
}

TEST(SourceTexts, ScannerFindsUnconvertedLiterals) {
    // The test's own literal is split before "ck" because c is a hex digit and would be drawn into
    // the \xBC escape. The scanner sees one converted literal, then an unconverted one inside a
    // comment.
    EXPECT_EQ(UnconvertedLiterals("f(\"Zur\xC3\xBC" "ck\"_cp, \"ok\"); // \"\xC3\xBC\"\n"), std::vector<std::string>{});
    EXPECT_EQ(UnconvertedLiterals("a = \"ok\";\nb = \"gr\xC3\xBC\xC3\x9F\";\n").size(), 1u);
    // The suffix stands on the last piece and covers the text of both.
    EXPECT_EQ(UnconvertedLiterals("x(\"eins \"\n  \"zw\xC3\xB6lf\"_cp);").size(), 0u);
    EXPECT_EQ(UnconvertedLiterals("x(\"zw\xC3\xB6lf \"\n  \"eins\");").size(), 1u);
    EXPECT_EQ(UnconvertedLiterals("c = '\"'; s = \"\\\"\xC3\xBC\";").size(), 1u);
}

TEST(SourceTexts, WizardLiteralsBeyondAsciiAreCodePage1252) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(MIV_SOURCE_DIR) + "/wizard")) {
        const std::string ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration.
        const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(UnconvertedLiterals(source), std::vector<std::string>{}) << entry.path();
        ++files;
    }
    // Without this, a folder with no matching source would let the test pass with nothing checked.
    EXPECT_GT(files, 0u);
}

}  // namespace
