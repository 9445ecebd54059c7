#pragma once
// A program of the build run as a user would start it: exactly the given environment, a folder
// of its own to start in, a process group of its own and core dumps allowed (so that an abort
// leaves one); its standard output and error read apart.
#include <sys/types.h>

#include <string>
#include <vector>

namespace mivtest {

struct ProgramOutcome {
    bool exited = false;     // ended through exit, with status
    int status = -1;
    bool signalled = false;  // ended by a signal (an abort, say)
    int signal = 0;          // which one
    std::string out, err;
    bool groupLeft = false;  // a process of its group still ran once it had ended (it is killed)
};

ProgramOutcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd = {});

// The same start without waiting for the end, for a test that acts on the program while it
// runs: with a network namespace (an open descriptor of it) the program runs in that one. Its
// standard output goes to outputFile (so that nothing it writes ever waits for a reader), its
// standard error is read apart. What is left of its process group when the object goes is
// killed.
class StartedProgram {
public:
    StartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                   const std::string& outputFile, int netns = -1);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool Started() const { return m_pid > 0 && m_pidfd >= 0; }
    pid_t Pid() const { return m_pid; }
    // Waits until the program has ended, at most timeoutMs; false when it still runs. Then
    // Outcome() says how it ended (its standard output is in the file).
    bool WaitForEnd(int timeoutMs);
    // Waits until the program's standard error holds the text (false when it ended without it
    // or did not write it in time); what it wrote so far is in Outcome().err.
    bool WaitForError(const std::string& text, int timeoutMs);
    const ProgramOutcome& Outcome() const { return m_outcome; }

private:
    // One read of its standard error: what came is kept, an end closes it.
    void ReadError();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_err = -1;
    bool m_ended = false;
    ProgramOutcome m_outcome;
};

// Waits until the process has ended (a zombie counts), at most timeoutMs; true when it has. A
// process that is gone already counts as ended.
bool WaitForProcessGone(pid_t pid, int timeoutMs);

// The process that runs the program (its full path) in the network namespace of that inode, or 0.
pid_t ProcessOfProgram(const std::string& program, ino_t netns);

}  // namespace mivtest
