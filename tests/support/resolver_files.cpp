/*
 * Gives the calling thread its own /etc/resolv.conf, and its own /etc/hosts when a text for it is
 * passed, by bind-mounting temporary files over the system's paths. The constructor does all the
 * work in a fixed order: files first, then the mount namespace, then the binds. It stops at the
 * first step that fails and leaves the reason in m_error. The destructor removes only the folder.
 */
#include "tests/support/resolver_files.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/temp_folders.h"

namespace mivtest {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Reads errno, so it has to be called straight after the call that failed, before another library
// call can change the value.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ThreadResolverFiles::ThreadResolverFiles(const std::string& resolvConf, const std::string& hosts) {
    std::string pattern = "/tmp/mivt-resolver-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        m_error = Failed("mkdtemp");
        return;
    }
    m_folder = pattern;
    const std::string conf = m_folder + "/resolv.conf";
    const std::string hostsFile = m_folder + "/hosts";
    if (!WriteFile(conf, resolvConf) || (!hosts.empty() && !WriteFile(hostsFile, hosts))) {
        m_error = "cannot write the resolver files";
        return;
    }
    // A mount namespace for this thread alone (it also stops sharing the file-system
    // attributes with the other threads), with no propagation back to the machine's.
    if (::unshare(CLONE_NEWNS) != 0) {
        m_error = Failed("unshare(CLONE_NEWNS)");
        return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_error = Failed("making / private");
        return;
    }
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        m_error = Failed("binding /etc/resolv.conf");
        return;
    }
    if (!hosts.empty() && ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        m_error = Failed("binding /etc/hosts");
}

ThreadResolverFiles::~ThreadResolverFiles() { RemoveTree(m_folder); }

}  // namespace mivtest
