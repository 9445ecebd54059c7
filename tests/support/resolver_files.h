#pragma once
#include <string>

// The system resolver's files for one test thread. getaddrinfo reads /etc/resolv.conf and
// /etc/hosts; a test that runs in a network namespace (NetNamespace::RunInThread) points them at
// its own files for the calling thread and the threads it starts, which is what "ip netns exec"
// does for a process. The thread gets a mount namespace of its own, private to it, so nothing
// of the machine's own files changes; it ends with the thread.
namespace mivtest {

class ThreadResolverFiles {
public:
    // Writes the texts into files of a temporary folder and binds them over the system's. An
    // empty hosts text leaves /etc/hosts as it is.
    explicit ThreadResolverFiles(const std::string& resolvConf, const std::string& hosts = "");
    ~ThreadResolverFiles();
    ThreadResolverFiles(const ThreadResolverFiles&) = delete;
    ThreadResolverFiles& operator=(const ThreadResolverFiles&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }

private:
    std::string m_folder;
    std::string m_error;
};

}  // namespace mivtest
