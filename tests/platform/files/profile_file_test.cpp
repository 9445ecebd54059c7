// Profile files: keys that hold an equals sign, replacing and removing keys and sections, and
// the other lines of the file kept as they were.
#include "platform/files/profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folders.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ProfileFileTest : public testing::Test {
protected:
    mivtest::TempFolders folders{"profile", {}, true};
    std::string file = folders.Path("Velsa.ini");
};

TEST_F(ProfileFileTest, AKeyWithAnEqualsSignRepeatsItselfInTheLine) {
    ASSERT_TRUE(pf::WriteProfileString(file, "CONNECTIVITY SUMMARY", "Device1=Device1", "eth0"));
    EXPECT_EQ(ReadFile(file), "[CONNECTIVITY SUMMARY]\r\nDevice1=Device1=eth0\r\n");
    // Reading the key's first part gives the rest of the line; the whole key finds it too.
    EXPECT_EQ(pf::GetProfileString(file, "CONNECTIVITY SUMMARY", "Device1", "-"), "Device1=eth0");
    EXPECT_EQ(pf::GetProfileString(file, "connectivity summary", "DEVICE1=device1", "-"), "eth0");
    // Writing it again replaces the line.
    ASSERT_TRUE(pf::WriteProfileString(file, "CONNECTIVITY SUMMARY", "Device1=Device1", "ppp0"));
    EXPECT_EQ(ReadFile(file), "[CONNECTIVITY SUMMARY]\r\nDevice1=Device1=ppp0\r\n");
    EXPECT_EQ(pf::GetProfileString(file, "CONNECTIVITY SUMMARY", "Device", "-"), "-");
}

TEST_F(ProfileFileTest, ChangesKeepTheOtherSectionsAndLineEnds) {
    WriteFile(file, "; note\n[Other]\nKey=Value\n\n[S]\r\na=1\r\n\r\n[Last]\nz=9");
    struct Step {
        const char* section;
        const char* key;    // null: remove the section
        const char* value;  // null: remove the key
        const char* after;
    };
    const Step steps[] = {
        // A new key goes behind the section's last line that is not blank.
        {"S", "b", "2", "; note\n[Other]\nKey=Value\n\n[S]\r\na=1\r\nb=2\r\n\r\n[Last]\nz=9\r\n"},
        // A key that is there is replaced in its place; names compare without case.
        {"s", "A", "3", "; note\n[Other]\nKey=Value\n\n[S]\r\nA=3\r\nb=2\r\n\r\n[Last]\nz=9\r\n"},
        {"Last", "y", "8", "; note\n[Other]\nKey=Value\n\n[S]\r\nA=3\r\nb=2\r\n\r\n[Last]\nz=9\r\ny=8\r\n"},
        {"S", "a", nullptr, "; note\n[Other]\nKey=Value\n\n[S]\r\nb=2\r\n\r\n[Last]\nz=9\r\ny=8\r\n"},
        {"S", nullptr, nullptr, "; note\n[Other]\nKey=Value\n\n[Last]\nz=9\r\ny=8\r\n"},
        {"New", "k", "", "; note\n[Other]\nKey=Value\n\n[Last]\nz=9\r\ny=8\r\n[New]\r\nk=\r\n"},
        {"Absent", nullptr, nullptr, "; note\n[Other]\nKey=Value\n\n[Last]\nz=9\r\ny=8\r\n[New]\r\nk=\r\n"},
        {"Other", "Absent", nullptr, "; note\n[Other]\nKey=Value\n\n[Last]\nz=9\r\ny=8\r\n[New]\r\nk=\r\n"},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        ASSERT_TRUE(pf::WriteProfileString(file, step.section, step.key, step.value));
        EXPECT_EQ(ReadFile(file), step.after);
    }
    EXPECT_EQ(pf::GetProfileString(file, "Last", "z", "-"), "9");
    EXPECT_EQ(pf::GetProfileString(file, "other", "key", "-"), "Value");
    EXPECT_EQ(pf::GetProfileString(file, "New", "k", "-"), "");
}

TEST_F(ProfileFileTest, MissingFileGivesTheFallbackAndIsMadePrivate) {
    EXPECT_EQ(pf::GetProfileString(file, "S", "k", "fallback"), "fallback");
    ASSERT_TRUE(pf::WriteProfileString(file, "S", "k", "v"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProfileFileTest, NeverWritesThroughALink) {
    const std::string target = folders.Path("target.ini");
    WriteFile(target, "[S]\r\nk=old\r\n");
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    pf::WriteProfileString(file, "S", "k", "new");
    EXPECT_EQ(ReadFile(target), "[S]\r\nk=old\r\n");
}

}  // namespace
