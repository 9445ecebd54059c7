#pragma once
#include <string>

// Settings of the dial-up substitute.
namespace pf::ras {

// The pppd program that a dial runs: MIV_RAS_PPPD when it names an absolute path, else
// /usr/sbin/pppd. Tests point it at a fake pppd of their own.
std::string PppdProgram();
// Tests set the program directly; an empty text goes back to the setting.
void SetPppdProgramForTest(const std::string& path);

// True when a dial can run a dial-up client here: a runner other than the default is set
// (SetPppdRunner), or the pppd program is executable and the kernel's PPP device can be opened:
// by this process, or, for an ordinary user, by pppd (set-user-id root) with the peers file
// /etc/ppp/peers/mivory in place.
bool DialupClientAvailable();

}  // namespace pf::ras
