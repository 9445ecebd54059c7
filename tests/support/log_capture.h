#pragma once
#include <string>
#include <vector>

namespace mivtest {

// Captures what the diagnostic log writes: the debugger output (as separate texts) and the
// standard output (through a pipe put in place of fd 1), until it is stopped.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture (so that test failures print normally again) and returns what the
    // standard output and the debugger output received.
    std::string Stdout();
    std::vector<std::string> DebugTexts();
    void Stop();

private:
    bool m_stopped = false;
    int m_savedStdout = -1;
    int m_readEnd = -1;
    std::string m_stdout;
};

// Sets the debug key (Caps Lock) for one scope.
class DebugKey {
public:
    explicit DebugKey(bool on);
    ~DebugKey();
};

}  // namespace mivtest
