// The PC's side of the lab's connect road: runs the engine's connect test as the wizard does,
// through mivorydll.so loaded with dlopen and its entry points bound by their exported names,
// and writes what it saw into a report file for the test on the host (tests/support/road_lab.h).
//
//   mivlab_pc_connect [--library PATH] [--runs N] [--out FILE]
//
// The report has one fact a line: "run <n> <field> <value>" for the record and the return value
// of each call, "call <n> <phase> <thread> <result> <value> <conduit> <box> <event> <ms>" for
// each callback (with the milliseconds since the call began), "chaphosts <n> <line>" for the
// CHAP host file, and "left threads|processes ..." for what is still there after the shut-down.
// The CHAP host file is read and deleted after each run, as the wizard does. Like the wizard it links the platform library, and it sets a pump hook for its
// thread as the wizard's window does.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mivorydll.h"
#include "platform/kernel/thread_id.h"
#include "platform/messages/message_queue.h"

namespace {

using StartupFn = void (*)();
using ShutdownFn = void (*)();
using ConnectFn = int (*)(_s_Result_CONNECT*, MivoryPhaseCallback, MivoryPhaseCallback, MivoryPhaseCallback,
                          MivoryPhaseCallback);

pthread_t g_mainThread;
std::mutex g_lock;
std::vector<std::string> g_calls;
int g_run = 0;
std::chrono::steady_clock::time_point g_runStart;

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

template <int Phase>
void OnPhase(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result, std::uint32_t value) {
    const bool caller = pthread_equal(pthread_self(), g_mainThread) != 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_runStart).count();
    std::ostringstream line;
    line << "call " << g_run << " " << Phase << " " << (caller ? "caller" : "engine") << " " << Hex(result) << " "
         << Hex(value) << " " << (conduit ? "conduit" : "none") << " " << (box ? "box" : "none") << " " << event << " "
         << ms;
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(line.str());
}

std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool AllZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The processes of the dial-up and the packet driver that still run, as "name:pid".
std::vector<std::string> LeftProcesses() {
    std::vector<std::string> left;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0 || pid == getpid()) continue;
            // "pid (name) state ...": a process that has ended but is not yet reaped is gone.
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t open = line.find('(');
            const std::size_t close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
            const std::string name = line.substr(open + 1, close - open - 1);
            const char state = line[close + 2];
            if (state != 'Z' && (name == "pppd" || name == "qevpktde")) left.push_back(name + ":" + entry->d_name);
        }
        closedir(dir);
    }
    return left;
}

// The names of the threads of this process, as "name:id".
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name + ":" + entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// The sockets and pipes this process holds.
std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> found;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
            found.push_back(std::string(entry->d_name) + "=" + target);
        }
        closedir(dir);
    }
    return found;
}

// The threads of this process but the platform's own service threads, which the process keeps
// for all its users (named "mivpf-...").
int UserThreads() {
    int count = 0;
    for (const std::string& t : ThreadNames())
        if (t.rfind("mivpf-", 0) != 0) ++count;
    return count;
}

std::string ProgramFolder() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string ChapHostsPath() {
    const char* folder = std::getenv("MIV_PRIVATE_DIR");
    return std::string(folder ? folder : "/tmp") + "/vektmp_ChapHosts.txt";
}

}  // namespace

