#pragma once
#include <string>

class TMivDataCustom;

// The environment check (TASK_APPINIT): the packet driver and the engine library lie beside the
// program, the engine is loaded and its four entry points are bound into MivGlobal. The only
// place where the wizard binds the engine. Main thread only; one run per executor.
//
// The packet driver here is the helper program that holds the raw ports (one program whichever
// Windows family the rules believe in); the engine library is loaded from the very path that
// was checked, and only when that file and its folder are root's or the user's and nobody else
// may change them.
class TMivExecAppInit {
public:
    static constexpr char kDriverFileName[] = "qevpktde";
    static constexpr char kEngineFileName[] = "mivorydll.so";

    TMivExecAppInit() = default;

    // Fills the result (TREE_APPINIT) and sets its Status; true when the engine is loaded and all
    // four entry points are bound. The first failure ends the run with one error entry.
    bool Execute(TMivDataCustom* result);

    // The folder the two files are looked for in: the program's own, with a trailing "/".
    static std::string ProgramFolder();
};
