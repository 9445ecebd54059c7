// The summary page: the host's report file, shown with CR LF line ends, and its copy to the
// clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QWidget>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/gui/property_page.h"
#include "platform/text/cp1252.h"
#include "summary/SummaryPage.h"
#include "summary/SummaryText.h"
#include "tests/support/gui_app.h"
#include "tests/support/temp_folders.h"

namespace mivtest {
namespace {

// Each test gets a fresh temporary folder, a plain widget as the page's parent and a path for the
// report file. The path is only a name until Write creates the file, so a test picks its content
// before it calls Show.
class SummaryPageTest : public testing::Test {
protected:
    void SetUp() override {
        EnsureGuiApplication();
        host = std::make_unique<QWidget>();
        profile = folders.Path("Velsa.ini");
    }
    void TearDown() override {
        // The page goes before the host widget it was created in. It is null in a test that did
        // not call Show.
        if (page) page->DestroyWindow();
        page.reset();
        host.reset();
    }

    void Write(const std::string& bytes) {
        // Binary mode keeps the CR and LF bytes just as the test spells them, and truncation makes
        // each call replace the whole file.
        std::ofstream out(profile, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    CSummaryPage& Show() {
        // The file path has to be set before OnSetActive, because activation is what reads the
        // file.
        page = std::make_unique<CSummaryPage>(3);
        page->m_strProfileFile = profile;
        EXPECT_TRUE(page->CreatePage(host.get()));
        page->OnSetActive();
        return *page;
    }
    std::string EditText() const { return page->Item<pf::gui::EditControl>(IDC_SUMMARY_TEXT)->Text(); }

    TempFolders folders{"summary", {}, true};
    std::string profile;
    std::unique_ptr<QWidget> host;
    std::unique_ptr<CSummaryPage> page;
};

TEST_F(SummaryPageTest, ShowsEveryLineWithCrLfAndTheBlankBehind) {
    Write("[A]\r\nx=1\r\n[B]\ny=2\r\n");
    CSummaryPage& p = Show();
    // The bare LF after [B] is shown as CR LF, the existing pairs are not doubled, and one blank
    // follows the last line end.
    EXPECT_EQ(EditText(), "[A]\r\nx=1\r\n[B]\r\ny=2\r\n ");
    EXPECT_TRUE(p.Item<pf::gui::EditControl>(IDC_SUMMARY_TEXT)->ReadOnly());
    EXPECT_EQ(p.GetPageType(), 5);
    EXPECT_EQ(p.SheetTitle(), pf::Cp1252FromUtf8("Überblick (alles)"));
    EXPECT_EQ(p.PageFlags() & pf::gui::kPspHasHelp, 0u);
    EXPECT_NE(p.PageFlags() & pf::gui::kPspUseTitle, 0u);
}

// The page has its run-time class, but only GetPage makes it.
TEST(SummaryPageClass, IsKnownByNameButNotMadeByClass) {
    EnsureGuiApplication();
    const CVekRuntimeClass* runtimeClass = CVekRuntimeClass::FromName("CSummaryPage");
    ASSERT_EQ(runtimeClass, &CSummaryPage::classCSummaryPage);
    EXPECT_TRUE(runtimeClass->IsDerivedFrom(&CVekVelsaPage::classCVekVelsaPage));
    EXPECT_EQ(runtimeClass->CreateObject(), nullptr);
    EXPECT_EQ(CVekRuntimeClass::FromName("CVekVelsaPage"), &CVekVelsaPage::classCVekVelsaPage);
    EXPECT_EQ(CVekVelsaPage::classCVekVelsaPage.CreateObject(), nullptr);
    CSummaryPage page(0);
    EXPECT_TRUE(page.IsKindOf(&CSummaryPage::classCSummaryPage));
    EXPECT_TRUE(page.IsKindOf(&CVekVelsaPage::classCVekVelsaPage));
}

TEST_F(SummaryPageTest, CopyGivesTheClipboardExactlyWhatTheEditHolds) {
    Write("[CONNECTIVITY SUMMARY]\r\nDevice1=Device1=eth0\r\nlast line without end");
    CSummaryPage& p = Show();
    // The old text makes a button that copies nothing fail the comparison below.
    pf::gui::SetClipboardText("old");
    p.Item<pf::gui::ButtonControl>(IDC_SUMMARY_COPY)->Click();
    EXPECT_EQ(pf::gui::ClipboardText(), "[CONNECTIVITY SUMMARY]\r\nDevice1=Device1=eth0\r\nlast line without end ");
    EXPECT_EQ(pf::gui::ClipboardText(), EditText());
}

TEST_F(SummaryPageTest, FileCasesTable) {
    const std::string longLine(300, 'x');
    struct Case {
        const char* name;
        const char* file;  // null: no file
        std::string shown;
    };
    // The two null rows are told apart by name: "missing" leaves the file absent, while "long
    // line" is written below from longLine. Its 300 characters exceed one 255-character piece, so
    // the pieces must be joined without a break.
    const std::vector<Case> cases = {
        {"empty", "", " "},
        {"missing", nullptr, "Could not open Velsa.ini. "},
        {"long line", nullptr, longLine + "\r\nend\r\n "},
        {"lone CR stays", "a\rb\n", "a\rb\r\n "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the row before, or "missing" would still find the one from "empty".
        unlink(profile.c_str());
        if (c.file)
            Write(c.file);
        else if (std::string(c.name) == "long line")
            Write(longLine + "\nend\n");
        Show();
        EXPECT_EQ(EditText(), c.shown);
        page->DestroyWindow();
    }
}

TEST_F(SummaryPageTest, EveryActivationReadsTheFileAgain) {
    Write("one\r\n");
    CSummaryPage& p = Show();
    Write("one\r\ntwo\r\n");
    p.OnSetActive();
    EXPECT_EQ(EditText(), "one\r\ntwo\r\n ");
    unlink(profile.c_str());
    p.OnSetActive();
    EXPECT_EQ(EditText(), "Could not open Velsa.ini. ");
}

TEST(SummaryText, PiecesAreLinesOrAtMost255Characters) {
    // 600 characters give 255 + 255 + 90. The CR LF is reduced to a LF that stays on the piece
    // ending the line, and the unfinished "z" gets none.
    const std::vector<std::string> pieces = ReportPieces(std::string(600, 'y') + "\r\nz");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], std::string(255, 'y'));
    EXPECT_EQ(pieces[1], std::string(255, 'y'));
    EXPECT_EQ(pieces[2], std::string(90, 'y') + "\n");
    EXPECT_EQ(pieces[3], "z");
    EXPECT_TRUE(ReportPieces("").empty());
}

TEST_F(SummaryPageTest, Screenshot) {
    std::ifstream golden(std::string(MIV_SOURCE_DIR) + "/tests/conninfo/golden/demo_activation.ini", std::ios::binary);
    std::ostringstream bytes;
    bytes << "[System]\r\nRechner=PC-Demo\r\n" << golden.rdbuf();
    Write(bytes.str());
    CSummaryPage& p = Show();
    const std::string folder = std::string(MIV_BINARY_DIR) + "/screenshots";
    // mkdir makes one level at a time, so the parent comes first. The results are ignored because
    // the folders may exist from an earlier run.
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/summary").c_str(), 0755);
    const std::string path = folder + "/summary/summary.png";
    ASSERT_TRUE(pf::gui::SavePageScreenshot(p, path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A size check only shows that a picture was written; its pixels are not compared.
    EXPECT_GT(st.st_size, 1000);
}

}  // namespace
}  // namespace mivtest
