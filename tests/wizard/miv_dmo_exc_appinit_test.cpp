// The environment check: the two files beside the program, the engine loaded from the checked
// path only when nobody else may change it, and its four entry points bound in their order.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/dynlib/dynamic_library.h"
#include "platform/services/service_manager.h"
#include "tests/support/temp_folders.h"
#include "tests/support/trusted_files.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_dmo_exc_appinit.h"
#include "wizard/miv_dmo_global.h"

namespace {

// The build's output folder, with its closing slash so that names are appended directly. The tests
// copy libraries out of it, so that modes, owner and folder can be changed without touching the
// build's own files.
const std::string kBin = std::string(MIV_BINARY_DIR) + "/bin/";

// Copies the content first and sets the mode last. The inner block ends before the chmod, so the
// output stream is flushed and closed by then. The mode needs the chmod because a file made by a
// stream gets its mode from the umask. An empty source counts as a failure, since inserting no
// characters sets the stream's fail state.
bool Copy(const std::string& from, const std::string& to, mode_t mode = 0755) {
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!in || !out) return false;
        out << in.rdbuf();
        if (!out) return false;
    }
    return chmod(to.c_str(), mode) == 0;
}

// Replaces whatever the file held. An empty text still makes the file, which WithDriver relies on.
// A path that cannot be opened leaves the stream failed, and false comes back.
bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Sentinels in the entry fields, to see which the check wrote.
void Sentinel() {}
// The tests compare the address of this function, not the 7 it returns.
int SentinelPing(_s_Result_PINGLAC*) { return 7; }
int SentinelConnect(_s_Result_CONNECT*, MivoryPhaseCallback, MivoryPhaseCallback, MivoryPhaseCallback,
                    MivoryPhaseCallback) {
    return 7;
}

// Gives each test a program folder of its own and a fresh TMivGlobal whose four entries hold
// sentinels. A test puts files into the folder, calls Run and reads the outcome from result,
// MivGlobal and the standard error. The program directory and MivGlobal belong to the whole
// process, so TearDown has to undo both before the next test.
class AppInitTest : public ::testing::Test {
protected:
    // The order matters: the folder exists before the check is pointed at it, and MivGlobal is set
    // before SentinelEntries writes through it. If the mkdir fails, the rest is skipped and the
    // test body does not run, but TearDown still does.
    void SetUp() override {
        folder = folders.Root() + "/program/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        pf::SetProgramDirectoryForTest(folder);
        global = std::make_unique<TMivGlobal>();
        MivGlobal = global.get();
        SentinelEntries();
    }
    // Also called between the cases of a test, because a run that binds entries overwrites the
    // sentinels.
    static void SentinelEntries() {
        MivGlobal->MivoryStartupEntry = &Sentinel;
        MivGlobal->MivoryShutdownEntry = &Sentinel;
        MivGlobal->MivoryPingLACEntry = &SentinelPing;
        MivGlobal->MivoryConnectEntry = &SentinelConnect;
    }
    // Frees an engine that a test left loaded. This comes first because the handle is kept in
    // MivGlobal. A test that frees the engine itself must set EngineModule to null, or it would be
    // freed a second time here.
    void TearDown() override {
        if (MivGlobal && MivGlobal->EngineModule) pf::FreeLibrary(MivGlobal->EngineModule);
        MivGlobal = nullptr;
        global.reset();
        pf::SetProgramDirectoryForTest("");
    }
    // An empty file of this name is enough for the check to go on to the engine.
    void WithDriver() { ASSERT_TRUE(Write(folder + "qevpktde", "")); }
    // Each run has a new executor but writes into the same result, so a test that runs twice calls
    // ResetData in between.
    bool Run() { return TMivExecAppInit().Execute(&result); }
    // The one error entry of a failed check.
    void ExpectOneEntry(const std::string& title, const TMivStrings& lines) {
        EXPECT_EQ(result.Status, TMivDataCustom::kFailed);
        // This must stop the helper on a wrong count, since the next lines index the first entry.
        ASSERT_EQ(result.Infos.size(), 1u);
        EXPECT_EQ(result.Infos[0]->Title, title);
        EXPECT_EQ(result.Infos[0]->Lines, lines);
    }

