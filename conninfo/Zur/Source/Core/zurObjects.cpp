/*
 * Gives data objects a process-wide id and serves their properties by number from tables. The
 * integer, binary and char overloads of GetProperty and SetProperty ask Lookup for a row, then
 * move the value through that row's accessor; the ZURString overloads convert the text and go on
 * to the char ones. Lookup walks the tables that the virtual GetSearchHierarchy returns and lets
 * the object's current state decide which access bit counts. Apart from the atomic id counter
 * nothing here is synchronized, so threads that share an object need their own locking.
 */
#include "conninfo/Zur/Source/Core/zurObjects.h"

#include <atomic>
#include <cstring>

#include "conninfo/Zur/Source/Core/zurString.h"

namespace {
std::atomic<std::uint32_t> g_nextObjectId{0x10000};
}

// Reaches the protected members for the table below. It must stay outside the unnamed namespace,
// because the friend declaration in ZURObject names the global struct.
struct ZURObjectMembers {
    static std::uint32_t* Id(ZURObject* o) { return &o->mId; }
    static std::uint32_t* Type(ZURObject* o) { return &o->mType; }
    static std::uint32_t* State(ZURObject* o) { return &o->mState; }
};

namespace {
const ZURPropertyRow kObjectTable[] = {
    {ZURObjectId, 0xF, &ZURObjectMembers::Id, nullptr, nullptr, 0},
    {ZURObjectType, 0xF, &ZURObjectMembers::Type, nullptr, nullptr, 0},
    {ZURObjectState, 0x3, &ZURObjectMembers::State, nullptr, nullptr, 0},
    {0, 0, nullptr, nullptr, nullptr, 0},
};
// Two end marks keep Lookup's loops in bounds: a null pointer closes the list of tables, and a row
// with id 0 closes each table.
const ZURPropertyTable kObjectHierarchy[] = {kObjectTable, nullptr};
}  // namespace

// The table itself has internal linkage, so this is how a class elsewhere can put the base rows
// into its own hierarchy.
ZURPropertyTable ZURObject::ObjectTable() { return kObjectTable; }

ZURObject::ZURObject(std::uint32_t type) : mState(1), mType(type) {
    std::uint32_t id;
    // The counter wraps to 0 after 0xFFFFFFFF. The loop skips that value, so no object is given id
    // 0.
    do {
        id = g_nextObjectId.fetch_add(1);
    } while (id == 0);
    mId = id;
    mHandle = id;
    ZURLOG(DiagWhisper, "ZURObject::ZURObject", "new ZURObject(type = 0x%08X), assigned id = %d", type,
           static_cast<int>(mId));
}

ZURObject::~ZURObject() {
    ZURLOG(DiagWhisper, "ZURObject::~ZURObject", "delete ZURObject(type = 0x%08X, id = %d)", mType,
           static_cast<int>(mId));
}

const ZURPropertyTable* ZURObject::GetSearchHierarchy() { return kObjectHierarchy; }
ZURPropertyTable ZURObject::GetPropertyTable() { return kObjectTable; }

void ZURObject::SetState(std::uint32_t state, int keep) {
    // With keep set, a broken object stays broken: from 0x10000001, SetState(0x10, 1) gives
    // 0x10000010, while keep 0 gives plain 0x10.
    if (keep) state |= (mState & ZURStateBroken);
    mState = state;
}

// The first row with a matching id settles the answer. If its kind or access does not fit, the
// search ends with that failure and later tables are not tried, so a row in an earlier table hides
// one with the same id further on. The out pointer is set only on success.
ZURResult ZURObject::Lookup(std::uint32_t id, Kind kind, bool write, const ZURPropertyRow** out) {
    const ZURPropertyTable* hierarchy = GetSearchHierarchy();
    if (!hierarchy) {
        if (write)
            ZURLOG(DiagWarning, "ZURObject::SetProperty", "ZURObject::SetProperty(): no search hierarchy for object 0x%8X",
                   mId);
        else
            ZURLOG(DiagWarning, "ZURObject::GetProperty", "ZURObject::GetProperty(): no search hierarchy for object 0x%8X",
                   mId);
        return ZURResult_UnknownProperty;
    }
    ZURResult result = ZURResult_UnknownProperty;
    for (const ZURPropertyTable* table = hierarchy; *table; ++table) {
        for (const ZURPropertyRow* row = *table; row->id != 0; ++row) {
            if (row->id != id) continue;
            const bool hasKind = kind == Kind::Integer ? row->integer != nullptr
                                 : kind == Kind::String ? row->string != nullptr
                                                        : row->binary != nullptr;
            if (!hasKind) return ZUR_REPORT(ZURResult_PropertyTypeMismatch, "Mismatched property type");
            const bool open = (GetState() & ZURStateOpen) != 0;
            // Picks one bit from direction and state. For example, ZURObjectState has access 0x3,
            // so a write needs 0x4 when closed or 0x8 when open, finds neither, and is refused as
            // not settable.
            const std::uint32_t needed = write ? (open ? 0x8 : 0x4) : (open ? 0x2 : 0x1);
            if ((row->access & needed) == 0) {
                if (write) return ZUR_REPORT(ZURResult_PropertyNotSettable, "unable to retrieve property");
                return kind == Kind::Binary ? ZUR_REPORT(ZURResult_PropertyNotGettable, "unable to retrieve property")
                                            : ZUR_REPORT(ZURResult_PropertyNotGettable, "Unable to retrieve property");
            }
            *out = row;
            return 0;
        }
        // Runs after each table without a match, so a property found in the second table has
        // already passed one unknown-property failure to the reporter.
        result = ZUR_REPORT(ZURResult_UnknownProperty, "Property unknown");
    }
    return result;
}

