#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "oxaNames.h"  // OxaFailed, for every object
#include "oxaQueue.h"
#include "oxaTypes.h"

class OXAObject;

// String property values live in character arrays of this size; at most 255 characters arrive.
inline constexpr std::uint32_t OXAPropertyStringSize = 256;
using OXAPropertyString = char[OXAPropertyStringSize];

// Access flags of a property row.
inline constexpr std::uint32_t OXAAccess_ReadClosed = 0x1;   // readable while not Open
inline constexpr std::uint32_t OXAAccess_ReadOpen = 0x2;     // readable while Open
inline constexpr std::uint32_t OXAAccess_WriteClosed = 0x4;  // writable while not Open
inline constexpr std::uint32_t OXAAccess_WriteOpen = 0x8;    // writable while Open
inline constexpr std::uint32_t OXAAccess_ReadOnly = OXAAccess_ReadClosed | OXAAccess_ReadOpen;
inline constexpr std::uint32_t OXAAccess_Always = 0xF;

// How a row reaches the member that holds a value. Each accessor is generated from a member
// pointer (OxaIntegerMember<&Class::member>() and friends), so a row works for any class layout.
struct OXAIntegerAccess {
    OxaInt (*get)(const OXAObject& object) = nullptr;  // none: the property has no integer value
    void (*set)(OXAObject& object, OxaInt value) = nullptr;
};
struct OXAStringAccess {
    char* (*at)(OXAObject& object) = nullptr;  // the member's 256 bytes; none: no string value
};
struct OXAComplexAccess {
    void* (*at)(OXAObject& object) = nullptr;  // the record; none: no complex value
    std::uint32_t size = 0;                    // the record's size in bytes
};

// One row of a class's property table; a table ends with a row whose id is 0.
struct OXAPropertyRow {
    std::uint32_t id = 0;
    std::uint32_t access = 0;
    OXAIntegerAccess integer{};
    OXAStringAccess string{};
    OXAComplexAccess complex{};
};

// A search hierarchy: the property tables of a class, its own first, ended by none.
using OXAPropertyHierarchy = const OXAPropertyRow* const*;

namespace oxa_detail {
template <class>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
    using Class = C;
    using Type = T;
};
template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<std::atomic<T>> : std::true_type {
    using Value = T;
};

template <class T>
OxaInt ToInt(const T& value) {
    if constexpr (IsAtomic<T>::value) {
        return ToInt(value.load());
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? 1u : 0u;
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<OxaInt>(value);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<OxaInt>(static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(value));
    } else {
        static_assert(std::is_integral_v<T>, "an integer property needs an integral, enum or pointer member");
        return static_cast<OxaInt>(static_cast<std::make_unsigned_t<T>>(value));
    }
}
template <class T>
void FromInt(T& member, OxaInt value) {
    if constexpr (IsAtomic<T>::value) {
        typename IsAtomic<T>::Value plain{};
        FromInt(plain, value);
        member.store(plain);
    } else if constexpr (std::is_pointer_v<T>) {
        member = reinterpret_cast<T>(value);
    } else {
        member = static_cast<T>(value);
    }
}
}  // namespace oxa_detail

template <auto Member>
constexpr OXAIntegerAccess OxaIntegerMember() {
    using Traits = oxa_detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    return {+[](const OXAObject& o) -> OxaInt { return oxa_detail::ToInt(static_cast<const C&>(o).*Member); },
            +[](OXAObject& o, OxaInt v) { oxa_detail::FromInt(static_cast<C&>(o).*Member, v); }};
}

template <auto Member>
constexpr OXAStringAccess OxaStringMember() {
    using Traits = oxa_detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    static_assert(std::is_same_v<typename Traits::Type, char[OXAPropertyStringSize]>,
                  "a string property needs a member of 256 characters");
    return {+[](OXAObject& o) -> char* { return static_cast<C&>(o).*Member; }};
}

template <auto Member>
constexpr OXAComplexAccess OxaComplexMember() {
    using Traits = oxa_detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    static_assert(std::is_trivially_copyable_v<typename Traits::Type>, "a complex record must be plain data");
    return {+[](OXAObject& o) -> void* { return &(static_cast<C&>(o).*Member); },
            static_cast<std::uint32_t>(sizeof(typename Traits::Type))};
}

// Rows of the common shapes.
template <auto Member>
constexpr OXAPropertyRow OxaIntegerProperty(std::uint32_t id, std::uint32_t access) {
    return {id, access, OxaIntegerMember<Member>(), {}, {}};
}
template <auto Member>
constexpr OXAPropertyRow OxaStringProperty(std::uint32_t id, std::uint32_t access) {
    return {id, access, {}, OxaStringMember<Member>(), {}};
}
inline constexpr OXAPropertyRow OxaEndOfProperties{};

