#pragma once
// Fixtures of the dial-up tests over modems: modem lines of the test's own (each a pty whose far
// end a scripted Hayes modem plays, named in a telephony folder of the test, so that none of the
// machine's serial devices is a line), private stores for the phonebook, and a fake pppd.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/serial_test_support.h"
#include "tests/support/temp_folders.h"
#include "tests/support/wan_test_support.h"

namespace mivtest::dialup {

class ModemLines {
public:
    ModemLines();
    ~ModemLines();
    ModemLines(const ModemLines&) = delete;
    ModemLines& operator=(const ModemLines&) = delete;

    // Adds a line of that name with a scripted modem on it; its index.
    std::size_t Add(const std::string& name, FakeHayesModem::Script script);
    PtyPair& Pty(std::size_t line = 0) { return m_lines.at(line)->pty; }
    FakeHayesModem& Modem(std::size_t line = 0) { return *m_lines.at(line)->modem; }

    // The folder of the phonebook, pipes and fake programs.
    wan::Sandbox& Box() { return m_box; }
    // Writes a fake pppd (wan::FakePppd) and makes the dial-up run it.
    std::string UseFakePppd(const wan::FakePppd& behaviour, const std::string& name = "fake-pppd");
    // Writes a pppd of the test's own (sh text after "#!/bin/sh") and makes the dial-up run it.
    std::string UsePppdScript(const std::string& body, const std::string& name);

private:
    struct Line {
        PtyPair pty;
        std::unique_ptr<FakeHayesModem> modem;
    };
    wan::Sandbox m_box;
    TempFolders m_folders;
    std::vector<std::unique_ptr<Line>> m_lines;
};

// A modem that answers the dial with CONNECT at this speed and goes to data mode.
FakeHayesModem::Script Connecting(const std::string& connectLine = "CONNECT 33600");
// A modem whose dial ends with these lines (BUSY, NO CARRIER, ...) or, with none, never ends.
FakeHayesModem::Script Answering(std::vector<std::string> lines);

// pppd's log of a link that comes up: the start of the link, PAP, the addresses and the name
// servers (an empty one is left out).
std::vector<std::string> LinkUpLog(const std::string& local, const std::string& remote, const std::string& dns1,
                                   const std::string& dns2);

}  // namespace mivtest::dialup