ZURResult ZURObject::GetProperty(std::uint32_t id, std::uint8_t** buffer, std::uint32_t* length) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::Binary, false, &row);
    if (ZURFailed(r)) return r;
    // A missing buffer or length still returns success, with nothing copied. The length is only a
    // limit and is not updated: 64 offered for a 16-byte member copies 16.
    if (buffer && *buffer && length) {
        const std::uint32_t n = *length < row->binarySize ? *length : row->binarySize;
        std::memcpy(*buffer, row->binary(this), n);
    }
    return 0;
}

ZURResult ZURObject::GetProperty(std::uint32_t id, char* buffer256) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::String, false, &row);
    if (ZURFailed(r)) return r;
    const char* member = row->string(this);
    const std::size_t n = strnlen(member, ZURStringMemberSize);
    // No terminator within 256 bytes: keep the first 255 and add one. The caller's buffer must
    // therefore hold 256 bytes.
    if (n >= ZURStringMemberSize) {
        std::memcpy(buffer256, member, ZURStringMemberSize - 1);
        buffer256[ZURStringMemberSize - 1] = '\0';
    } else {
        std::memcpy(buffer256, member, n + 1);
    }
    return 0;
}

ZURResult ZURObject::GetProperty(std::uint32_t id, ZURString& value) {
    char buffer[ZURStringMemberSize] = {};
    const ZURResult r = GetProperty(id, buffer);
    // Success reflects the lookup alone; the result of AssignFromAnsi is not passed on. After a
    // failed lookup the value is left untouched.
    if (!ZURFailed(r)) value.AssignFromAnsi(buffer);
    return r;
}

ZURResult ZURObject::GetProperty(std::uint32_t id, std::uint32_t* value) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::Integer, false, &row);
    if (ZURFailed(r)) return r;
    if (value) *value = *row->integer(this);
    return 0;
}

ZURResult ZURObject::SetProperty(std::uint32_t id, const void* source, std::uint32_t length) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::Binary, true, &row);
    if (ZURFailed(r)) return r;
    // The copy never passes the member's size.
    const std::uint32_t n = length < row->binarySize ? length : row->binarySize;
    // A shorter source replaces only the front of the member and leaves its remaining bytes as
    // they were.
    if (source && n) std::memcpy(row->binary(this), source, n);
    return 0;
}

ZURResult ZURObject::SetProperty(std::uint32_t id, const char* text) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::String, true, &row);
    if (ZURFailed(r)) return r;
    char* member = row->string(this);
    // Null text counts as empty, which is why the copy below is skipped when n is 0.
    const std::size_t n = text ? strnlen(text, ZURStringMemberSize) : 0;
    if (n >= ZURStringMemberSize) {
        std::memcpy(member, text, ZURStringMemberSize - 1);
        member[ZURStringMemberSize - 1] = '\0';
    } else {
        if (n) std::memcpy(member, text, n);
        member[n] = '\0';
    }
    return 0;
}

ZURResult ZURObject::SetProperty(std::uint32_t id, const ZURString& value) {
    char buffer[ZURStringMemberSize] = {};
    std::uint32_t size = ZURStringMemberSize;
    value.CopyToAnsi(buffer, &size);
    // CopyToAnsi may fill all 256 bytes without a terminator, so the last one is forced to zero.
    buffer[ZURStringMemberSize - 1] = '\0';
    return SetProperty(id, static_cast<const char*>(buffer));
}

ZURResult ZURObject::SetProperty(std::uint32_t id, std::uint32_t value) {
    const ZURPropertyRow* row = nullptr;
    const ZURResult r = Lookup(id, Kind::Integer, true, &row);
    if (ZURFailed(r)) return r;
    *row->integer(this) = value;
    return 0;
}
