#pragma once
// An X server of the test's own (Xvfb), on a display number far from the usual ones (other
// programs of the machine start theirs from :0 on): the first of a few random numbers that is
// free. With an access file it lets in only the clients that hold its cookie.
#include <sys/types.h>

#include <string>

namespace mivtest {

class OwnXServer {
public:
    // accessFile: empty for a server that lets every local client in; else a file the server
    // is given as its access list (-auth), which this makes with one cookie.
    explicit OwnXServer(const std::string& accessFile = {});
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":N" once the server takes connections; empty when none started.
    const std::string& Display() const { return m_display; }
    static constexpr const char* kXvfb = "/usr/bin/Xvfb";

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A display number that no X server holds (no lock file, socket file or abstract socket), from
// :99 on: ":N".
std::string DisplayWithoutServer();

}  // namespace mivtest
