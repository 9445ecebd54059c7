// Code page 1252: every byte has a character and comes back unchanged; Unicode text outside the
// code page, and ill-formed UTF-8, becomes '?'.
#include "platform/text/cp1252.h"

#include <gtest/gtest.h>

#include <string>

using namespace pf::cp1252_literals;

namespace {

TEST(Cp1252, EveryByteGoesThereAndBack) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(pf::Cp1252FromUtf8(pf::Cp1252ToUtf8(all)), all);
    EXPECT_EQ(pf::Cp1252FromUtf16(pf::Cp1252ToUtf16(all)), all);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(pf::Cp1252FromCodePoint(pf::Cp1252ToCodePoint(static_cast<unsigned char>(b))), b) << b;
}

TEST(Cp1252, CharactersOfTheCodePage) {
    struct Case {
        unsigned char byte;
        char32_t codePoint;
        const char* utf8;
    };
    const Case cases[] = {
        {0x41, U'A', "A"},        {0xFC, U'ü', "ü"},        {0xDF, U'ß', "ß"},       {0xA0, 0xA0, "\xC2\xA0"},
        {0x80, U'€', "€"},        {0x84, U'„', "„"},        {0x93, U'“', "“"},       {0x96, U'–', "–"},
        {0x99, U'™', "™"},        {0x9F, U'Ÿ', "Ÿ"},        {0x8A, U'Š', "Š"},
        // Left undefined by the code page: the C1 control of the same number.
        {0x81, 0x81, "\xC2\x81"}, {0x8D, 0x8D, "\xC2\x8D"}, {0x8F, 0x8F, "\xC2\x8F"},
        {0x90, 0x90, "\xC2\x90"}, {0x9D, 0x9D, "\xC2\x9D"},
    };
    for (const Case& c : cases) {
        const std::string byte(1, static_cast<char>(c.byte));
        EXPECT_EQ(pf::Cp1252ToCodePoint(c.byte), c.codePoint) << int(c.byte);
        EXPECT_EQ(pf::Cp1252ToUtf8(byte), c.utf8) << int(c.byte);
        EXPECT_EQ(pf::Cp1252FromUtf8(c.utf8), byte) << int(c.byte);
        EXPECT_EQ(pf::Cp1252ToUtf16(byte), std::u16string(1, static_cast<char16_t>(c.codePoint)));
    }
}

TEST(Cp1252, TextOutsideTheCodePageOrIllFormedBecomesQuestionMarks) {
    struct Case {
        const char* utf8;
        const char* cp1252;
    };
    const Case cases[] = {
        {"Ω", "?"},                        // a character the code page lacks
        {"ẞ", "?"},
        {"a🚀b", "a?b"},                   // four bytes, one character, one '?'
        {"\x80", "?"},                     // a continuation byte alone
        {"\xC3", "?"},                     // a sequence cut at the end
        {"\xE2\x82", "?"},
        {"\xE2\x82x", "?x"},
        {"\xC0\xAF", "??"},                // overlong
        {"\xE0\x80\xAF", "???"},
        {"\xED\xA0\x80", "???"},           // a surrogate
        {"\xF4\x90\x80\x80", "????"},      // past U+10FFFF
        {"\xF5\x80", "??"},
        {"\xFF\xFE", "??"},
        {"\xC3\xBC\xC3", "\xFC?"},
        {"ok", "ok"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::Cp1252FromUtf8(c.utf8), c.cp1252) << c.utf8;

    const char16_t pair[] = {u'a', 0xD83D, 0xDE80, u'b', 0};
    EXPECT_EQ(pf::Cp1252FromUtf16(pair), "a?b");
    const char16_t lone[] = {0xDC00, u'x', 0xD800, 0};
    EXPECT_EQ(pf::Cp1252FromUtf16(lone), "?x?");
    EXPECT_EQ(pf::Cp1252FromUtf16(u"Zurück €"), "Zur\xFC" "ck \x80");
}

TEST(Cp1252, LiteralsAreConvertedWhileCompiling) {
    static_assert(pf::Cp1252FromCodePoint(U'ü') == 0xFC);
    static_assert(pf::Cp1252FromCodePoint(U'Ω') == -1);
    constexpr const char* text = "Schnellübersicht – €"_cp;
    EXPECT_STREQ(text, "Schnell\xFC" "bersicht \x96 \x80");
    EXPECT_EQ(std::string("Detailübersicht : Lokaler PC"_cp).size(), 28u);
    EXPECT_STREQ(""_cp, "");
}

}  // namespace
