#pragma once
#include <cstddef>
#include <cstdint>

namespace pf {

// Unpredictable bytes from the kernel's generator (getrandom(2)), for values that a peer must not
// guess: magic numbers, challenges, identifiers, nonces.
//
// Always fills the whole buffer: interrupted and short reads are continued. There is no failure
// result: if the kernel cannot deliver (no getrandom and no /dev/urandom), the process writes the
// reason to stderr and aborts, since a guessable value in place of a random one is worse than
// stopping.
void RandomBytes(void* buffer, std::size_t length);

// One random 32-bit word.
std::uint32_t Random32();

}  // namespace pf
