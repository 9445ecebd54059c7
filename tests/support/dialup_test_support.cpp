/*
 * Builds a dial-up environment out of ptys, scripted modems and small line files, and points the
 * dial-up library at a fake pppd. Each added line gets its own pty and modem, and its file names
 * the pty's slave path as the port. The pppd program, runner and hang-up grace are settings of
 * pf::ras outside the object, so the destructor resets them. The free functions build modem
 * scripts and pppd log lines for the tests.
 */
#include "tests/support/dialup_test_support.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras_settings.h"

namespace mivtest::dialup {

ModemLines::ModemLines()
    : m_folders("miv-dialup", {{"MIV_TELEPHONY_DIR", "lines"}, {"MIV_SYSFS_DIR", "sys"}}, true) {}

ModemLines::~ModemLines() {
    pf::ras::SetPppdProgramForTest("");
    pf::ras::SetPppdRunner(nullptr);
    pf::ras::SetHangUpGraceForTest(std::chrono::milliseconds(0));
    // The modems go while the folders with their line files still exist.
    m_lines.clear();
}

std::size_t ModemLines::Add(const std::string& name, FakeHayesModem::Script script) {
    auto line = std::make_unique<Line>();
    // The modem works on this Line's pty; the heap allocation keeps its address fixed while
    // m_lines grows.
    line->modem = std::make_unique<FakeHayesModem>(line->pty, std::move(script));
    // Numbered before the push, so the first line is line0.line and Add returns 0 for it.
    const std::string file = m_folders.Path("lines") + "/line" + std::to_string(m_lines.size()) + ".line";
    std::ofstream(file) << "name = " << name << "\nport = " << line->pty.SlavePath() << "\n";
    m_lines.push_back(std::move(line));
    return m_lines.size() - 1;
}

std::string ModemLines::UseFakePppd(const wan::FakePppd& behaviour, const std::string& name) {
    const std::string program = m_box.WriteFakePppd(behaviour, name);
    // A later call replaces the program for the whole process.
    pf::ras::SetPppdProgramForTest(program);
    return program;
}

std::string ModemLines::UsePppdScript(const std::string& body, const std::string& name) {
    const std::string program = m_box.Path() + "/" + name;
    {
        // The inner scope closes the file before it is run: the text must be flushed, and Linux
        // refuses to execute a file still open for writing.
        std::ofstream out(program, std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    // A new ofstream file has no execute permission.
    chmod(program.c_str(), 0700);
    pf::ras::SetPppdProgramForTest(program);
    return program;
}

FakeHayesModem::Script Connecting(const std::string& connectLine) {
    FakeHayesModem::Script script;
    script.dial.lines = {connectLine};
    script.dial.connect = true;
    return script;
}

FakeHayesModem::Script Answering(std::vector<std::string> lines) {
    FakeHayesModem::Script script;
    script.dial.lines = std::move(lines);
    return script;
}

std::vector<std::string> LinkUpLog(const std::string& local, const std::string& remote, const std::string& dns1,
                                   const std::string& dns2) {
    std::vector<std::string> log = {"Using interface ppp0", "Connect: ppp0 <--> /dev/pts/0",
                                    "PAP authentication succeeded", "local  IP address " + local,
                                    "remote IP address " + remote};
    // Each server is checked separately, so dns2 alone still gives its secondary line.
    if (!dns1.empty()) log.push_back("primary   DNS address " + dns1);
    if (!dns2.empty()) log.push_back("secondary DNS address " + dns2);
    return log;
}

}  // namespace mivtest::dialup
