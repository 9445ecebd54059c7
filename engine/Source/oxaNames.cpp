/*
 * Turns numeric codes into text and back by searching tables whose last row has a null name. The
 * named lookups share one helper that also hands the caller the table, while results missing from
 * their table are formatted into a buffer of the calling thread. The rest formats times and
 * addresses and converts ticks to milliseconds.
 */
#include "oxaNames.h"

#include <cstdio>
#include <cstring>

#include "oxaPlatform.h"

namespace {
#include "oxaVocabularyTables.inc"

// Dial-up errors that the WAN adapter reports as 0x84100832 + (error - 600), up to the next
// owner's range.
constexpr OXAResult kDialUpBase = 0x84100832u;
// Inclusive, so the offsets run from 0 to 973, which stands for errors 600 to 1573.
constexpr OXAResult kDialUpLast = 0x84100BFFu;

const char* Lookup(std::uint32_t id, const OXANameEntry* table, const OXANameEntry** out,
                   const char* fallback) {
    // The table is handed out even when the id is not found and the fallback is returned.
    if (out) *out = table;
    return OxaNameFromId(id, table, fallback);
}
}  // namespace

// The first row with the id wins. The default is returned as given, so a null default lets the
// caller tell a miss from a name.
const char* OxaNameFromId(std::uint32_t id, const OXANameEntry* table, const char* defaultText) {
    if (table)
        for (const OXANameEntry* row = table; row->name; ++row)
            if (row->id == id) return row->name;
    return defaultText;
}

int OxaIdFromName(const OXANameEntry* table, const char* name, std::uint32_t* id) {
    if (!table || !name) return 0;
    for (const OXANameEntry* row = table; row->name; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            // Written only on a match; callers that just want to know whether the name exists may
            // pass null.
            if (id) *id = row->id;
            return 1;
        }
    }
    return 0;
}

int OxaCountNames(const OXANameEntry* table) {
    int count = 0;
    if (table)
        while (table[count].name) ++count;
    return count;
}

int OxaIndexOfId(const OXANameEntry* table, std::uint32_t id) {
    if (!table) return -1;
    for (int i = 0; table[i].name; ++i)
        if (table[i].id == id) return i;
    return -1;
}

const char* OxaResultName(OXAResult result, const OXANameEntry** table) {
    if (table) *table = g_OxaResultNames;
    if (const char* name = OxaNameFromId(result, g_OxaResultNames, nullptr)) return name;

    // Each thread has its own buffer, so that two threads never overwrite each other's text.
    thread_local char text[81];
    // The table was searched first, so a listed name wins over this range. Otherwise 0x84100834
    // gives "RASBASE+2", and an unlisted 0xFFFFFFFF gives "0xFFFFFFFF (-1)". The text lasts until
    // this thread's next unlisted result.
    if (result >= kDialUpBase && result <= kDialUpLast)
        std::snprintf(text, sizeof text, "DUN-ERROR = RASBASE+%lu",
                      static_cast<unsigned long>(result - kDialUpBase));
    else
        std::snprintf(text, sizeof text, "Unknown = 0x%.8lX (%ld)", static_cast<unsigned long>(result),
                      static_cast<long>(static_cast<std::int32_t>(result)));
    return text;
}

const char* OxaPropertyName(std::uint32_t property, const OXANameEntry** table) {
    return Lookup(property, g_OxaPropertyNames, table, "Unknown OXA Property");
}

const char* OxaPropertyTypeName(std::uint32_t property) {
    // The top three bits carry the type and the rest is ignored: 0xA0000005 is "Integer/String",
    // the integer and string bits together.
    switch (property & 0xE0000000u) {
        case 0x80000000u: return "Integer";
        case 0x20000000u: return "String";
        case 0x40000000u: return "Complex";
        case 0xA0000000u: return "Integer/String";
        default: return "Unknown OXA Property Type";
    }
}

const char* OxaProgressName(std::uint32_t progress, const OXANameEntry** table) {
    return Lookup(progress, g_OxaProgressNames, table, "Unknown OXA Progress Value");
}

const char* OxaObjectClassName(std::uint32_t typeWord, const OXANameEntry** table) {
    // Keeps bits 22 to 28 in place, so the table's ids are compared unshifted.
    return Lookup(typeWord & 0x1FC00000u, g_OxaObjectClassNames, table, "Unknown Object class");
}

const char* OxaObjectStateName(std::uint32_t state, const OXANameEntry** table) {
    return Lookup(state, g_OxaObjectStateNames, table, "Unknown OXA Object State");
}

const char* OxaDiagKindName(std::uint32_t kind, const OXANameEntry** table) {
    return Lookup(kind, g_OxaDiagKindNames, table, "Unknown Diag Kind");
}

const OXANameEntry* OxaBoxTypeTable() { return g_OxaBoxTypeNames; }

char* OxaTimeStamp(char* buffer, int withMilliseconds) {
    // Twelve characters and the NUL; a caller's buffer needs the same room. The modulo operations
    // keep each field at its width. Without a buffer, the next such call on this thread overwrites
    // the text.
    thread_local char shared[13];
    char* out = buffer ? buffer : shared;
    unsigned hour = 0, minute = 0, second = 0;
    OxaLocalTimeOfDay(&hour, &minute, &second);
    if (withMilliseconds)
        std::snprintf(out, 13, "%.2u:%.2u:%.2u:%.3u", hour % 100, minute % 100, second % 100,
                      static_cast<unsigned>(OxaTickCountMs() % 1000u));
    else
        std::snprintf(out, 13, "%.2u:%.2u:%.2u", hour % 100, minute % 100, second % 100);
    return out;
}

char* OxaFormatIPAddress(std::uint32_t address, char* buffer) {
    std::snprintf(buffer, 16, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu,
                  (address >> 16) & 0xFFu, address >> 24);
    return buffer;
}

// The factor is computed first, in whole numbers: at 100 ticks a second it is 10, so 250 ticks
// give 2500.
std::uint32_t OxaTickCountMs() { return OxaGetTicks() * (1000u / OxaTicksPerSecond()); }
