/*
 * Runs the pemmerly installer library as a client would: loads a copy with dlopen, creates
 * IPemmerly objects, chooses a system with init and checks the answers. Install libraries built
 * for the tests write each call they get into a record file, so a test sees both what was answered
 * and which library was asked. The usual order is to put the install libraries in place, load
 * pemmerly.so, make an object, call init, then call the object and read the record. The debug log
 * is checked through a separate host program, because its marker file lies beside the host's
 * executable.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pemmerly/Pemmerly.h"
#include "platform/net/links.h"
#include "platform/registry/registry_store.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/trusted_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(MIV_BINARY_DIR) + "/bin";
// Subfolders used here: korvel and korvel-noinstall hold install libraries, host the outside
// program, driver a kernel module with a version record.
const std::string kStandins = std::string(MIV_BINARY_DIR) + "/standins";

// A file that cannot be opened reads as an empty string, so a record or log that was not written
// looks the same as an empty one.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The installer as an outside installer finds it: pemmerly.so in a folder a/b/c of its own, the
// install libraries' stand-ins where a test puts them, their calls recorded.
struct Installation {
    // Stays the first member: the paths below are built from its Root(), and members are
    // initialised in the order of their declaration. It also outlives the destructor's body, where
    // the library is closed.
    mivtest::TempFolders folders{"pemmerly", {}, true};
    std::string root = folders.Root();
    std::string library = root + "/a/b/c";
    std::string record = root + "/korvel-calls.txt";
    void* handle = nullptr;
    // Points into the loaded library: null until Load has succeeded and no longer callable once
    // handle is closed.
    CreatePemmerlyFunction create = nullptr;

    Installation() {
        fs::create_directories(library);
        // create_directories obeys the umask. With 0002 the folders would be 0775, and their
        // group's members would then have a say in whether the search accepts them; the fixed 0755
        // keeps the tests independent of that.
        for (const char* folder : {"/a", "/a/b", "/a/b/c"}) chmod((root + folder).c_str(), 0755);
        fs::copy_file(kBin + "/pemmerly.so", library + "/pemmerly.so");
        fs::copy_file(kBin + "/libmivplatform.so", library + "/libmivplatform.so");
        // Set before anything is loaded, so that the install libraries know where to write from
        // their first call on. The variable belongs to the whole process, so two Installations at
        // once would share one record.
        setenv("KORVEL_RECORD", record.c_str(), 1);
    }
    // Objects of the library must be released before this runs, since Release is code of the
    // library being closed. An Object declared after its Installation is destroyed first, which
    // keeps that order.
    ~Installation() {
        if (handle) dlclose(handle);
        unsetenv("KORVEL_RECORD");
    }
    // The install libraries in a folder below the root ("" is the root itself), the stand-ins
    // of a folder of kStandins.
    void PutKorvel(const std::string& folder, const std::string& from = "korvel") {
        // A set may lack one of the two libraries; the missing one is skipped without a failure.
        // Overwriting lets a test put a set into the same folder again.
        for (const char* name : {"korvel2k.dll", "korvel32.dll"})
            if (fs::exists(kStandins + "/" + from + "/" + name))
                fs::copy_file(kStandins + "/" + from + "/" + name, root + folder + "/" + name,
                              fs::copy_options::overwrite_existing);
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call. If only
    // CreatePemmerly is missing the answer is false, but handle stays set and the destructor
    // closes it.
    bool Load() {
        handle = dlopen((library + "/pemmerly.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        create = reinterpret_cast<CreatePemmerlyFunction>(dlsym(handle, "CreatePemmerly"));
        return create != nullptr;
    }
    // The object comes with a count of 1 that belongs to the caller, who must release it or wrap
    // it in Object. Null when Load has not succeeded or the creation fails.
    IPemmerly* Make() {
        void* out = nullptr;
        if (!create || create(&IID_IPemmerly, &out) != PEMMERLY_S_OK) return nullptr;
        return static_cast<IPemmerly*>(out);
    }
    // The recorded calls, oldest first, since the Installation was made or ForgetCalls last ran.
    // No record file gives an empty list.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadAll(record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Removes the whole file; that there is none yet is no error, as the result of remove is
    // ignored.
    void ForgetCalls() const { std::remove(record.c_str()); }
};

// Gives back the one reference that Make handed out instead of deleting the object, whose life
// ends by its own count.
struct Released {
    void operator()(IPemmerly* p) const {
        if (p) p->Release();
    }
};
using Object = std::unique_ptr<IPemmerly, Released>;

// Null and Win2k both answer 0 to "MSTCP", so the answer alone cannot tell them apart; the record
// does. Code 2 gives 0 with no call, code 4 gives 0 with one call to korvel2k, code 5 gives 1 with
// one call to korvel32.
TEST(Pemmerly, OperatingSystemCodeChoosesTheImplementation) {
    Installation inst;
    inst.PutKorvel("/a");
    ASSERT_TRUE(inst.Load());
    enum Kind { Null, Win9x, Win2k };
    const struct {
        int code;
        Kind kind;
    } table[] = {{-1, Null}, {0, Win9x}, {1, Win9x}, {2, Null}, {3, Null}, {4, Win2k},
                 {5, Win9x}, {6, Win2k}, {7, Null}, {8, Null}, {100, Null}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        Object o(inst.Make());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->isProtocolInstalled("MSTCP"), 0) << "no decorator before init";
        // init answers 1 for each code of the table, also for those without an implementation such
        // as -1 or 100; its result does not tell whether the system is known.
        EXPECT_EQ(o->init(row.code), 1);
        // The rows share one record. Without this, code 1 would still find the line that code 0
        // left and the comparison with a single call would fail.
        inst.ForgetCalls();
        const int answer = o->isProtocolInstalled("MSTCP");
        const auto calls = inst.Calls();
        switch (row.kind) {
            case Null:
                EXPECT_EQ(answer, 0);
                EXPECT_TRUE(calls.empty());
                EXPECT_EQ(o->removeAdapter("VEK_X"), 0) << "the null decorator does nothing";
                break;
            case Win9x:
                EXPECT_EQ(answer, 1);
                EXPECT_EQ(calls, std::vector<std::string>{"korvel32 is_any_tcp"});
                break;
            case Win2k:
                EXPECT_EQ(answer, 0) << "MSTCP is no protocol id of Windows 2000";
                EXPECT_EQ(calls, std::vector<std::string>{"korvel2k isWin2kProtocolInstalled MSTCP"});
                break;
        }
        EXPECT_TRUE(inst.Calls().size() <= 1u);
    }
}

TEST(Pemmerly, Win9xProtocolIdsAreMstcpOnlyWhateverTheCase) {
    Installation inst;
    inst.PutKorvel("/a/b/c");
    ASSERT_TRUE(inst.Load());
    Object o(inst.Make());
    ASSERT_TRUE(o);
    o->init(5);
    EXPECT_EQ(o->isProtocolInstalled("tcp"), 0);
    EXPECT_TRUE(inst.Calls().empty()) << "nothing loaded for another protocol";
    EXPECT_EQ(o->isProtocolInstalled("mstcp"), 1);
    EXPECT_EQ(o->installProtocol("", "", "MsTcp"), 1);
    EXPECT_EQ(o->installProtocol("", "", "NetBEUI"), 0);
    // One line for each of the two accepted calls: "tcp" and "NetBEUI" were turned down before the
    // install library was asked. The empty paths do not stop the install of MSTCP.
    EXPECT_EQ(inst.Calls(), (std::vector<std::string>{"korvel32 is_any_tcp", "korvel32 install_tcp32 0"}));
}

// The install libraries are looked for from the installer's folder upward; the current folder
// is neither searched nor changed, and a folder others may change ends the search.
TEST(Pemmerly, InstallLibrariesAreFoundAboveAndOnlyWhereTheyAreSafe) {
    struct Case {
        const char* what;
        const char* korvelIn;  // folder below the root, or null for none
        mode_t openFolder;     // a mode given to a/ (0: left as it is)
        bool found;
    } cases[] = {
        {"two folders up", "/a", 0, true},
        {"beside the library", "/a/b/c", 0, true},
        {"none up to the root", nullptr, 0, false},
        {"in a folder others may write", "/a", 0777, false},
        {"in a folder others may write, sticky", "/a", 01777, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        if (c.korvelIn) inst.PutKorvel(c.korvelIn);
        // Mode 0777 lets other users replace a file in the folder whoever owns it. With the sticky
        // bit (01777) just the file's owner, the folder's owner or root may rename or delete it,
        // so the same library is accepted there.
        if (c.openFolder) chmod((inst.root + "/a").c_str(), c.openFolder);
        // A library in the current folder (not above the installer) is never looked at.
        const fs::path before = fs::current_path();
        fs::create_directories(inst.root + "/elsewhere");
        fs::current_path(inst.root + "/elsewhere");
        // In the case without a library above the installer, one lies in the current folder, so a
        // search that looked there would find it and break the expected 0.
        if (!c.korvelIn) inst.PutKorvel("/elsewhere");
        ASSERT_TRUE(inst.Load());
        Object o(inst.Make());
        ASSERT_TRUE(o);
        o->init(6);
        EXPECT_EQ(o->isProtocolInstalled("MS_TCPIP"), c.found ? 1 : 0);
        EXPECT_EQ(inst.Calls().size(), c.found ? 1u : 0u);
        EXPECT_EQ(fs::current_path(), fs::path(inst.root + "/elsewhere"));
        // Done before the Installation of this pass ends, because the current folder lies inside
        // its temporary tree; it is a setting of the whole process and would follow into later
        // tests.
        fs::current_path(before);
    }
}

// A group that another user shares lets that user replace an install library: such a library
// is not loaded, and neither is one in a folder that such a group may change.
TEST(Pemmerly, InstallLibrariesThatAnotherMemberOfTheirGroupMayChangeAreNotLoaded) {
    const struct {
        const char* what;
        bool shared;
        bool folderOnly;  // the group may write the folder, not the libraries
        bool found;
    } cases[] = {
        {"the user's own group alone", false, false, true},
        {"a group shared with another user", true, false, false},
        {"a folder of a group shared with another user", true, true, false},
    };
    // korvel2k for Windows 2000 (code 6), korvel32 for Windows 9x (code 5).
    const struct {
        int os;
        const char* protocol;
        const char* call;
    } libraries[] = {{6, "MS_TCPIP", "korvel2k isWin2kProtocolInstalled MS_TCPIP"}, {5, "MSTCP", "korvel32 is_any_tcp"}};
    // Three situations times two libraries make six passes, each with an Installation of its own,
    // so that modes and record start afresh.
    for (const auto& c : cases) {
        for (const auto& library : libraries) {
            SCOPED_TRACE(std::string(c.what) + ", " + library.call);
            Installation inst;
            inst.PutKorvel("/a/b");
            ASSERT_TRUE(mivtest::AllowGroupWrite(inst.root + "/a/b"));
            // The folder has been opened to its group in each pass; folderOnly leaves the library
            // files as they were, so that the folder's mode alone must cause the refusal.
            if (!c.folderOnly) {
                for (const char* name : {"/a/b/korvel2k.dll", "/a/b/korvel32.dll"})
                    ASSERT_TRUE(mivtest::AllowGroupWrite(inst.root + name));
            }
            // Made before the installer is loaded and kept to the end of the pass, so that the
            // group's members are settled when isProtocolInstalled makes it look for the library.
            mivtest::GroupAccounts accounts(c.shared);
            ASSERT_TRUE(inst.Load());
            Object o(inst.Make());
            ASSERT_TRUE(o);
            o->init(library.os);
            o->isProtocolInstalled(library.protocol);
            EXPECT_EQ(inst.Calls(), c.found ? std::vector<std::string>{library.call} : std::vector<std::string>{});
        }
    }
}

// The search starts in a/b/c and meets a/b before a/. A refused library there ends it with 0
// instead of sending it on to the acceptable copy further up. Giving a file to another user needs
// privileges, hence the skip.
TEST(Pemmerly, LibraryOfAnotherUserIsNotLoaded) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    Installation inst;
    inst.PutKorvel("/a/b");
    ASSERT_EQ(chown((inst.root + "/a/b/korvel2k.dll").c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
    inst.PutKorvel("/a");  // behind it, but the search has ended
    ASSERT_TRUE(inst.Load());
    Object o(inst.Make());
    o->init(6);
    EXPECT_EQ(o->isProtocolInstalled("MS_TCPIP"), 0);
    EXPECT_TRUE(inst.Calls().empty());
}

TEST(Pemmerly, ReferenceCountsBelongToEachObject) {
    Installation inst;
    ASSERT_TRUE(inst.Load());
    // Starts as a pointer that is not null, so that the check below proves that a failed creation
    // clears it.
    void* out = reinterpret_cast<void*>(1);
    PemmerlyGuid other = IID_IPemmerly;
    // Differs from the known id in its last byte alone, so a comparison that stopped earlier would
    // take it for IPemmerly.
    other.data4[7] ^= 0xFF;
    EXPECT_EQ(inst.create(&other, &out), PEMMERLY_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(inst.create(nullptr, &out), PEMMERLY_E_POINTER);

    // Plain pointers, not Object: the test itself makes the last Release to see its 0, and an
    // Object would release once more afterwards.
    IPemmerly* a = inst.Make();
    IPemmerly* b = inst.Make();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->QueryInterface(other, &out), PEMMERLY_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Make left the count at 1, so AddRef answers 2; had the refused QueryInterface taken a
    // reference, it would be 3.
    EXPECT_EQ(a->AddRef(), 2) << "an unknown interface leaves the count";
    void* unknown = nullptr;
    EXPECT_EQ(b->QueryInterface(IID_IUnknown, &unknown), PEMMERLY_S_OK);
    EXPECT_EQ(unknown, b);
    // b went from 1 to 2 by QueryInterface and is back at 1, while a stands at 2. A counter shared
    // by both objects would give other numbers here.
    EXPECT_EQ(b->Release(), 1);
    EXPECT_EQ(a->Release(), 1);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

// --- the outside installer's process: the debug log beside it --------------------------------

struct HostRun {
    mivtest::TempFolders folders{"pemmerlyhost", {}, true};
    std::string host = folders.Root() + "/installer/pemmerly-host";
    std::string marker = folders.Root() + "/installer/debugPemmerly";

    // The host is copied, not run from the build folder, so that each HostRun decides alone
    // whether a marker lies beside it.
    HostRun() {
        fs::create_directories(folders.Root() + "/installer");
        fs::copy_file(kStandins + "/host/pemmerly-host", host);
    }
    // Each call is one argument, "verb object arguments", as in "init A 6". They are put in single
    // quotes for the shell, so a call must not contain one. The result is the host's standard
    // output, empty if it could not be started.
    std::string Run(const std::vector<std::string>& calls) const {
        std::string command = "'" + host + "' '" + kBin + "/pemmerly.so'";
        for (const auto& c : calls) command += " '" + c + "'";
        std::string output;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return output;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p)) output += buffer;
        // An EXPECT, as the fatal ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(pclose(p), 0);
        return output;
    }
};

TEST(Pemmerly, MarkerBesideTheHostSwitchesTheLog) {
    // Both runs make the same calls, so the marker is their one difference. A gets code 6 and with
    // it the Windows 2000 decorator, B gets code 1 and the Windows 9x one, which lets one log show
    // both.
    const std::vector<std::string> calls = {"create A", "create B", "init A 6", "isAdapterInstalled A VEK_QEV",
                                            "init B 1", "isProtocolInstalled B IPX", "release A", "release B"};
    {
        HostRun run;
        const std::string output = run.Run(calls);
        EXPECT_NE(output.find("release B=0"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(run.marker + ".log"));
    }
    HostRun run;
    { std::ofstream(run.marker) << ""; }
    // The marker is an empty file: that it exists is enough to switch the log on.
    const std::string output = run.Run(calls);
    EXPECT_NE(output.find("release A=0"), std::string::npos) << output;
    EXPECT_NE(output.find("release B=0"), std::string::npos) << output;
    const std::string log = ReadAll(run.marker + ".log");
    EXPECT_NE(log.find("Win2kDecorator::isAdapterInstalled: VEK_QEV; ret=0\n"), std::string::npos) << log;
    // Compared letter for letter with the library's text, "protool" included; a change of spelling
    // must be made in both places.
    EXPECT_NE(log.find("Win9xDecorator::isProtocolInstalled: enter\n"
                       "Win9xDecorator::isProtocolInstalled: check protool IPX\n"
                       "Win9xDecorator::isProtocolInstalled: exit=0\n"),
              std::string::npos)
        << log;
    // Both objects went, each with its decorator: four destructions, all with the count 0.
    std::size_t finals = 0;
    for (std::size_t at = log.find("~PemmerlyImpl: final fRefCount: 0\n"); at != std::string::npos;
         at = log.find("~PemmerlyImpl: final fRefCount: 0\n", at + 1))
        ++finals;
    EXPECT_EQ(finals, 4u) << log;
}

// An install library that the rule refuses is named in the debug log with the reason.
TEST(Pemmerly, ARefusedLibraryIsNamedInTheLog) {
    HostRun run;
    { std::ofstream(run.marker) << ""; }
    // The installer's library in a folder of its own beside the host, an install library there
    // that every user may change.
    const std::string lib = run.folders.Root() + "/installer/lib";
    fs::create_directories(lib);
    // The installer is copied too, so that its search begins in this folder and meets the library
    // prepared below.
    for (const char* file : {"/pemmerly.so", "/libmivplatform.so"}) fs::copy_file(kBin + file, lib + file);
    const std::string korvel = lib + "/korvel2k.dll";
    fs::copy_file(kStandins + "/korvel/korvel2k.dll", korvel);
    // Set after the copy, because copy_file takes over the mode of its source. The folder keeps
    // its own mode, so the refusal is due to the file.
    ASSERT_EQ(chmod(korvel.c_str(), 0666), 0);
    // Written out here because HostRun::Run loads pemmerly.so from the build's folder, where the
    // search would not pass through lib.
    const std::string command = "'" + run.host + "' '" + lib + "/pemmerly.so' 'create A' 'init A 6' "
                                "'isProtocolInstalled A MS_TCPIP' 'release A'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512];
    // The output is not needed but is read to its end: pclose closes the pipe, and a host still
    // writing would then be stopped by SIGPIPE and not end with 0.
    while (fgets(buffer, sizeof buffer, p)) {
    }
    EXPECT_EQ(pclose(p), 0);
    const std::string log = ReadAll(run.marker + ".log");
    EXPECT_NE(log.find("KorvelLibrary::load: korvel2k.dll: refused: " + korvel + ": other users may change it\n"),
              std::string::npos)
        << log;
}

// --- versions of driver files ----------------------------------------------------------------

TEST(Pemmerly, AdapterVersionFromTheFilesVersionRecord) {
    Installation inst;
    ASSERT_TRUE(inst.Load());
    // The content holds no version record, so the version is taken from the name: ".so.3.1.4"
    // gives 3, 1, 4, and the fourth number, which the name lacks, becomes 0.
    const std::string named = inst.root + "/libqevwan.so.3.1.4";
    { std::ofstream(named) << "not an ELF file"; }
    const std::string plain = inst.root + "/qevwan.inf";
    { std::ofstream(plain) << "[Version]\n"; }
    // Where result is 0, v repeats the 9s that the variables hold before the call: a failed query
    // must leave them as they were.
    const struct {
        std::string path;
        int result;
        std::uint16_t v[4];
    } cases[] = {
        {kStandins + "/driver/vekqevwan.ko", 1, {2, 5, 1, 7}},
        {named, 1, {3, 1, 4, 0}},
        {plain, 0, {9, 9, 9, 9}},
        {inst.root + "/missing.sys", 0, {9, 9, 9, 9}},
    };
    // Code 4 chooses the Windows 2000 implementation and 5 the Windows 9x one; both must read
    // versions alike. No install library was put in place, so this works without one.
    for (int code : {4, 5}) {
        Object o(inst.Make());
        o->init(code);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            std::uint16_t v[4] = {9, 9, 9, 9};
            EXPECT_EQ(o->getAdapterVersion(c.path.c_str(), &v[0], &v[1], &v[2], &v[3]), c.result);
            // Turned into vectors because comparing two plain arrays would compare their
            // addresses.
            EXPECT_EQ(std::vector<std::uint16_t>(v, v + 4), std::vector<std::uint16_t>(c.v, c.v + 4));
        }
    }
}

// --- Windows 9x: files into the system folders, the registry's Enum tree --------------------

TEST(Pemmerly, Win9xInstallCopiesTheFilesAndRegistersTheAdapter) {
    Installation inst;
    inst.PutKorvel("/a");
    ASSERT_TRUE(inst.Load());
    const std::string driver = inst.root + "/qevwan.vxd";
    const std::string inf = inst.root + "/QEVWAN.INF";
    { std::ofstream(driver) << "driver bytes"; }
    { std::ofstream(inf) << "[Version]\nSignature=$CHICAGO$\n"; }
    Object o(inst.Make());
    o->init(1);
    // Answered without the install library: the record is still empty after the failed copy below.
    EXPECT_EQ(o->isAdapterInstalled("VEK_QEVWAN"), 0);
    EXPECT_EQ(o->installAdapter((inst.root + "/none.vxd").c_str(), inf.c_str(), "VEK_QEVWAN", ""), 0);
    EXPECT_TRUE(inst.Calls().empty()) << "a failed copy ends before the install library is asked";
    EXPECT_EQ(o->installAdapter(driver.c_str(), inf.c_str(), nullptr, ""), 0);

    EXPECT_EQ(o->installAdapter(driver.c_str(), inf.c_str(), "VEK_QEVWAN", ""), 1);
    // MIV_WINDOWS_DIR must be set by now, since a std::string cannot be made from the null that
    // getenv gives for an unset variable.
    const std::string windows = std::getenv("MIV_WINDOWS_DIR");
    EXPECT_EQ(ReadAll(windows + "/system/qevwan.vxd"), "driver bytes");
    EXPECT_EQ(ReadAll(windows + "/inf/QEVWAN.INF"), "[Version]\nSignature=$CHICAGO$\n");
    // A single line for three attempts: neither the missing driver file nor the null adapter id
    // got as far as the install library.
    EXPECT_EQ(inst.Calls(), std::vector<std::string>{"korvel32 install_adapter (none) VEK_QEVWAN"});
    EXPECT_EQ(o->isAdapterInstalled("vek_qevwan"), 1) << "compatible ids compare without case";
    EXPECT_EQ(o->removeAdapter("VEK_QEVWAN"), 1);
    EXPECT_EQ(o->isAdapterInstalled("VEK_QEVWAN"), 0);

    // An entry without bindings is not an installed adapter.
    using namespace pf::registry;
    Key entry;
    // An adapter entry written by hand, to go through its states without the install library:
    // first an empty bindings key, which does not count as installed, then one with a value, which
    // does.
    ASSERT_EQ(Key::RootKey(Root::LocalMachine).Create("Enum\\Root\\Net\\0007", &entry), Status::Ok);
    ASSERT_EQ(entry.SetValue("CompatibleIDs", kTypeString, "VEK_BARE"), Status::Ok);
    Key bindings;
    ASSERT_EQ(entry.Create("bindings", &bindings), Status::Ok);
    EXPECT_EQ(o->isAdapterInstalled("VEK_BARE"), 0);
    // The backslash is part of the value's name, not a path to a further key. The data is empty,
    // so what counts is that a value exists.
    ASSERT_EQ(bindings.SetValue("MSTCP\\0001", kTypeString, ""), Status::Ok);
    EXPECT_EQ(o->isAdapterInstalled("VEK_BARE"), 1);
}

// An install library without its install entries installs nothing: both installs answer 0
// (and no file goes into the system folders), while what the library has still works.
TEST(Pemmerly, Win9xInstallsAnswerZeroWhenTheInstallLibraryLacksTheirEntries) {
    Installation inst;
    inst.PutKorvel("/a", "korvel-noinstall");
    ASSERT_TRUE(inst.Load());
    const std::string driver = inst.root + "/noentry.vxd";
    const std::string inf = inst.root + "/NOENTRY.INF";
    { std::ofstream(driver) << "driver bytes"; }
    { std::ofstream(inf) << "[Version]\nSignature=$CHICAGO$\n"; }
    const std::string windows = std::getenv("MIV_WINDOWS_DIR");
    // The three codes that lead to the Windows 9x implementation.
    for (int code : {0, 1, 5}) {
        SCOPED_TRACE(code);
        inst.ForgetCalls();
        Object o(inst.Make());
        ASSERT_TRUE(o);
        o->init(code);
        EXPECT_EQ(o->installAdapter(driver.c_str(), inf.c_str(), "VEK_QEVWAN", ""), 0);
        EXPECT_EQ(o->installProtocol("", inf.c_str(), "MSTCP"), 0);
        // The entries are looked up before anything is copied; in the other order the files would
        // be left behind by an install that answers 0.
        EXPECT_FALSE(fs::exists(windows + "/system/noentry.vxd"));
        EXPECT_FALSE(fs::exists(windows + "/inf/NOENTRY.INF"));
        EXPECT_EQ(o->isProtocolInstalled("MSTCP"), 1);
        // Answers 1 although nothing was installed in this test: the call reaches the install
        // library, as the record below shows.
        EXPECT_EQ(o->removeAdapter("VEK_QEVWAN"), 1);
        EXPECT_EQ(inst.Calls(), (std::vector<std::string>{"korvel32 is_any_tcp", "korvel32 remove_adapter VEK_QEVWAN"}));
    }
}

// --- Windows 2000: a network adapter of the kernel, inside a namespace of the test ----------

TEST(Pemmerly, Win2kAdapterInstalledQueriedAndRemovedInANamespace) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    // The machine's own adapters stay as they are, also when this runs outside the test runner.
    setenv("MIV_NETNS_GUARD", "1", 1);
    Installation inst;
    inst.PutKorvel("/a");
    ASSERT_TRUE(inst.Load());
    const std::string inf = inst.root + "/qevwan.inf";
    { std::ofstream(inf) << "[Version]\nSignature=\"$Windows NT$\"\n"; }
    Object o(inst.Make());
    o->init(6);

    // Outside a namespace of the test nothing is made.
    EXPECT_EQ(o->installAdapter("", inf.c_str(), "VEK_QEVWAN_1", ""), 0);

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    // -1 is none of the expected answers, so a step that did not run shows up as a failure below.
    int installed = -1, present = -1, tcp = -1, removed = -1, after = -1, again = -1, badInf = -1;
    std::string links;
    // A network namespace applies to a thread, so the calls have to run in one that has entered
    // it. The answers are carried out in variables and checked afterwards.
    ASSERT_TRUE(ns.RunInThread([&] {
        badInf = o->installAdapter("", (inst.root + "/none.inf").c_str(), "VEK_QEVWAN_1", "");
        installed = o->installAdapter("", inf.c_str(), "VEK_QEVWAN_1", "");
        present = o->isAdapterInstalled("VEK_QEVWAN_1");
        tcp = o->installProtocol("", inf.c_str(), "MS_TCPIP");
    }));
    // Taken between the two threads, while the adapter exists; the list of the end is made after
    // its removal.
    ns.Ip({"-o", "link", "show"}, &links);
    ASSERT_TRUE(ns.RunInThread([&] {
        removed = o->removeAdapter("VEK_QEVWAN_1");
        after = o->isAdapterInstalled("VEK_QEVWAN_1");
        // The second removal finds no adapter any more and answers 0, which sets it apart from the
        // first.
        again = o->removeAdapter("VEK_QEVWAN_1");
    }));
    EXPECT_EQ(badInf, 0);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(tcp, 1);
    // The id VEK_QEVWAN_1 becomes the link name vekqevwan1, in lower case and without underscores;
    // the full id is kept as the link's alias.
    EXPECT_NE(links.find("vekqevwan1"), std::string::npos) << links;
    EXPECT_NE(links.find("alias VEK_QEVWAN_1"), std::string::npos) << links;
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(again, 0);
    std::string left;
    ns.Ip({"-o", "link", "show"}, &left);
    EXPECT_EQ(left.find("vekqevwan1"), std::string::npos) << left;
    const auto calls = inst.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "korvel2k installWin2kAdapter [] " + inf + " VEK_QEVWAN_1 []");
}

// The install libraries are in place, so an empty record means that the texts were checked before
// any call was made. The path, adapter id and protocol id tested here may be neither null nor
// empty where they are required, while the first argument of installAdapter may be empty, as the
// namespace test above shows.
TEST(Pemmerly, Win2kMissingTextsLoadNothing) {
    Installation inst;
    inst.PutKorvel("/a");
    ASSERT_TRUE(inst.Load());
    Object o(inst.Make());
    o->init(4);
    EXPECT_EQ(o->installAdapter("", nullptr, "VEK", ""), 0);
    EXPECT_EQ(o->installAdapter("", "x.inf", "", ""), 0);
    EXPECT_EQ(o->removeAdapter(nullptr), 0);
    EXPECT_EQ(o->isAdapterInstalled(""), 0);
    EXPECT_EQ(o->installProtocol("", nullptr, "MS_TCPIP"), 0);
    EXPECT_EQ(o->isProtocolInstalled(nullptr), 0);
    EXPECT_TRUE(inst.Calls().empty());
}

}  // namespace
