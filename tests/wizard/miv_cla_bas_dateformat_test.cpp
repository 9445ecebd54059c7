// The program's display formats of dates and times.
#include "wizard/miv_cla_bas_dateformat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Time zone and display formats are process-wide, so each test sets UTC and puts both back
// afterwards.
class DateFormat : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an
        // unset TZ from an empty one, so that TearDown can unset it again.
        m_tz = tz ? tz : "";
        m_hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        m_saved = DisplayFormats();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        SetDisplayFormats(m_saved);
    }
    // 2024-03-05 07:08:09 UTC
    static constexpr std::time_t kTime = 1709622489;

private:
    std::string m_tz;
    bool m_hadTz = false;
    TMivDisplayFormats m_saved;
};

TEST_F(DateFormat, TheProgramsFormatsGiveGermanDatesAndSecondTimes) {
    SetDisplayFormats(TMivDisplayFormats{"dd.mm.yyyy", "hh:mm:ss", "hh:mm:ss"});
    EXPECT_EQ(DateTimeToText(kTime), "05.03.2024 07:08:09");
}

TEST_F(DateFormat, MonthsAndMinutesShareTheLetterM) {
    EXPECT_EQ(FormatDateTime("d.m.yy", kTime), "5.3.24");
    EXPECT_EQ(FormatDateTime("hh:mm", kTime), "07:08");     // minutes after the hour
    EXPECT_EQ(FormatDateTime("h:n:s", kTime), "7:8:9");
    // One format with both meanings: the first "mm" gives month 03, the one after "hh" gives
    // minute 08, though a dot stands between them.
    EXPECT_EQ(FormatDateTime("mm/dd hh.mm", kTime), "03/05 07.08");
    EXPECT_EQ(FormatDateTime("YYYY-MM-DD", kTime), "2024-03-05");
    EXPECT_EQ(FormatDateTime("", kTime), "");
}

}  // namespace
