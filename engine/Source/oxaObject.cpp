/*
 * Gives engine objects typed access to their values through per-class property tables. A
 * GetProperty or SetProperty call asks FindRow for the row, then CheckRow whether the row has that
 * kind of value and the current state allows the access, and only then touches the member through
 * the row's accessor. Strings go through OxaCopyPropertyString, which keeps them terminated. The
 * state is one atomic word changed by compare and exchange, and it decides which access flags
 * apply. OxaDumpProperties walks the same tables and reads through the same GetProperty calls.
 */
#include "oxaObject.h"

#include <cstring>

#include "oxaLog.h"
#include "oxaNames.h"

namespace {

bool IsOpen(std::uint32_t state) { return (state & OXAObjectState_Open) != 0; }

}  // namespace

// ---- search hierarchies

OXAPropertyTableList::OXAPropertyTableList(const OXAPropertyRow* own, OXAPropertyHierarchy base) {
    // Only pointers are collected, so the row tables must outlive this list. The own table goes in
    // first because lookups stop at the first match, which lets a class replace a row of its base.
    // Either argument may be null.
    if (own) m_tables.push_back(own);
    for (OXAPropertyHierarchy t = base; t && *t; ++t) m_tables.push_back(*t);
    // The walks in FindRow and OxaDumpProperties stop at this null entry.
    m_tables.push_back(nullptr);
}

// With size 4 and source "abcdef", four characters are copied, nothing is left to fill, and the
// last byte is then overwritten with zero, leaving "abc". A null source clears the destination.
void OxaCopyPropertyString(char* destination, std::uint32_t size, const char* source,
                           std::uint32_t sourceSize) {
    if (!destination || size == 0) return;
    if (size > OXAPropertyStringSize) size = OXAPropertyStringSize;
    std::uint32_t copied = 0;
    if (source) {
        const std::uint32_t readable = sourceSize < size ? sourceSize : size;
        while (copied < readable && source[copied] != '\0') {
            destination[copied] = source[copied];
            ++copied;
        }
    }
    // Clearing the whole rest keeps the tail of a longer earlier value from staying behind a
    // shorter new one.
    std::memset(destination + copied, 0, size - copied);
    destination[size - 1] = '\0';
}

// ---- OXAObject

const OXAPropertyRow OXAObject::kPropertyTable[] = {
    OxaIntegerProperty<&OXAObject::mId>(OXAProperty_ObjectId, OXAAccess_Always),
    OxaIntegerProperty<&OXAObject::mType>(OXAProperty_ObjectType, OXAAccess_Always),
    OxaIntegerProperty<&OXAObject::mState>(OXAProperty_ObjectState, OXAAccess_ReadOnly),
    OxaEndOfProperties,
};

OXAObject::OXAObject(std::uint32_t type)
    : mId(reinterpret_cast<OxaInt>(this)),
      mState(OXAObjectState_Closed),
      mType(type),
      mSelf(this),
      mDiagOptions(0) {
    OXA_WHISPER("new OXAObject(type = 0x%08X), assigned id = %lu", type,
                static_cast<unsigned long>(GetId()));
}

OXAObject::OXAObject(std::uint32_t type, OxaInt id)
    : mId(id), mState(OXAObjectState_Closed), mType(type), mSelf(this), mDiagOptions(0) {
    OXA_WHISPER("new OXAObject(type = 0x%08X), id = %lu", type, static_cast<unsigned long>(id));
}

OXAObject::~OXAObject() {
    OXA_WHISPER("delete OXAObject(type = 0x%08X, id = %lu)", GetType(),
                static_cast<unsigned long>(GetId()));
    mSelf = nullptr;
}

OXAPropertyHierarchy OXAObject::ClassSearchHierarchy() {
    // Built on the first call and shared by later ones. There is no base hierarchy here, so the
    // list is kPropertyTable followed by the null entry.
    static const OXAPropertyTableList tables(kPropertyTable, nullptr);
    return tables.Tables();
}

const OXAPropertyRow* OXAObject::ClassPropertyTable() { return kPropertyTable; }

