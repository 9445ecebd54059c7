/*
 * Checks how a short text becomes the Windows version record the program works with, how a test
 * replaces the current record, and how a Linux system is named from os-release text.
 * ParseOsPersonality fills a record owned by the caller; SetOsPersonalityForTest then makes it the
 * one CurrentOsPersonality returns until null clears it. That override is seen by every thread, so
 * the test that sets it also has to clear it. The parsing and naming cases use literal texts,
 * while the last test reads the running machine and expects a Linux kernel.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/system/os_version.h"

namespace {

TEST(OsPersonality, DefaultIsWindowsXpProfessionalSp3) {
    const pf::OsPersonality p;
    EXPECT_TRUE(p.versionKnown);
    EXPECT_EQ(p.platformId, pf::kPlatformWindowsNT);
    EXPECT_EQ(p.majorVersion, 5u);
    EXPECT_EQ(p.minorVersion, 1u);
    EXPECT_EQ(p.buildNumber, 2600u);
    EXPECT_EQ(p.servicePack, "Service Pack 3");
    EXPECT_EQ(p.servicePackMajor, 3);
    EXPECT_TRUE(p.hasExtendedRecord);
    EXPECT_EQ(p.productType, pf::kProductWorkstation);
    EXPECT_EQ(p.suiteMask & pf::kSuitePersonal, 0);

    // Comparing the parsed text with the default record ties the two together: changing a default
    // without the matching parser rule, or the other way round, fails here.
    pf::OsPersonality parsed;
    ASSERT_TRUE(pf::ParseOsPersonality("2:5.1.2600:Service Pack 3", &parsed));
    EXPECT_EQ(parsed, p);
}

TEST(OsPersonality, ParsesTheDocumentedForms) {
    struct Case {
        const char* text;
        std::uint32_t platform, major, minor, build;
        const char* servicePack;
        std::uint16_t spMajor, spMinor;
        bool extended;
        std::uint8_t product;
        std::uint16_t suite;
    };
    // The fields are platform:major.minor.build:service pack:product:suite, and those after the
    // minor number may be left out. A missing build reads as 0 and a missing product as 1.
    // "Service Pack 1.5" yields 1 and 5, while "Beta" yields 0 and 0. For platform 1 the build
    // also carries the version in its upper bytes: 4.10.2222 gives 0x04, 0x0A and 0x08AE, hence
    // 0x040A08AE. The suite may be hexadecimal or decimal.
    const Case cases[] = {
        {"2:5.1.2600:Service Pack 2:1:0x0200", 2, 5, 1, 2600, "Service Pack 2", 2, 0, true, 1, 0x0200},
        {"2:5.0.2195:Service Pack 4", 2, 5, 0, 2195, "Service Pack 4", 4, 0, true, 1, 0},
        {"2:5.2.3790:Service Pack 1.5:3", 2, 5, 2, 3790, "Service Pack 1.5", 1, 5, true, 3, 0},
        {"2:4.0.1381:Service Pack 6", 2, 4, 0, 1381, "Service Pack 6", 6, 0, false, 1, 0},
        {"2:5.1", 2, 5, 1, 0, "", 0, 0, true, 1, 0},
        {"1:4.10.2222: A ", 1, 4, 10, 0x040A08AE, " A ", 0, 0, false, 1, 0},
        {"1:4.10.1998:", 1, 4, 10, 0x040A07CE, "", 0, 0, false, 1, 0},
        {"1:4.0.950:", 1, 4, 0, 0x040003B6, "", 0, 0, false, 1, 0},
        {"1:4.90.3000: ", 1, 4, 90, 0x045A0BB8, " ", 0, 0, false, 1, 0},
        {"2:6.0.6000:Beta:1:512", 2, 6, 0, 6000, "Beta", 0, 0, true, 1, 512},
    };
    for (const Case& c : cases) {
        pf::OsPersonality p;
        ASSERT_TRUE(pf::ParseOsPersonality(c.text, &p)) << c.text;
        EXPECT_TRUE(p.versionKnown);
        EXPECT_EQ(p.platformId, c.platform) << c.text;
        EXPECT_EQ(p.majorVersion, c.major) << c.text;
        EXPECT_EQ(p.minorVersion, c.minor) << c.text;
        EXPECT_EQ(p.buildNumber, c.build) << c.text;
        EXPECT_EQ(p.servicePack, c.servicePack) << c.text;
        EXPECT_EQ(p.servicePackMajor, c.spMajor) << c.text;
        EXPECT_EQ(p.servicePackMinor, c.spMinor) << c.text;
        EXPECT_EQ(p.hasExtendedRecord, c.extended) << c.text;
        EXPECT_EQ(p.productType, c.product) << c.text;
        EXPECT_EQ(p.suiteMask, c.suite) << c.text;
    }

    // The word alone is a valid text that marks the version as not known. It has to be in lower
    // case, since "Unknown" is refused in the next test.
    pf::OsPersonality unknown;
    ASSERT_TRUE(pf::ParseOsPersonality("unknown", &unknown));
    EXPECT_FALSE(unknown.versionKnown);
}

TEST(OsPersonality, RefusesMalformedTextsAndLeavesTheResultAlone) {
    const std::string longText = "2:5.1:" + std::string(128, 'x');
    // Many rows sit just past a limit: platforms 0 and 3, major number 256, products 0 and 4,
    // suite 0x10000, a platform 1 build of 65536 that no longer fits its 16 bits, and a service
    // pack text of 128 characters. Signs, leading spaces and surplus fields are refused as well.
    for (const char* text : {"", "2", "3:5.1", "0:5.1", "2:", "2:5", "2:5.", "2:.1", "2:5.1.2.3",
                             "2:5.x", "2:256.0", "2:5.1:SP:0", "2:5.1:SP:4", "2:5.1:SP:1:0x10000",
                             "2:5.1:SP:1:0x", "2:5.1:a:1:2:3", "1:4.10.65536:", " 2:5.1", "2:-5.1",
                             "2:+5.1", "Unknown", longText.c_str()}) {
        pf::OsPersonality p;
        // A marker no row contains, so a parser that wrote the major number before it found the
        // error would be noticed.
        p.majorVersion = 99;
        EXPECT_FALSE(pf::ParseOsPersonality(text, &p)) << '"' << text << '"';
        EXPECT_EQ(p.majorVersion, 99u) << '"' << text << '"';
    }
}

TEST(OsPersonality, TestPersonalityHoldsUntilCleared) {
    pf::OsPersonality win98;
    ASSERT_TRUE(pf::ParseOsPersonality("1:4.10.2222: A ", &win98));
    pf::SetOsPersonalityForTest(&win98);
    EXPECT_EQ(pf::CurrentOsPersonality(), win98);
    // Seen the same from every thread.
    pf::OsPersonality seen;
    // join() ends the thread before seen is compared, so the two threads never touch it at the
    // same time. An override kept per thread would fail here.
    std::thread([&] { seen = pf::CurrentOsPersonality(); }).join();
    EXPECT_EQ(seen, win98);

    pf::SetOsPersonalityForTest(nullptr);
    // With this variable set, the personality after clearing need not be the default one, so the
    // comparison is left out.
    if (!std::getenv("OXA_OS_PERSONALITY")) {
        EXPECT_EQ(pf::CurrentOsPersonality(), pf::OsPersonality());
    }
}

TEST(SystemNames, OsReleaseNames) {
    struct Case {
        const char* content;
        const char* name;
    };
    // PRETTY_NAME comes first; if it is missing or empty, NAME is used, followed by VERSION when
    // there is one. ID alone gives no name. Control bytes are dropped one by one, so the escape
    // byte goes but the "[31m" after it stays. An unclosed quote and a lone backslash at the end
    // are tolerated.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nVERSION=\"39 (Workstation Edition)\"\n", "Fedora 39 (Workstation Edition)"},
        {"NAME='Arch Linux'\n", "Arch Linux"},
        {"# comment\n\n  PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"  \r\n", "Say \"hi\" $HOME"},
        {"PRETTY_NAME=\"\"\nNAME=Alpine\n", "Alpine"},
        {"ID=debian\nVERSION_ID=12\n", ""},
        {"", ""},
        {"PRETTY_NAME=\"unterminated", "unterminated"},
        {"PRETTY_NAME=\"a\x01\x1b[31mb\x7f\"", "a[31mb"},
        {"PRETTY_NAME", ""},
        {"PRETTY_NAME=trailing\\", "trailing\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::OsReleaseName(c.content), c.name) << c.content;
}

TEST(SystemNames, LongNamesAreCutWithoutSplittingACharacter) {
    std::string value;
    for (int i = 0; i < 200; ++i) value += "\xC3\xA4";  // 400 bytes of two-byte characters
    const std::string name = pf::OsReleaseName("PRETTY_NAME=\"" + value + "\"\n");
    EXPECT_LE(name.size(), 255u);
    // The limit of 255 is odd and each character takes two bytes, so a plain cut at 255 would
    // leave half a character. An even length shows that the cut moved back to a character
    // boundary.
    EXPECT_EQ(name.size() % 2, 0u);
    EXPECT_EQ(name, value.substr(0, name.size()));
}

TEST(SystemNames, RealSystemHasNames) {
    const std::string product = pf::SystemProductName();
    EXPECT_FALSE(product.empty());
    const std::string kernel = pf::KernelDescription();
    // rfind with position 0 can match only at the start, so this is a "begins with" test that
    // doesn't search the whole string.
    EXPECT_EQ(kernel.rfind("Linux ", 0), 0u) << kernel;
}

}  // namespace
