#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurList.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURMemoryBlock;

inline constexpr std::uint32_t ZURCommand_AddBox = 0;
inline constexpr std::uint32_t ZURCommand_SetProperty = 2;
inline constexpr std::uint32_t ZURValueType_UInt32 = 0;
inline constexpr std::uint32_t ZURValueType_String = 1;
inline constexpr std::uint32_t ZURValueType_Binary = 2;
inline constexpr std::uint32_t ZURCommandHeaderSize = 16;

// One command of a conduit descriptor: a box to stack or a property value to set.
struct ZURConduitCommand {
    ~ZURConduitCommand();
    std::uint32_t kind = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::uint32_t number = 0;          // the value of type 0
    std::uint8_t* bytes = nullptr;     // the owned value of the other types
};

// A list of commands that owns them.
class ZURConduitCommandList : public ZURList {
public:
    ZURConduitCommandList() : ZURList(64) {}
    ~ZURConduitCommandList() override;
    ZURConduitCommand* At(std::uint32_t index);
};

// A conduit of the daemon described as a byte string of commands (the blob).
class ZURConduitDescriptor {
public:
    ZURConduitDescriptor(const void* bytes, std::uint32_t length);
    virtual ~ZURConduitDescriptor();
    ZURConduitDescriptor(const ZURConduitDescriptor&) = delete;

    virtual ZURResult AddBox(std::uint32_t boxType);
    virtual ZURConduitDescriptor& operator=(const ZURConduitDescriptor& other);
    virtual ZURResult GetBox(std::uint32_t boxType);
    virtual ZURResult GetProperty(std::uint32_t id, std::uint8_t*& buffer, std::uint32_t* length);
    virtual ZURResult GetProperty(std::uint32_t id, char* text, std::uint32_t size = 256);
    virtual ZURResult GetProperty(std::uint32_t id, std::uint32_t* value);
    virtual ZURResult Merge(ZURConduitDescriptor* other);
    virtual ZURResult SetProperty(std::uint32_t id, const void* bytes, std::uint32_t length);
    virtual ZURResult SetProperty(std::uint32_t id, const char* text);
    virtual ZURResult SetProperty(std::uint32_t id, std::uint32_t value);

    ZURResult BuildCommandList(ZURConduitCommandList* list);
    ZURResult BuildCommandHeap(ZURConduitCommandList* list);
    ZURResult FindCommand(std::uint32_t id, ZURConduitCommand*& out, std::uint32_t type);
    static ZURResult UnHeapConduitDescriptor(const std::uint8_t* bytes, std::uint32_t length,
                                             ZURConduitCommandList* list);

    const std::uint8_t* GetBlob() const;
    std::uint32_t GetBlobLength() const;
    // Drops the blob (a descriptor without one answers 0x81008413).
    void DropBlob();

private:
    ZURResult AppendCommand(std::uint32_t id, std::uint32_t type, const void* value, std::uint32_t n);
    ZURMemoryBlock* mBlob;
};
