#pragma once
#include <cstdint>
#include <string>

// Settings of the dial-up substitute.
namespace pf::ras {

// The pppd program that a dial runs: MIV_RAS_PPPD when it names an absolute path, else
// /usr/sbin/pppd. Tests point it at a fake pppd of their own.
std::string PppdProgram();
// Tests set the program directly; an empty text goes back to the setting.
void SetPppdProgramForTest(const std::string& path);

// The speed at which a modem dial opens the modem's serial port.
inline constexpr std::uint32_t kModemPortSpeed = 115200;

// True when a dial can run a dial-up client here: a runner other than the default is set
// (SetPppdRunner), or the pppd program is executable and the kernel's PPP device can be opened:
// by this process, or, for an ordinary user, by pppd (set-user-id root) with the peers file
// /etc/ppp/peers/mivory in place.
bool DialupClientAvailable();

// Why a dial cannot run the dial-up client here, as far as this process can tell: the first
// missing piece, in the order a dial needs them.
enum class DialupClientProblem {
    None,             // a dial can run pppd
    NoPppd,           // the pppd program is not there (Debian package ppp)
    PppdNotPermitted, // it is there, but this process may not run it (not in the group dip)
    NoKernelPpp,      // the kernel has no PPP: no character device /dev/ppp
    PppdNotSetuid,    // an ordinary user's pppd must be set-user-id root, and is not
    NoPeersFile,      // an ordinary user's dials need /etc/ppp/peers/mivory, which is missing
};
DialupClientProblem WhyNoDialupClient();
// Tests point the check at another PPP device node; an empty text goes back to /dev/ppp.
void SetPppDevicePathForTest(const std::string& path);

}  // namespace pf::ras