    mivtest::TempFolders folders{"miv-appinit", {}, false};
    std::string folder;
    std::unique_ptr<TMivGlobal> global;
    TMivDataAppInit result;
};

TEST_F(AppInitTest, WithoutTheDriverTheEngineIsNeitherLookedForNorLoaded) {
    // The engine is in place and loadable, so the missing driver is the one reason left for the
    // failure.
    ASSERT_TRUE(Copy(kBin + "mivorydll.so", folder + "mivorydll.so"));
    EXPECT_FALSE(Run());
    ExpectOneEntry(ERR_DRIVER_NOT_FOUND, {"Treiberdateiname : " + folder + "qevpktde"});
    EXPECT_EQ(MivGlobal->EngineModule, nullptr);
    // The entry still holds the sentinel: the check neither bound it nor cleared it.
    EXPECT_EQ(MivGlobal->MivoryStartupEntry, &Sentinel);
}

TEST_F(AppInitTest, AMissingEngineNamesItsFullPath) {
    WithDriver();
    EXPECT_FALSE(Run());
    // A missing engine is reported with its folder. One that is there but is not loaded is
    // reported by its bare name, as the next test expects.
    ExpectOneEntry(ERR_DLL_NOT_FOUND, {"DLL : " + folder + "mivorydll.so"});
}

