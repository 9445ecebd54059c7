#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "oxaTypes.h"
#include "platform/registry/registry_store.h"

// Registry access for the dial-up and telephony boxes: single values, and a depth-first search
// of a key tree for the key that holds a value of a given name or text. A search leaves the key
// it found as the current key, so that later reads and writes without a subkey work on it.
//
// Results are OXAResult_NoError or OXAResult_Error; nothing is logged. Buffers handed back are
// 256-byte arrays made with new[], at most 255 bytes used and zero-filled after; the caller
// frees them with delete[] (or FreeBuffer).
//
// One object belongs to one caller on one thread.
class OXARegistry {
public:
    explicit OXARegistry(const pf::registry::Key& root);
    explicit OXARegistry(pf::registry::Root root);
    ~OXARegistry();
    OXARegistry(const OXARegistry&) = delete;
    OXARegistry& operator=(const OXARegistry&) = delete;

    static constexpr std::size_t kBufferSize = 256;
    static void FreeBuffer(char* buffer) { delete[] buffer; }

    // Reads current key\subkey (none: the current key) value; a value over 255 bytes fails.
    OXAResult ReadValue(const char* subkey, const char* valueName, std::uint32_t* type, char** data);
    // Sets the value in current key\subkey, which becomes the current key when it opens. Text
    // types write the text and its terminating zero; every other type 4 bytes from data.
    OXAResult WriteValue(const char* subkey, std::uint32_t type, const char* valueName, const void* data);
    // Creates or opens current key\subkey; it becomes the current key.
    OXAResult CreateKey(const char* subkey);
    bool KeyExists(const char* subkey);

    // Searches current key\subkey and the keys below it, depth first in creation order.
    // valueName: *valueName names the value, or is none for any value (the found name is then
    // handed back there). data: *data is the text wanted, or none for any text (a found text
    // that is not empty is then handed back there). type receives the found value's type.
    OXAResult FindFirstValue(const char* subkey, char** valueName, std::uint32_t* type, char** data);
    // Goes on with that search after its last match (data as above).
    OXAResult FindNextValue(std::uint32_t* type, char** data);
    // Searches for a value of that name (none: any name) whose text is the wanted text.
    OXAResult FindFirstValueMatch(const char* subkey, const char* valueName, std::uint32_t* type,
                                  const char* wanted);
    // Goes on with the match search after its last match.
    OXAResult FindNextValueMatch();

    const pf::registry::Key& GetCurrentKey() const { return m_currentKey; }

    // Where a search matched: the subkey index at each depth below the search's start, then
    // the index of the value in that key (0 for a search by value name).
    struct Position {
        std::vector<std::uint32_t> path;
        std::uint32_t value = 0;
    };

    // The state of one kind of search.
    class SearchRecord {
    public:
        virtual ~SearchRecord() = default;
        void Clear();

        bool hasSubkey = false;
        std::string subkey;     // below the root, where the search starts
        std::string valueName;  // empty: any value
        std::string valueData;  // empty: any text
        std::uint32_t type = 0;
        pf::registry::Key root;  // the key that was current when the search began
        bool hasLastMatch = false;
        Position lastMatch;
        std::string lastName;  // the name of the value that matched last
    };

private:
    struct Search;
    OXAResult Run(SearchRecord& record, bool resume, std::uint32_t* type, char** nameOut, char** dataOut);
    bool SearchKey(const pf::registry::Key& key, std::vector<std::uint32_t>& path, const Position* resume,
                   Search& search);
    bool TestValues(const pf::registry::Key& key, std::uint32_t firstValue, Search& search,
                    std::uint32_t* matchedValue);
    bool TestValue(const std::string& name, std::uint32_t type, const std::string& data, Search& search);
    // current key\subkey, or false.
    bool OpenBelowCurrent(const char* subkey, pf::registry::Key* out) const;

    pf::registry::Key m_currentKey;
    SearchRecord m_valueSearch;
    SearchRecord m_matchSearch;
};
