// The program of one user's build started by another user (a clone shared with them, a copy in
// the first user's folder): its engine is not loaded, since the first user may change what the
// program would run, and the program says why in one German line on its standard error, naming
// the library, the folder, its owner and what to do; the protocol names only the library. Both
// users are made by the test, the program runs as a user starts it (their own folders, a session
// with dip) on an X server and in a network namespace of the test's own.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/group_standing.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/own_x_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folders.h"
#include "tests/wizard/frm/wizard_start.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

bool GiveTo(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    return chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

TEST(AnotherUsersBuild, TheProgramSaysInGermanWhyItsEngineIsNotLoaded) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    if (access(mivtest::OwnXServer::kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed (package util-linux)";
    const group* dip = getgrnam(pf::kDialupGroup);
    if (!dip) GTEST_SKIP() << "no group dip here";
    const gid_t dipGid = dip->gr_gid;
    mivtest::LocalAccount builder("builds");
    mivtest::LocalAccount starter("starts", mivtest::AccountOptions().Groups({pf::kDialupGroup}));
    ASSERT_TRUE(builder.Ok()) << builder.Error();
    ASSERT_TRUE(starter.Ok()) << starter.Error();

    // The first user's clone with the programs and libraries that the program's start needs, and
    // the packet driver's helper as scripts/run-wizard sets it up (root's and dip's, mode 0750,
    // with its right to raw frames).
    mivtest::TempFolders folders{"miv-other-build", {}, false};
    ASSERT_EQ(chmod(folders.Root().c_str(), 0755), 0);
    const std::string clone = folders.Root() + "/clone";
    const std::string bin = clone + "/build/bin";
    ASSERT_TRUE(fs::create_directories(bin));
    for (const std::string& folder : {clone, clone + "/build", bin})
        ASSERT_TRUE(GiveTo(folder, builder.Uid(), builder.Gid(), 0755)) << folder;
    const std::string built = std::string(MIV_BINARY_DIR) + "/bin/";
    for (const char* file : {"mivory", "mivorydll.so", "libmivgui.so", "libmivplatform.so"}) {
        fs::copy_file(built + file, bin + "/" + file);
        ASSERT_TRUE(GiveTo(bin + "/" + file, builder.Uid(), builder.Gid(), 0755)) << file;
    }
    const std::string helper = bin + "/qevpktde";
    std::ofstream(helper) << "#!/bin/sh\n";
    ASSERT_TRUE(GiveTo(helper, 0, dipGid, 0750));
    cap_t raw = cap_from_text("cap_net_raw+ep");
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(cap_set_file(helper.c_str(), raw), 0);
    cap_free(raw);

    // The second user's own folders.
    for (const char* folder : {"home", "run", "tmp", "cwd", "registry", "pipes"}) {
        ASSERT_EQ(mkdir(folders.Path(folder).c_str(), 0700), 0) << folder;
        ASSERT_TRUE(GiveTo(folders.Path(folder), starter.Uid(), starter.Gid(), 0700)) << folder;
    }

    mivtest::NetNamespace pc;
    ASSERT_TRUE(pc.Ok()) << pc.Error();
    mivtest::OwnXServer x;
    ASSERT_FALSE(x.Display().empty());
    // A session of the second user: their own group and dip.
    const std::string uid = std::to_string(starter.Uid()), gid = std::to_string(starter.Gid());
    mivtest::StartedProgram program({kSetpriv, "--reuid=" + uid, "--regid=" + gid,
                                     "--groups=" + gid + "," + std::to_string(dipGid), "--", bin + "/mivory"},
                                    mivtest::SessionEnvironment(folders, x.Display()), folders.Path("cwd"),
                                    folders.Path("out.txt"), pc.Fd());
    ASSERT_TRUE(program.Started());

    // The first folder on the way that the second user does not own is the clone.
    const std::string line = "mivory: " + bin + "/mivorydll.so wird nicht geladen: der Ordner " + clone +
                             " gehört dem Benutzer " + builder.Name() +
                             "; ein Programm lädt nur Dateien, die nur Sie oder root ändern können: bauen Sie in "
                             "einem eigenen Klon.\n";
    EXPECT_TRUE(program.WaitForError(line, 120000)) << program.Outcome().err;
    // Step 1 stays on screen with the program's failure; the session's end ends it.
    kill(program.Pid(), SIGTERM);
    ASSERT_TRUE(program.WaitForEnd(60000)) << "the program did not end";
    const mivtest::ProgramOutcome& o = program.Outcome();
    EXPECT_FALSE(o.signalled) << "ended by signal " << o.signal;
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, line + "mivory: Das Programm soll sich beenden (SIGTERM): das Programm wird beendet.\n");
    EXPECT_FALSE(o.groupLeft) << "a process of the program still runs";
}

}  // namespace