// The protocol names only the library; why it was not loaded, and what to do, goes to the
// standard error in one German line.
TEST_F(AppInitTest, AnEngineThatCannotBeLoadedOrMayBeChangedByOthersIsNotLoaded) {
    WithDriver();
    const std::string engine = folder + "mivorydll.so";
    const std::string elsewhere = folders.Root() + "/elsewhere.so";
    // A loadable library as the link's target, so that the case with the link is refused for being
    // a link and not for what it leads to.
    ASSERT_TRUE(Copy(kBin + "mivorydll.so", elsewhere));
    // Filled by the cases that need accounts and kept out here, because the accounts must still
    // exist when the check runs after the case's make has returned.
    std::unique_ptr<mivtest::GroupAccounts> accounts;
    // The messages name a folder without its closing slash, so the last character is cut off.
    const std::string programFolder = folder.substr(0, folder.size() - 1);
    const std::string head = "mivory: " + engine + " wird nicht geladen: ";
    const std::string rule = "; ein Programm lädt nur Dateien, die nur Sie oder root ändern können: ";
    // Builds the whole expected line. The first argument is the German subject of the sentence,
    // the second the path that the advised chmod names.
    const auto everyone = [&](const std::string& what, const std::string& path) {
        return head + what + " darf von allen Benutzern geändert werden" + rule +
               "nehmen Sie den anderen das Schreibrecht (chmod o-w " + path + ").\n";
    };
    // The name is copied into a string at once, because getgrgid returns storage that a later
    // group look-up may overwrite.
    const group* ours = getgrgid(getegid());
    const std::string ourGroup = ours ? ours->gr_name : "";
    // The group file of the case's accounts, which the line names, stands for kGroupFile.
    const std::string kGroupFile = "(the group file)";
    // The path of the group file is not known while the table is built, since make creates the
    // accounts later. The line therefore carries kGroupFile, and the loop puts the real path in
    // its place.
    const auto shared = [&](const std::string& what, const std::string& path) {
        return head + what + " darf auch von anderen Mitgliedern der Gruppe " + ourGroup + " geändert werden (laut " +
               kGroupFile + " ist other Mitglied der Gruppe " + mivtest::AccountFiles::Me() + ")" + rule +
               "nehmen Sie der Gruppe das Schreibrecht (chmod g-w " + path + ").\n";
    };
    // The same number 65534 that the last case gives the engine to with chown, so the expected
    // line can name that account.
    const passwd* other = getpwuid(65534);
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::string line;  // on the standard error; without its line end, the start of it
        bool needsRoot = false;
    };
    const Case cases[] = {
        // The system loader's own words follow.
        {"not a library", [&] { return Write(engine, "MZ this is no ELF file"); },
         head + "die Datei lässt sich nicht laden ("},
        {"writable by a group that another user shares",
         [&] {
             accounts = std::make_unique<mivtest::GroupAccounts>(true);
             return Copy(kBin + "mivorydll.so", engine, 0775);
         },
         shared("die Datei", engine)},
        {"writable by everyone", [&] { return Copy(kBin + "mivorydll.so", engine, 0757); },
         everyone("die Datei", engine)},
        {"a link to another file", [&] { return symlink(elsewhere.c_str(), engine.c_str()) == 0; },
         head + "die Datei ist eine Verknüpfung, keine gewöhnliche Datei.\n"},
        {"in a folder others may change",
         [&] { return Copy(kBin + "mivorydll.so", engine) && chmod(folder.c_str(), 0777) == 0; },
         everyone("der Ordner " + programFolder, programFolder)},
        {"in a folder above the program's that others may change",
         [&] { return Copy(kBin + "mivorydll.so", engine) && chmod(folders.Root().c_str(), 0777) == 0; },
         everyone("der Ordner " + folders.Root(), folders.Root())},
        {"in a folder that a group another user shares may change",
         [&] {
             // The engine itself keeps the default mode 0755. Only the folder's 0775 lets the
             // group write, so the message has to name the folder.
             accounts = std::make_unique<mivtest::GroupAccounts>(true);
             return Copy(kBin + "mivorydll.so", engine) && chmod(folder.c_str(), 0775) == 0;
         },
         shared("der Ordner " + programFolder, programFolder)},
        {"owned by another user",
         [&] { return Copy(kBin + "mivorydll.so", engine) && chown(engine.c_str(), 65534, 65534) == 0; },
         head + "die Datei gehört dem Benutzer " + (other ? other->pw_name : "") + rule +
             "bauen Sie in einem eigenen Klon.\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;  // only root gives a file away
        // Needed between cases: after the case with the link, Copy would follow it and write over
        // elsewhere.so, and symlink fails when the name is already taken. In the first case there
        // is nothing to remove, so the outcome is ignored.
        unlink(engine.c_str());
        ASSERT_TRUE(c.make());
        // Without this the entries of the earlier cases could remain, and ExpectOneEntry demands
        // exactly one.
        result.ResetData();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Run());
        const std::string said = testing::internal::GetCapturedStderr();
        std::string line = c.line;
        // Works on a copy of the line, as the cases are const. Lines without the placeholder stay
        // as they are.
        if (const std::size_t at = line.find(kGroupFile); at != std::string::npos && accounts)
            line.replace(at, kGroupFile.size(), accounts->Path("group"));
        // A line that ends in a newline is compared whole. One without it is only the start,
        // because the loader's wording after the bracket is not fixed by the test.
        if (line.back() == '\n') {
            EXPECT_EQ(said, line);
        } else {
            // Searching backwards from position 0 can match only at the start, so 0 means that the
            // text begins with the line.
            EXPECT_EQ(said.rfind(line, 0), 0u) << said;
            // The first newline is also the last character, so exactly one line was written. Empty
            // output would pass this comparison too, as npos equals 0 - 1, but it fails the one
            // before.
            EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        }
        ExpectOneEntry(ERR_DLL_LOAD_FAILED, {"DLL : mivorydll.so"});
        EXPECT_EQ(MivGlobal->EngineModule, nullptr);
        EXPECT_EQ(MivGlobal->MivoryStartupEntry, &Sentinel);
        // Puts everything back for the next case: no test accounts, the program folder at 0755 and
        // the root at 0700. A mode left at 0777 would make the next case fail for the wrong
        // reason.
        accounts.reset();
        chmod(folder.c_str(), 0755);
        chmod(folders.Root().c_str(), 0700);
    }
}

