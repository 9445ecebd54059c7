// The German texts of the engine's result codes, and the text of a code the table lacks.
#include "wizard/miv_dmo_global_resulttext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "platform/text/cp1252.h"

namespace {

// code -> text (UTF-8), from tests/wizard/data/result_texts.tsv.
std::map<std::uint32_t, std::string> ExpectedTexts() {
    std::map<std::uint32_t, std::string> texts;
    // A file that cannot be opened raises no error here; the map just stays empty, and the size
    // check in the first test reports it.
    std::ifstream in(std::string(MIV_SOURCE_DIR) + "/tests/wizard/data/result_texts.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        // The code column is read as hexadecimal, with or without a 0x prefix. emplace keeps the
        // first of two rows with the same code, so a duplicate row makes the map smaller than the
        // expected count.
        texts.emplace(static_cast<std::uint32_t>(std::stoul(line.substr(0, tab), nullptr, 16)), line.substr(tab + 1));
    }
    return texts;
}

TEST(ResultText, EveryKnownCodeHasItsText) {
    const auto texts = ExpectedTexts();
    // Stops the test here, because the loop over an empty map would pass without comparing
    // anything.
    ASSERT_EQ(texts.size(), 166u);
    for (const auto& [code, utf8] : texts) {
        const std::string text = ResultText(code);
        // The data file is UTF-8 while ResultText returns code page 1252 bytes, so the expected
        // text is converted before the comparison.
        EXPECT_EQ(text, pf::Cp1252FromUtf8(utf8)) << std::hex << code;
        // A row of the data file that itself held the fallback wording would match above, so that
        // wording is ruled out separately.
        EXPECT_EQ(text.find("Unbekannter Fehler ="), std::string::npos) << std::hex << code;
    }
    // Code page 1252 bytes, typos kept.
    EXPECT_EQ(ResultText(0x90003FFF), "INT - Nicht implementiert");
    // The literal is split after \xFC because the following b and e are hex digits and would be
    // read as part of the escape.
    EXPECT_EQ(ResultText(0x84200207), "PPPoE - Zeit\xFC" "berschreitung - Es konnte kein Breitband PoP erreicht werden");
    EXPECT_EQ(ResultText(0x84100808), "WAM - Tapi (Listen) failed");
}

TEST(ResultText, TheDialUpErrorsOfTheDialUpLibraryHaveTexts) {
    // The WAN adapter reports a dial that failed with error e as 0x84100832 + (e - 600).
    const std::pair<std::uint32_t, const char*> cases[] = {
        {629, "WAN - Die Verbindung wurde von der Gegenstelle beendet"},
        {633, "WAN - Das Einwahlgerät ist belegt oder nicht richtig eingerichtet"},
        {676, "WAN - Die Leitung ist besetzt"},
        {677, "WAN - Eine Person statt eines Modems hat den Anruf angenommen"},
        {678, "WAN - Die Gegenstelle antwortet nicht"},
        {679, "WAN - Kein Trägersignal (NO CARRIER)"},
        {680, "WAN - Kein Wählton"},
        {691, "WAN - Die Zugangsdaten wurden bei der Einwahl abgelehnt"},
        {692, "WAN - Hardwarefehler im Modem oder Einwahlgerät"},
        {718, "WAN - Zeitüberschreitung bei den PPP Verhandlungen der Einwahl"},
        {737, "WAN - Schleife erkannt: die Einwahl spricht mit sich selbst"},
        {778, "WAN - Die Identität der Gegenstelle konnte nicht bestätigt werden"},
    };
    // Error 629 gives an offset of 29, or 0x1D, and so the code 0x8410084F; error 778 gives 178,
    // or 0xB2, and so 0x841008E4.
    for (const auto& [error, utf8] : cases)
        EXPECT_EQ(ResultText(0x84100832 + (error - 600)), pf::Cp1252FromUtf8(utf8)) << error;
    // The table's own entry for error 600 stays.
    EXPECT_EQ(ResultText(0x84100832), "WAN - Unbekannt 1");
}

TEST(ResultText, UnknownCodesGiveTheCodeInHexadecimalAndSignedDecimal) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // The hex part is upper case and padded to eight digits; the decimal part reads the same 32
    // bits as signed, so 0x80000001 is 2147483649 - 4294967296 = -2147483647. 0x90003FFE and
    // 0x90004000 lie on either side of 0x90003FFF, which has a text, so a lookup that is off by
    // one shows up.
    const Case cases[] = {
        {0x12345678, "Unbekannter Fehler = 0x12345678 (305419896)"},
        {0x80000001, "Unbekannter Fehler = 0x80000001 (-2147483647)"},  // next to the first failure code
        {0x00000005, "Unbekannter Fehler = 0x00000005 (5)"},
        {0x90003FFE, "Unbekannter Fehler = 0x90003FFE (-1879031810)"},
        {0x90004000, "Unbekannter Fehler = 0x90004000 (-1879031808)"},
        {0x84200223, "Unbekannter Fehler = 0x84200223 (-2078277085)"},
        {0xFFFFFFFF, "Unbekannter Fehler = 0xFFFFFFFF (-1)"},
        {0x7FFFFFFF, "Unbekannter Fehler = 0x7FFFFFFF (2147483647)"},
        {0x0000ABCD, "Unbekannter Fehler = 0x0000ABCD (43981)"},
    };
    const auto texts = ExpectedTexts();
    for (const Case& c : cases) {
        // A code that later gets a text of its own must leave this list, and this check says so
        // before the text comparison fails.
        ASSERT_EQ(texts.count(c.code), 0u) << std::hex << c.code;
        EXPECT_EQ(ResultText(c.code), c.text) << std::hex << c.code;
    }
}

}  // namespace
