#pragma once
#include <cstdint>

#include "oxaVocabulary.h"

// The engine's 32-bit result code: 0-4 informational, bit 31 set for failures.
using OXAResult = std::uint32_t;

// A word that may hold a pointer: object ids, integer property values, callback parameters,
// reference values, registrar entries and list slots.
using OxaInt = std::uintptr_t;

// One row of a vocabulary table; a table ends with a row whose name is null.
struct OXANameEntry {
    std::uint32_t id;
    const char* name;
};