// A program folder whose name holds what a terminal takes as a command (here: set the title and
// clear the screen) is named escaped on the standard error, so the line reaches the terminal as
// text.
TEST_F(AppInitTest, AFolderNameThatATerminalTakesAsACommandIsNamedEscaped) {
    folder = folders.Root() + "/dsl\033]0;mivory\007\033[2J/";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir, for example 0777 to 0755 under umask 022. The chmod
    // makes the folder writable by everyone whatever the umask is.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    // Replaces the folder that SetUp announced. WithDriver and the copy below use the changed
    // member folder, so all three agree.
    pf::SetProgramDirectoryForTest(folder);
    WithDriver();
    ASSERT_TRUE(Copy(kBin + "mivorydll.so", folder + "mivorydll.so"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Run());
    const std::string said = testing::internal::GetCapturedStderr();
    // Each control byte is expected as a backslash and three octal digits: byte 27 becomes the
    // four characters \033. The printable characters between them stay unchanged.
    const std::string shown = folders.Root() + "/dsl\\033]0;mivory\\007\\033[2J";
    EXPECT_EQ(said, "mivory: " + shown + "/mivorydll.so wird nicht geladen: der Ordner " + shown +
                        " darf von allen Benutzern geändert werden; ein Programm lädt nur Dateien, die nur Sie oder "
                        "root ändern können: nehmen Sie den anderen das Schreibrecht (chmod o-w " + shown + ").\n");
    ExpectOneEntry(ERR_DLL_LOAD_FAILED, {"DLL : mivorydll.so"});
}

// A group of the user's own that nobody else belongs to leaves the engine the user's: in
// accounts of the test's own, which no account of the machine changes.
TEST_F(AppInitTest, AnEngineThatOnlyTheUsersOwnGroupMayChangeIsLoaded) {
    std::string why;
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    WithDriver();
    // File and folder get the same 0775 that is refused above when another user shares the group.
    // Here the group is made without that user, and this alone turns the refusal into a load.
    ASSERT_TRUE(Copy(kBin + "mivorydll.so", folder + "mivorydll.so", 0775));
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    std::string said;
    // The engine's own libraries are those of the build.
    ASSERT_TRUE(mivtest::RunWithAccounts(
        {mivtest::AccountFiles::Passwd(), mivtest::AccountFiles::Group(false), ""}, {folders.Root(), kBin},
        [&] {
            // Runs in a statement of its own, because the string below reads what the run leaves
            // in result and MivGlobal.
            const bool ran = Run();
            return std::string(ran ? "ran" : "failed") +
                   (result.Status == TMivDataCustom::kSuccessful ? ", successful" : ", not successful") +
                   (MivGlobal->EngineModule ? ", loaded" : ", not loaded");
        },
        &said, &why))
        << why;
    EXPECT_EQ(said, "ran, successful, loaded");
}

// Each partial engine lacks one entry point, given by its number. With 3 missing, entries 1 and 2
// are bound, entry 3 becomes null and entry 4 keeps its sentinel, which shows that the look-up
// stops at the first gap.
TEST_F(AppInitTest, AMissingEntryPointNamesItsNumberAndKeepsThoseBoundBeforeIt) {
    for (int missing = 1; missing <= 4; ++missing) {
        SCOPED_TRACE(missing);
        // A program folder of each case's own: each library is a file of its own.
        folder = folders.Root() + "/program" + std::to_string(missing) + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        pf::SetProgramDirectoryForTest(folder);
        WithDriver();
        // The partial engine is stored under the name that the check looks for.
        ASSERT_TRUE(Copy(kBin + "libmivtestpartialengine" + std::to_string(missing) + ".so", folder + "mivorydll.so"));
        // The case before has overwritten some entries, so the sentinels are set again. Otherwise
        // an old address could pass for one that was not looked up.
        SentinelEntries();
        result.ResetData();
        EXPECT_FALSE(Run());
        ExpectOneEntry(ERR_DLL_IMPORT_FAILED, {"Funktion " + std::to_string(missing) + " konnte nicht geladen werden"});
        // A failed binding leaves the library loaded and its handle stored. The comparison with
        // dlsym below depends on that.
        void* module = MivGlobal->EngineModule;
        ASSERT_NE(module, nullptr);
        // Same order as MivoryEntryPointNames, so one index serves the names, the sentinels and
        // the entries.
        const void* sentinels[4] = {reinterpret_cast<void*>(&Sentinel), reinterpret_cast<void*>(&Sentinel),
                                    reinterpret_cast<void*>(&SentinelPing), reinterpret_cast<void*>(&SentinelConnect)};
        const void* value[4] = {reinterpret_cast<void*>(MivGlobal->MivoryStartupEntry),
                                reinterpret_cast<void*>(MivGlobal->MivoryShutdownEntry),
                                reinterpret_cast<void*>(MivGlobal->MivoryPingLACEntry),
                                reinterpret_cast<void*>(MivGlobal->MivoryConnectEntry)};
        for (int i = 0; i < 4; ++i) {
            if (i + 1 < missing)
                EXPECT_EQ(value[i], dlsym(module, MivoryEntryPointNames[i])) << "bound: " << i + 1;
            else if (i + 1 == missing)
                EXPECT_EQ(value[i], nullptr) << "the missing one is stored as none";
            else
                EXPECT_EQ(value[i], sentinels[i]) << "not looked up: " << i + 1;
        }
        // Each case loads a library of its own, so this one is freed before the next run stores
        // another handle. Null then keeps TearDown from freeing it again.
        pf::FreeLibrary(module);
        MivGlobal->EngineModule = nullptr;
    }
}

TEST_F(AppInitTest, TheRealEngineIsBoundAndARunAfterRepeatBindsTheSameAndKeepsOneLoad) {
    WithDriver();
    const std::string engine = folder + "mivorydll.so";
    ASSERT_TRUE(Copy(kBin + "mivorydll.so", engine));
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.Status, TMivDataCustom::kSuccessful);
    EXPECT_TRUE(result.Infos.empty());
    void* module = MivGlobal->EngineModule;
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(MivGlobal->MivoryStartupEntry), dlsym(module, MivoryEntryPointNames[0]));
    EXPECT_EQ(reinterpret_cast<void*>(MivGlobal->MivoryShutdownEntry), dlsym(module, MivoryEntryPointNames[1]));
    EXPECT_EQ(reinterpret_cast<void*>(MivGlobal->MivoryPingLACEntry), dlsym(module, MivoryEntryPointNames[2]));
    EXPECT_EQ(reinterpret_cast<void*>(MivGlobal->MivoryConnectEntry), dlsym(module, MivoryEntryPointNames[3]));
    const auto ping = MivGlobal->MivoryPingLACEntry;

    result.ResetData();
    ASSERT_TRUE(Run());
    // The same handle alone does not prove a single load: the dynamic loader returns an equal
    // handle for a repeated load and raises its count. The unload at the end of the test settles
    // that.
    EXPECT_EQ(MivGlobal->EngineModule, module);
    EXPECT_EQ(MivGlobal->MivoryPingLACEntry, ping);

    // The program unloads the engine once at its end: that one unload is the last.
    ASSERT_TRUE(pf::FreeLibrary(MivGlobal->EngineModule));
    MivGlobal->EngineModule = nullptr;
    // RTLD_NOLOAD loads nothing and returns a handle only if the library is still in the process.
    // If the second run had added a load, the one unload above would leave the count at 1 and this
    // would not be null.
    EXPECT_EQ(dlopen(engine.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}

}  // namespace
