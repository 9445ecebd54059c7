#pragma once
// A program of the build run as a user would start it: exactly the given environment, a folder
// of its own to start in, a process group of its own and core dumps allowed (so that an abort
// leaves one); its standard output and error read apart.
#include <string>
#include <vector>

namespace mivtest {

struct ProgramOutcome {
    bool exited = false;     // ended through exit, with status
    int status = -1;
    bool signalled = false;  // ended by a signal (an abort, say)
    std::string out, err;
    bool groupLeft = false;  // a process of its group still ran once it had ended (it is killed)
};

ProgramOutcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd = {});

}  // namespace mivtest