// FindRow and the dump reach the tables through this virtual call, so a derived class has to
// override it for its own rows to be found.
OXAPropertyHierarchy OXAObject::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXAObject::GetPropertyTable() const { return kPropertyTable; }

std::uint32_t OXAObject::GetState() const { return mState.load(std::memory_order_acquire); }

void OXAObject::SetState(std::uint32_t state, bool keepBroken) { ExchangeState(state, keepBroken); }

// When another thread changes the state first, the failed exchange reloads `old` and `next` is
// computed again. A Broken flag set in between is therefore carried over when keepBroken is true.
// The returned word is exactly the one replaced, so of several racing callers only one sees a
// given transition.
std::uint32_t OXAObject::ExchangeState(std::uint32_t state, bool keepBroken) {
    std::uint32_t old = mState.load(std::memory_order_acquire);
    for (;;) {
        const std::uint32_t next = keepBroken ? (state | (old & OXAObjectState_Broken)) : state;
        if (mState.compare_exchange_weak(old, next, std::memory_order_acq_rel)) return old;
    }
}

// The strong form fails only when the state really differs from `expected`, so callers need no
// retry loop for spurious failures.
bool OXAObject::CompareExchangeState(std::uint32_t& expected, std::uint32_t desired) {
    return mState.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// Writes `*result` only on failure, which is why callers start it at OXAResult_NoError. The search
// is linear and relies on each table ending in a row with id 0.
const OXAPropertyRow* OXAObject::FindRow(std::uint32_t id, bool forRead, OXAResult* result) const {
    OXAPropertyHierarchy tables = GetPropertySearchHierarchy();
    if (!tables) {
        if (forRead)
            OXA_WARNING("OXAObject::GetProperty(): no search hierarchy for object 0x%8lX",
                        static_cast<unsigned long>(GetId()));
        else
            OXA_WARNING("OXAObject::SetProperty(): no search hierarchy for object 0x%8lX",
                        static_cast<unsigned long>(GetId()));
        *result = OXAResult_UnknownProperty;
        return nullptr;
    }
    for (; *tables; ++tables) {
        for (const OXAPropertyRow* row = *tables; row->id != 0; ++row) {
            if (row->id == id) return row;  // the first match decides, whatever it holds
        }
    }
    *result = OXAResult_UnknownProperty;
    return nullptr;
}

// The kind is tested before the access flags, so an integer read of a string property reports a
// type mismatch whatever the state. For integers only `get` is tested, also for writes, so a row
// must supply `get` and `set` together, as OxaIntegerMember does. A row with just
// OXAAccess_WriteClosed gives PropertyNotSettable once the object is Open.
OXAResult OXAObject::CheckRow(const OXAPropertyRow& row, Kind kind, bool forRead) const {
    const bool has = kind == Kind::Integer ? row.integer.get != nullptr : row.string.at != nullptr;
    if (!has) return OXAResult_PropertyTypeMismatch;
    const bool open = IsOpen(GetState());
    if (forRead) {
        const std::uint32_t flag = open ? OXAAccess_ReadOpen : OXAAccess_ReadClosed;
        if ((row.access & flag) == 0) return OXAResult_PropertyNotGettable;
    } else {
        const std::uint32_t flag = open ? OXAAccess_WriteOpen : OXAAccess_WriteClosed;
        if ((row.access & flag) == 0) return OXAResult_PropertyNotSettable;
    }
    return OXAResult_NoError;
}

OXAResult OXAObject::GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, true, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::String, true);
    if (result != OXAResult_NoError) return result;
    // Checked after the row, so an unknown or unreadable property is reported ahead of a missing
    // buffer.
    if (!buffer || !*buffer) return OXAResult_InvalidObject;
    // The caller's buffer holds `size` bytes: never write past it.
    OxaCopyPropertyString(static_cast<char*>(*buffer), size, row->string.at(*this));
    return OXAResult_NoError;
}

OXAResult OXAObject::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, true, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::String, true);
    if (result != OXAResult_NoError) return result;
    OxaCopyPropertyString(value, OXAPropertyStringSize, row->string.at(*this));
    return OXAResult_NoError;
}

