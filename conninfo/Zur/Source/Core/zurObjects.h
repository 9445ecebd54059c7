#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurQueue.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURObject;
class ZURString;

// One row of a property table. The member accessors stand for the positions of the member
// inside the object: exactly one of them is set. A binary member also gives its size, which
// bounds every copy into it.
struct ZURPropertyRow {
    std::uint32_t id;
    std::uint32_t access;  // bit 0 read not open, 1 read open, 2 write not open, 3 write open
    std::uint32_t* (*integer)(ZURObject*);
    char* (*string)(ZURObject*);
    std::uint8_t* (*binary)(ZURObject*);
    std::uint32_t binarySize;
};
using ZURPropertyTable = const ZURPropertyRow*;

inline constexpr std::uint32_t ZURObjectId = 0x90000000;
inline constexpr std::uint32_t ZURObjectType = 0x90000001;
inline constexpr std::uint32_t ZURObjectState = 0x90000002;
inline constexpr std::uint32_t ZURStateOpen = 0x10;
inline constexpr std::uint32_t ZURStateBroken = 0x10000000;
inline constexpr std::uint32_t ZURStringMemberSize = 256;

// Base of the library's data objects: a type, an id, a state and a handle, and properties read
// and written by id through the class's property tables.
class ZURObject : public ZURQueueItem {
public:
    explicit ZURObject(std::uint32_t type);
    ~ZURObject() override;

    virtual ZURResult GetProperty(std::uint32_t id, std::uint8_t** buffer, std::uint32_t* length);
    virtual ZURResult GetProperty(std::uint32_t id, ZURString& value);
    virtual ZURResult GetProperty(std::uint32_t id, char* buffer256);
    virtual ZURResult GetProperty(std::uint32_t id, std::uint32_t* value);
    virtual ZURResult SetProperty(std::uint32_t id, const void* source, std::uint32_t length);
    virtual ZURResult SetProperty(std::uint32_t id, const ZURString& value);
    virtual ZURResult SetProperty(std::uint32_t id, const char* text);
    virtual ZURResult SetProperty(std::uint32_t id, std::uint32_t value);
    virtual const ZURPropertyTable* GetSearchHierarchy();
    virtual ZURPropertyTable GetPropertyTable();
    virtual std::uint32_t GetState() { return mState; }
    virtual void SetState(std::uint32_t state, int keep);

    std::uint32_t GetId() const { return mId; }
    std::uint32_t GetType() const { return mType; }
    std::uint32_t GetHandle() const { return mHandle; }
    void SetHandle(std::uint32_t handle) { mHandle = handle; }

    static ZURPropertyTable ObjectTable();

protected:
    // The row of id with the right kind and access for a read or a write, or a failure.
    enum class Kind { Integer, String, Binary };
    ZURResult Lookup(std::uint32_t id, Kind kind, bool write, const ZURPropertyRow** row);

    // The id stands for the object's address where one travels: a process-wide token.
    std::uint32_t mId;
    std::uint32_t mState;
    std::uint32_t mType;
    std::uint32_t mHandle;

    friend struct ZURObjectMembers;
};