// Builds a class's search hierarchy once: its own table in front of its base class's hierarchy.
// Keep one in a function-local static (a thread-safe one-time initialisation).
class OXAPropertyTableList {
public:
    OXAPropertyTableList(const OXAPropertyRow* own, OXAPropertyHierarchy base);
    OXAPropertyHierarchy Tables() const { return m_tables.data(); }

private:
    std::vector<const OXAPropertyRow*> m_tables;
};

// Copies a property string: at most `size` bytes (never more than 256), stopping after the
// terminating zero and filling the rest of the `size` bytes with zeros. When the source holds
// `size` characters or more, the last byte is zero, so at most size - 1 characters arrive. At
// most `sourceSize` bytes of the source are read.
void OxaCopyPropertyString(char* destination, std::uint32_t size, const char* source,
                           std::uint32_t sourceSize = OXAPropertyStringSize);

// The base of every engine object with an identity, a state and properties. Properties are
// looked up in per-class tables from the most derived class to the base.
//
// Classes that override one GetProperty or SetProperty overload bring the others back with
// `using Base::GetProperty; using Base::SetProperty;`.
class OXAObject : public OXAQueueItem {
public:
    // The object's own address becomes its id.
    explicit OXAObject(std::uint32_t type);
    OXAObject(std::uint32_t type, OxaInt id);
    ~OXAObject() override;
    OXAObject(const OXAObject&) = delete;
    OXAObject& operator=(const OXAObject&) = delete;

    // Complex read: copies the string value into the buffer *buffer of `size` bytes (at most 256).
    virtual OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size);
    virtual OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]);
    virtual OXAResult GetProperty(std::uint32_t id, OxaInt* value);
    // Complex write: stores at most `size` bytes of the value (at most 256) as the string value.
    virtual OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size);
    virtual OXAResult SetProperty(std::uint32_t id, const char* value);
    virtual OXAResult SetProperty(std::uint32_t id, OxaInt value);

    // Integer reads and writes of narrower words.
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, OxaInt> && !std::is_same_v<T, bool>)
    OXAResult GetProperty(std::uint32_t id, T* value) {
        OxaInt wide = 0;
        const OXAResult result = GetProperty(id, &wide);
        if (result == OXAResult_NoError && value) *value = static_cast<T>(wide);
        return result;
    }
    template <class T>
        requires((std::is_integral_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, OxaInt>)
    OXAResult SetProperty(std::uint32_t id, T value) {
        return SetProperty(id, static_cast<OxaInt>(value));
    }

    virtual OXAPropertyHierarchy GetPropertySearchHierarchy() const;
    virtual const OXAPropertyRow* GetPropertyTable() const;
    virtual std::uint32_t GetState() const;
    virtual void SetState(std::uint32_t state, bool keepBroken);

    OxaInt GetId() const { return mId.load(std::memory_order_relaxed); }
    std::uint32_t GetType() const { return mType.load(std::memory_order_relaxed); }

    std::uint32_t GetDiagOptions() const { return mDiagOptions.load(std::memory_order_relaxed); }
    void SetDiagOptions(std::uint32_t options) { mDiagOptions.store(options, std::memory_order_relaxed); }
    std::uint32_t TestDiagOptions(std::uint32_t mask) const { return GetDiagOptions() & mask; }

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

protected:
    // Sets the state as SetState does and returns the word it replaced.
    std::uint32_t ExchangeState(std::uint32_t state, bool keepBroken);
    // Replaces the state only when it still is `expected` (which receives the current word).
    bool CompareExchangeState(std::uint32_t& expected, std::uint32_t desired);

private:
    enum class Kind { Integer, String };
    const OXAPropertyRow* FindRow(std::uint32_t id, bool forRead, OXAResult* result) const;
    OXAResult CheckRow(const OXAPropertyRow& row, Kind kind, bool forRead) const;

    static const OXAPropertyRow kPropertyTable[];

    // Pointer-sized: by default the object's own address. Atomic, like every word here that
    // other threads may read through the property table while its owner writes it.
    std::atomic<OxaInt> mId;
    std::atomic<std::uint32_t> mState;
    std::atomic<std::uint32_t> mType;
    OXAObject* mSelf;
    std::atomic<std::uint32_t> mDiagOptions;
};

// True for properties whose name in the vocabulary holds "Password" or "Secret": a dump shows
// them only as asterisks.
bool OxaIsSecretProperty(std::uint32_t id);

// Writes every property of the object's search hierarchy to the log with the given kind, one
// line each; secret properties are masked. Boxes that list their properties use it.
void OxaDumpProperties(OXAObject& object, std::uint32_t kind, const char* className);
