#pragma once
#include <cstdint>

#include "oxaList.h"
#include "oxaMemoryBlock.h"
#include "oxaTypes.h"

// A list of key and object pairs, newest at index 0, looked up by key or by object. The objects
// are not owned. No lock: its owner serialises access.
class OXAKeyedList : public OXAList {
public:
    static constexpr std::uint16_t kNotFound = 0xFFFF;

    OXAKeyedList();
    ~OXAKeyedList() override;

    // Adds a pair at index 0; a pair without object or with key 0 is dropped.
    void Add(void* object, OxaInt key);
    // Removes the pair found by object when one is given, else by a non-zero key.
    void Remove(const void* object, OxaInt key);
    // The index of the oldest matching pair, or kNotFound.
    std::uint16_t FindByKey(OxaInt key);
    std::uint16_t FindByObject(const void* object);
    void* GetObjectAt(std::uint16_t index);

private:
    struct Pair {
        OxaInt key;
        void* object;
    };
    static bool IsValid(const Pair* pair) { return pair != nullptr && pair->key != 0 && pair->object != nullptr; }
    template <class Match>
    std::uint16_t Walk(Match match);
};

// A list that owns its items: copies of the memory blocks given to it, handed out again as copies.
class OXABlockList : public OXAList {
public:
    explicit OXABlockList(std::uint16_t capacity);
    ~OXABlockList() override;

    // Removes the block at the index and deletes it.
    OXAResult RemoveItemAt(std::uint16_t index) override;

    virtual OXAResult AppendCopy(const OXAMemoryBlock* block);
    virtual OXAResult PrependCopy(const OXAMemoryBlock* block);
    // Inserts a copy of the block (length and bytes); none when there is no block or no copy.
    virtual OXAResult InsertCopyAt(std::uint16_t index, const OXAMemoryBlock* block);
    virtual OXAResult DeleteAll();
    // Hands out a new copy of the block at the index (none when there is no block or no copy);
    // the caller owns and deletes it.
    virtual OXAResult GetCopyAt(std::uint16_t index, OXAMemoryBlock*& copy);
};
