#include "tests/support/trusted_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/loader/trusted_library.h"
#include "tests/support/other_user.h"

namespace mivtest {

AccountFiles::AccountFiles(const std::string& passwdLines, const std::string& groupLines,
                           const std::string& gshadowLines)
    : m_folders("miv-accounts", {}, false) {
    std::ofstream(m_folders.Path("passwd")) << passwdLines;
    std::ofstream(m_folders.Path("group")) << groupLines;
    std::ofstream(m_folders.Path("gshadow")) << gshadowLines;
    pf::loader::SetAccountFilesForTest(m_folders.Path("passwd"), m_folders.Path("group"), m_folders.Path("gshadow"));
}

AccountFiles::~AccountFiles() { pf::loader::SetAccountFilesForTest("", "", ""); }

std::string AccountFiles::Me() {
    char buffer[16384];
    passwd entry{};
    passwd* result = nullptr;
    return getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result ? result->pw_name : "";
}

std::string AccountFiles::Passwd() {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    return "root:x:0:0:root:/root:/bin/sh\n" + Me() + ":x:" + uid + ":" + gid + "::/home/me:/bin/sh\n" +
           "other:x:" + std::to_string(geteuid() + 1) + ":" + std::to_string(getegid() + 1) + "::/home/other:/bin/sh\n";
}

std::string AccountFiles::Group(bool shared) {
    return Me() + ":x:" + std::to_string(getegid()) + ":" + (shared ? "other" : "") + "\n";
}

bool AllowGroupWrite(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IWGRP) == 0;
}

namespace {

bool BuildTreeServes(uid_t uid, gid_t gid, bool trusted, std::string* why) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin";
    std::string reason;
    const auto serves = [&bin, &reason, trusted] {
        if (access(bin.c_str(), X_OK) != 0 || access((bin + "/libmivplatform.so").c_str(), R_OK) != 0) {
            reason = bin + ": cannot be reached";
            return false;
        }
        return !trusted || pf::loader::IsTrustedFolder(bin, &reason);
    };
    bool ok = false;
    if (uid == geteuid() && gid == getegid())
        ok = serves();
    else if (CanRunAsOtherUser(&reason))
        ok = RunAsOtherUser([&] { return serves() ? 0 : 1; }, uid, gid) == 0;
    if (!ok && why) {
        if (reason.empty()) reason = trusted ? "not trusted by the rule, or cannot be reached" : "cannot be reached";
        *why = "the build's programs in " + bin + " do not serve uid " + std::to_string(uid) + " (" + reason +
               "): tests that run them as root or as another user need a clone that root owns and others may enter";
    }
    return ok;
}

}  // namespace

bool BuildTreeReachable(uid_t uid, gid_t gid, std::string* why) { return BuildTreeServes(uid, gid, false, why); }
bool BuildTreeTrusted(uid_t uid, gid_t gid, std::string* why) { return BuildTreeServes(uid, gid, true, why); }

}  // namespace mivtest