OXAResult OXAObject::GetProperty(std::uint32_t id, OxaInt* value) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, true, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::Integer, true);
    if (result != OXAResult_NoError) return result;
    if (!value) return OXAResult_InvalidObject;
    *value = row->integer.get(*this);
    return OXAResult_NoError;
}

OXAResult OXAObject::SetProperty(std::uint32_t id, const void* value, std::uint32_t size) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, false, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::String, false);
    if (result != OXAResult_NoError) return result;
    if (!value) return OXAResult_InvalidObject;
    // A record need not end in a zero: read no more than its size.
    OxaCopyPropertyString(row->string.at(*this), OXAPropertyStringSize, static_cast<const char*>(value),
                          size);
    return OXAResult_NoError;
}

OXAResult OXAObject::SetProperty(std::uint32_t id, const char* value) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, false, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::String, false);
    if (result != OXAResult_NoError) return result;
    if (!value) return OXAResult_InvalidObject;
    // No length is given, so the copy stops at the terminator or after 256 bytes; a text of 300
    // characters is stored as its first 255.
    OxaCopyPropertyString(row->string.at(*this), OXAPropertyStringSize, value);
    return OXAResult_NoError;
}

OXAResult OXAObject::SetProperty(std::uint32_t id, OxaInt value) {
    OXAResult result = OXAResult_NoError;
    const OXAPropertyRow* row = FindRow(id, false, &result);
    if (!row) return result;
    result = CheckRow(*row, Kind::Integer, false);
    if (result != OXAResult_NoError) return result;
    // The accessor casts to the member's own type, so high bits that do not fit are dropped
    // without an error: 0x12345 written to an unsigned 16-bit member becomes 0x2345.
    row->integer.set(*this, value);
    return OXAResult_NoError;
}

// ---- dumps

bool OxaIsSecretProperty(std::uint32_t id) {
    // The match is case-sensitive and sees only the vocabulary name, so a new property that must
    // be masked needs one of these words, spelled this way, in its name there.
    const char* name = OxaPropertyName(id);
    return name && (std::strstr(name, "Password") || std::strstr(name, "Secret"));
}

// Remembers the ids already met so that a property redefined by a derived class is logged once,
// from the row that FindRow would pick.
void OxaDumpProperties(OXAObject& object, std::uint32_t kind, const char* className) {
    if (!className) className = "OXAObject";
    OXAPropertyHierarchy tables = object.GetPropertySearchHierarchy();
    if (!tables) return;
    std::vector<std::uint32_t> seen;
    for (; *tables; ++tables) {
        for (const OXAPropertyRow* row = *tables; row->id != 0; ++row) {
            bool shadowed = false;
            for (std::uint32_t id : seen) shadowed = shadowed || id == row->id;
            if (shadowed) continue;  // an earlier table's row answers for this id
            seen.push_back(row->id);
            const char* name = OxaPropertyName(row->id);
            // Tested before any read, so a masked value is never copied into a local buffer or
            // passed to the log.
            if (OxaIsSecretProperty(row->id)) {
                OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = ********", className, name);
                continue;
            }
            if (row->integer.get) {
                OxaInt value = 0;
                // Reading through the virtual GetProperty applies the access rules and any
                // override; a refused read is logged with its result name in place of the value.
                const OXAResult r = object.GetProperty(row->id, &value);
                if (r == OXAResult_NoError)
                    OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = 0x%08lX (%lu)", className, name,
                                 static_cast<unsigned long>(value), static_cast<unsigned long>(value));
                else
                    OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = <%s>", className, name,
                                 OxaResultName(r));
            } else if (row->string.at) {
                OXAPropertyString text;
                const OXAResult r = object.GetProperty(row->id, text);
                if (r == OXAResult_NoError)
                    OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = \"%s\"", className, name, text);
                else
                    OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = <%s>", className, name,
                                 OxaResultName(r));
            } else if (row->complex.at) {
                // Records have no GetProperty path of their own here, so only the size is logged.
                OXA_LOG_KIND(kind, 0, "%s::DumpProperties(): %s = <record of %u bytes>", className, name,
                             row->complex.size);
            }
        }
    }
}