int main(int argc, char** argv) {
    g_mainThread = pthread_self();
    std::string library = ProgramFolder() + "/mivorydll.so";
    std::string out;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--library" && i + 1 < argc)
            library = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (out.empty()) {
        const char* folder = std::getenv("MIV_LAB_OUT");
        out = std::string(folder ? folder : ".") + "/connect.txt";
    }
    std::ofstream report(out);
    if (!report) {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 2;
    }

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        report << "error dlopen " << dlerror() << "\n";
        return 3;
    }
    void* entries[4];
    for (int i = 0; i < 4; ++i) {
        entries[i] = dlsym(handle, MivoryEntryPointNames[i]);
        if (!entries[i]) {
            report << "error dlsym " << MivoryEntryPointNames[i] << "\n";
            return 3;
        }
    }
    const int baseThreads = UserThreads();
    const std::vector<std::string> baseDescriptors = OpenDescriptors();
    reinterpret_cast<StartupFn>(entries[0])();
    auto connect = reinterpret_cast<ConnectFn>(entries[3]);

    // As the wizard does: its window's events run whenever the engine pumps the messages of the
    // thread that called it. The longest time without a pump shows how live the window stays.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastPump;
    long long longestGapMs = 0;
    pf::SetPumpHook(pf::CurrentThreadId(), [&] {
        const auto now = Clock::now();
        const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastPump).count();
        if (gap > longestGapMs) longestGapMs = gap;
        lastPump = now;
    });

    for (g_run = 1; g_run <= runs; ++g_run) {
        longestGapMs = 0;
        lastPump = Clock::now();
        _s_Result_CONNECT record;
        std::memset(&record, 0, sizeof record);
        const auto start = std::chrono::steady_clock::now();
        g_runStart = start;
        const int returned = connect(&record, &OnPhase<1>, &OnPhase<2>, &OnPhase<3>, &OnPhase<4>);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const int n = g_run;
        report << "run " << n << " return " << returned << "\n"
               << "run " << n << " ms " << ms << "\n"
               << "run " << n << " pump-gap-ms " << longestGapMs << "\n"
               << "run " << n << " result " << Hex(static_cast<std::uint32_t>(record.result)) << "\n"
               << "run " << n << " text " << Text(record.errorText, sizeof record.errorText) << "\n"
               << "run " << n << " main " << Text(record.mainHostAddress, sizeof record.mainHostAddress) << "\n"
               << "run " << n << " proxy " << Text(record.proxyHostAddress, sizeof record.proxyHostAddress) << "\n"
               << "run " << n << " tfep " << Text(record.tfepAddress, sizeof record.tfepAddress) << "\n"
               << "run " << n << " own " << Text(record.ownAddress, sizeof record.ownAddress) << "\n"
               << "run " << n << " peer " << Text(record.peerAddress, sizeof record.peerAddress) << "\n"
               << "run " << n << " dns1 " << Text(record.dns1Address, sizeof record.dns1Address) << "\n"
               << "run " << n << " port " << record.tfepPort << "\n"
               << "run " << n << " untouched "
               << (AllZero(record.reserved, sizeof record.reserved) &&
                   AllZero(record.dns2Address, sizeof record.dns2Address) &&
                   AllZero(record.unused, sizeof record.unused))
               << "\n";
        // The wizard reads the CHAP host file after the test and deletes it.
        std::ifstream hosts(ChapHostsPath());
        for (std::string line; std::getline(hosts, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            report << "chaphosts " << n << " " << line << "\n";
        }
        std::remove(ChapHostsPath().c_str());
        std::lock_guard<std::mutex> lock(g_lock);
        for (const std::string& call : g_calls) report << call << "\n";
        g_calls.clear();
        report.flush();
    }

    pf::SetPumpHook(pf::CurrentThreadId(), {});
    reinterpret_cast<ShutdownFn>(entries[1])();
    // What the test started ends with it; give the threads and processes a moment to be gone.
    int threads = UserThreads();
    std::vector<std::string> processes = LeftProcesses();
    for (int i = 0; i < 400 && (threads != baseThreads || !processes.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        threads = UserThreads();
        processes = LeftProcesses();
    }
    report << "left threads " << threads - baseThreads << "\n";
    if (threads != baseThreads) {
        report << "left thread-names";
        for (const std::string& t : ThreadNames()) report << " " << t;
        report << "\n";
    }
    report << "left descriptors";
    for (const std::string& d : OpenDescriptors())
        if (std::find(baseDescriptors.begin(), baseDescriptors.end(), d) == baseDescriptors.end()) report << " " << d;
    report << "\n";
    report << "left processes";
    for (const std::string& p : processes) report << " " << p;
    report << "\n";
    report << "done\n";
    report.flush();
    dlclose(handle);
    return 0;
}
