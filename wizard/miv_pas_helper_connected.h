#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Two checks of the local PC that the boot check runs: whether the PC already has a way into a
// network, and whether the user holds the rights the program needs.

// Starts one TCP connection to host:port and gives up after timeoutMs. True when the PC could
// send towards the destination: a host answered, refused, or did not answer in time; false when
// no attempt could be made or no network was reachable. host is a dotted IPv4 address (names
// are not resolved); with an address class of 1 to 4 the destination is MakeProbeAddress (host,
// class), else host itself. errorText, when given, receives the failing step's text ("Connect -
// Error no.10061"), at most 255 characters, and is emptied otherwise.
bool IsConnectedToNet(const std::string& host, std::uint16_t port, std::uint16_t timeoutMs, std::uint8_t addressClass,
                      std::string* errorText);

// The destination of a probe with an address class of 1 to 4: the host's dotted fields before
// the class's position kept, the others random numbers from 1 to 254 (class 3 keeps two). The
// random numbers come from the program's generator (std::rand, which the main window seeds from
// the clock), or from random, which gives one number from 1 to 254 at a time.
std::string MakeProbeAddress(const std::string& host, std::uint8_t addressClass);
std::string MakeProbeAddress(const std::string& host, std::uint8_t addressClass, const std::function<int()>& random);

// True when the calling thread holds the capabilities the engine's work needs (the counterpart
// of the Administrators group), or when the packet driver's helper beside the program holds the
// right to raw frames as a file capability that this user may use (an ordinary user's PC set up
// by scripts/run-wizard). When they cannot be read, the answer is true, so that a PC on
// which the question cannot be answered is not refused; the reason goes to the standard output.
bool IsAdministrator();
