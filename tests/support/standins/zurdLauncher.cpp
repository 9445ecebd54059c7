// Stand-in of the connection service's daemon program as the client starts it: records its
// process id and arguments, one line each start, in the file named by $ZURD_LAUNCH_RECORD, then
// becomes the program named by $ZURD_LAUNCH_EXEC with the same arguments (the fixture daemon),
// or ends when that is not set (a daemon that never comes up).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/standins/record.h"

int main(int argc, char** argv) {
    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + argv[i];
    RecordLine("ZURD_LAUNCH_RECORD", "pid=%d args=%s", static_cast<int>(getpid()), arguments.c_str());
    const char* program = std::getenv("ZURD_LAUNCH_EXEC");
    if (!program || !*program) return 0;
    argv[0] = const_cast<char*>(program);
    execv(program, argv);
    return 127;
}
