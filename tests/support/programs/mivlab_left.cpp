// What is left of a program once it has ended (tests/lab/wizard/guest/after-end.sh): waits, at
// most the given time, until no process of the given names runs any more (zombies count as
// ended), on the processes' descriptors, never by looking again after a pause; a process that
// starts meanwhile is waited for as well. Then writes " name:pid" for each one that still runs
// (nothing when none is left) and ends with 0.
//
//   mivlab_left TIMEOUT_MS NAME...
//
// A name is a process's short name as the kernel keeps it (at most 15 characters: a longer name
// matches its first 15).
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Process {
    std::string name;
    int pidfd = -1;
};

// The processes of those names that run now (not zombies), by pid.
std::map<int, std::string> Running(const std::vector<std::string>& names) {
    std::map<int, std::string> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (line[close + 2] == 'Z') continue;
        for (const std::string& wanted : names)
            if (name == wanted.substr(0, 15)) found[std::stoi(pid)] = name;
    }
    closedir(proc);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mivlab_left TIMEOUT_MS NAME...\n");
        return 2;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[1]));
    const std::vector<std::string> names(argv + 2, argv + argc);
    std::map<int, Process> watched;
    for (;;) {
        // Those that run now: the ones seen before that still run, and new ones.
        const std::map<int, std::string> running = Running(names);
        for (auto it = watched.begin(); it != watched.end();) {
            if (running.count(it->first)) {
                ++it;
                continue;
            }
            close(it->second.pidfd);
            it = watched.erase(it);
        }
        for (const auto& [pid, name] : running) {
            if (watched.count(pid)) continue;
            // A process that is gone already has no descriptor.
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd >= 0) watched[pid] = {name, pidfd};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (watched.empty() || left.count() <= 0) break;
        // Until one of them ends, then once more from the start.
        std::vector<pollfd> fds;
        for (const auto& [pid, process] : watched) fds.push_back({process.pidfd, POLLIN, 0});
        poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    }
    for (const auto& [pid, process] : watched) std::printf(" %s:%d", process.name.c_str(), pid);
    return 0;
}
