#pragma once
#include "oxaTypes.h"

// Name functions: the text of a value, or a fixed text when the value is not in the vocabulary.
// When `table` is given it receives the function's whole {id, name} table.
const char* OxaResultName(OXAResult result, const OXANameEntry** table = nullptr);
const char* OxaPropertyName(std::uint32_t property, const OXANameEntry** table = nullptr);
const char* OxaPropertyTypeName(std::uint32_t property);
const char* OxaProgressName(std::uint32_t progress, const OXANameEntry** table = nullptr);
const char* OxaObjectClassName(std::uint32_t typeWord, const OXANameEntry** table = nullptr);
const char* OxaObjectStateName(std::uint32_t state, const OXANameEntry** table = nullptr);
const char* OxaDiagKindName(std::uint32_t kind, const OXANameEntry** table = nullptr);

// The 28 box types the engine registers, with their class names, in registration order.
const OXANameEntry* OxaBoxTypeTable();

// Lookups over {id, name} tables.
const char* OxaNameFromId(std::uint32_t id, const OXANameEntry* table, const char* defaultText);
int OxaIdFromName(const OXANameEntry* table, const char* name, std::uint32_t* id);
int OxaCountNames(const OXANameEntry* table);
int OxaIndexOfId(const OXANameEntry* table, std::uint32_t id);

inline bool OxaFailed(OXAResult result) { return static_cast<std::int32_t>(result) < 0; }

// "hh:mm:ss" or, with the flag, "hh:mm:ss:mmm" whose last field is the tick count modulo 1000.
// A null buffer selects a buffer of the calling thread, overwritten by its next such call.
// The buffer must hold 13 bytes.
char* OxaTimeStamp(char* buffer, int withMilliseconds);

// "a.b.c.d" with the first octet from the lowest byte. The buffer must hold 16 bytes.
char* OxaFormatIPAddress(std::uint32_t address, char* buffer);

std::uint32_t OxaTickCountMs();
