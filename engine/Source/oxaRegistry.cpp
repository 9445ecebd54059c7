/*
 * Reads, writes and searches registry values relative to a current key, which writes, key creation
 * and matches move. A search fills a SearchRecord and hands it to Run, which walks the tree
 * through SearchKey, TestValues and TestValue and, on a match, stores the position and makes the
 * key found the current one. FindNextValue and FindNextValueMatch resume from that stored
 * position, so their first-calls have to come before them. The two kinds of search keep separate
 * records but share the current key, so either one moves it for the other.
 */
#include "oxaRegistry.h"

#include <cstring>

#include "oxaPlatform.h"

namespace {

// One byte less than the buffer, so that the zero fill leaves at least one terminating zero even
// after 255 bytes.
constexpr std::size_t kMaxBytes = OXARegistry::kBufferSize - 1;

char* NewBuffer(const std::string& bytes) {
    char* buffer = new char[OXARegistry::kBufferSize]();
    std::memcpy(buffer, bytes.data(), bytes.size() < kMaxBytes ? bytes.size() : kMaxBytes);
    return buffer;
}

// A value's bytes read as text: up to its first zero byte.
std::string AsText(const std::string& data) { return std::string(data.c_str()); }

}  // namespace

// What one search is looking for, and what it found.
struct OXARegistry::Search {
    const std::string* valueName = nullptr;  // none: any value
    const std::string* wanted = nullptr;     // none: any text
    pf::registry::Key matchKey;
    Position matchPosition;
    std::uint32_t matchType = 0;
    std::string matchName;
    std::string matchText;
};

// Forgets the position as well as the criteria, so a new search cannot resume from an old match.
void OXARegistry::SearchRecord::Clear() {
    hasSubkey = false;
    subkey.clear();
    valueName.clear();
    valueData.clear();
    type = 0;
    root.Close();
    hasLastMatch = false;
    lastMatch = Position{};
    lastName.clear();
}

OXARegistry::OXARegistry(const pf::registry::Key& root) : m_currentKey(root) {}

OXARegistry::OXARegistry(pf::registry::Root root) : m_currentKey(pf::registry::Key::RootKey(root)) {}

// The current key and the search roots are reference-counted handles: dropping them closes
// the keys that nothing else holds.
OXARegistry::~OXARegistry() = default;

bool OXARegistry::OpenBelowCurrent(const char* subkey, pf::registry::Key* out) const {
    return m_currentKey.Open(subkey ? subkey : "", out) == pf::registry::Status::Ok;
}

// Leaves the current key where it is, unlike WriteValue. The outputs are written only on success,
// and *data then belongs to the caller.
OXAResult OXARegistry::ReadValue(const char* subkey, const char* valueName, std::uint32_t* type, char** data) {
    pf::registry::Key key;
    if (!OpenBelowCurrent(subkey, &key)) return OXAResult_Error;
    std::uint32_t found = 0;
    std::string bytes;
    if (key.QueryValue(valueName ? valueName : "", &found, &bytes) != pf::registry::Status::Ok ||
        bytes.size() > kMaxBytes)
        return OXAResult_Error;
    if (type) *type = found;
    if (data) *data = NewBuffer(bytes);
    return OXAResult_NoError;
}

OXAResult OXARegistry::WriteValue(const char* subkey, std::uint32_t type, const char* valueName, const void* data) {
    pf::registry::Key key;
    if (!OpenBelowCurrent(subkey, &key)) return OXAResult_Error;
    m_currentKey = key;
    if (!data) return OXAResult_Error;
    std::string bytes;
    if (type == pf::registry::kTypeString || type == pf::registry::kTypeExpandString) {
        const char* text = static_cast<const char*>(data);
        // The zero byte is stored as well, so "abc" is written as 4 bytes; AsText drops it again
        // when a search compares.
        bytes.assign(text, std::strlen(text) + 1);
    } else {
        bytes.assign(static_cast<const char*>(data), 4);
    }
    return key.SetValue(valueName ? valueName : "", type, bytes) == pf::registry::Status::Ok ? OXAResult_NoError
                                                                                             : OXAResult_Error;
}

OXAResult OXARegistry::CreateKey(const char* subkey) {
    pf::registry::Key key;
    if (m_currentKey.Create(subkey ? subkey : "", &key) != pf::registry::Status::Ok) return OXAResult_Error;
    m_currentKey = key;
    return OXAResult_NoError;
}

bool OXARegistry::KeyExists(const char* subkey) {
    pf::registry::Key key;
    return OpenBelowCurrent(subkey, &key);
}

bool OXARegistry::TestValue(const std::string& name, std::uint32_t type, const std::string& data, Search& search) {
    // A value that does not fit the 255-byte buffer cannot be read, so it is no match.
    if (data.size() > kMaxBytes) return false;
    // Stored text may carry its terminating zero; cutting there lets the 4 bytes of "abc" plus
    // zero equal the wanted "abc".
    const std::string text = AsText(data);
    if (search.wanted && OxaCompareStrings(text.c_str(), search.wanted->c_str()) != 0) return false;
    search.matchName = name;
    search.matchType = type;
    search.matchText = text;
    return true;
}

// After a FindFirstValue for any name, the resumed search carries the name it found. The last
// value's index plus 1 is above 0, so the key already matched yields nothing more and the walk
// goes on to its subkeys.
bool OXARegistry::TestValues(const pf::registry::Key& key, std::uint32_t firstValue, Search& search,
                             std::uint32_t* matchedValue) {
    if (search.valueName) {
        // A key has one value of a name: it counts as value 0 of the key.
        if (firstValue > 0) return false;
        std::uint32_t type = 0;
        std::string data;
        if (key.QueryValue(*search.valueName, &type, &data) != pf::registry::Status::Ok) return false;
        if (!TestValue(*search.valueName, type, data, search)) return false;
        *matchedValue = 0;
        return true;
    }
    for (std::uint32_t index = firstValue;; ++index) {
        std::string name;
        std::uint32_t type = 0;
        std::string data;
        const pf::registry::Status status = key.EnumValue(index, &name, &type, &data);
        if (status == pf::registry::Status::NoMoreItems || status == pf::registry::Status::NotFound) return false;
        // A name over 255 bytes would be cut when handed back, so such a value is passed over.
        if (status != pf::registry::Status::Ok || name.size() > kMaxBytes) continue;
        if (TestValue(name, type, data, search)) {
            *matchedValue = index;
            return true;
        }
    }
}

bool OXARegistry::SearchKey(const pf::registry::Key& key, std::vector<std::uint32_t>& path, const Position* resume,
                            Search& search) {
    // Resuming walks down the last match's path: keys on the way up to it were passed, their
    // values were tested before; in the last match's own key only later values are left.
    bool testValues = true;
    std::uint32_t firstValue = 0;
    std::uint32_t firstSubkey = 0;
    const Position* subkeyResume = nullptr;
    if (resume) {
        // The length of path is the depth. For a last match with path {2, 0} and value 3, the
        // start key (depth 0) skips its values and goes to subkey 2, that key goes to its subkey
        // 0, and the key there (depth 2) tests from value 4 on and then visits its subkeys from
        // the first.
        if (resume->path.size() == path.size()) {
            firstValue = resume->value + 1;
        } else {
            testValues = false;
            firstSubkey = resume->path[path.size()];
            subkeyResume = resume;
        }
    }
    std::uint32_t matchedValue = 0;
    if (testValues && TestValues(key, firstValue, search, &matchedValue)) {
        search.matchKey = key;
        search.matchPosition.path = path;
        search.matchPosition.value = matchedValue;
        return true;
    }
    for (std::uint32_t index = firstSubkey;; ++index) {
        std::string name;
        const pf::registry::Status status = key.EnumSubkey(index, &name);
        if (status != pf::registry::Status::Ok) return false;
        pf::registry::Key subkey;
        // A subkey that cannot be opened is passed over, with all below it, instead of ending the
        // search.
        if (key.Open(name, &subkey) != pf::registry::Status::Ok) continue;
        path.push_back(index);
        // Only the subkey on the old path is resumed; its later siblings have not been visited yet
        // and start at value 0.
        const bool found = SearchKey(subkey, path, index == firstSubkey ? subkeyResume : nullptr, search);
        path.pop_back();
        if (found) return true;
    }
}

OXAResult OXARegistry::Run(SearchRecord& record, bool resume, std::uint32_t* type, char** nameOut, char** dataOut) {
    pf::registry::Key start;
    // Starts from the root saved by the first call, not from m_currentKey, which an earlier match
    // has moved.
    if (record.root.Open(record.hasSubkey ? record.subkey : "", &start) != pf::registry::Status::Ok)
        return OXAResult_Error;
    Search search;
    search.valueName = record.valueName.empty() ? nullptr : &record.valueName;
    search.wanted = record.valueData.empty() ? nullptr : &record.valueData;
    std::vector<std::uint32_t> path;
    const Position* from = resume && record.hasLastMatch ? &record.lastMatch : nullptr;
    // A failed search leaves the stored position and the current key alone, so a further call
    // resumes after the same last match.
    if (!SearchKey(start, path, from, search)) return OXAResult_Error;

    record.hasLastMatch = true;
    record.lastMatch = search.matchPosition;
    record.type = search.matchType;
    record.lastName = search.matchName;
    m_currentKey = search.matchKey;
    if (type) *type = search.matchType;
    if (nameOut) *nameOut = NewBuffer(search.matchName);
    if (dataOut && !search.wanted && !search.matchText.empty()) *dataOut = NewBuffer(search.matchText);
    return OXAResult_NoError;
}

OXAResult OXARegistry::FindFirstValue(const char* subkey, char** valueName, std::uint32_t* type, char** data) {
    SearchRecord& record = m_valueSearch;
    record.Clear();
    record.hasSubkey = subkey != nullptr;
    record.subkey = subkey ? subkey : "";
    record.root = m_currentKey;
    // *valueName serves both ways: text in it is the name to look for, while null asks for the
    // found name back, in a buffer the caller frees.
    const bool anyName = !valueName || !*valueName;
    if (!anyName) record.valueName = *valueName;
    if (data && *data) record.valueData = *data;
    const OXAResult result = Run(record, false, type, anyName ? valueName : nullptr, data);
    // The search goes on with the name it looked for or found, and takes the wanted text of
    // each FindNextValue call.
    if (result == OXAResult_NoError && anyName) record.valueName = record.lastName;
    record.valueData.clear();
    return result;
}

OXAResult OXARegistry::FindNextValue(std::uint32_t* type, char** data) {
    SearchRecord& record = m_valueSearch;
    if (!record.root.IsOpen()) return OXAResult_Error;
    // *data is read as the wanted text before it is written. A caller that got a buffer there from
    // an earlier call sets it to null first to accept any text.
    record.valueData = data && *data ? *data : "";
    const OXAResult result = Run(record, true, type, nullptr, data);
    record.valueData.clear();
    return result;
}

OXAResult OXARegistry::FindFirstValueMatch(const char* subkey, const char* valueName, std::uint32_t* type,
                                           const char* wanted) {
    SearchRecord& record = m_matchSearch;
    record.Clear();
    record.hasSubkey = subkey != nullptr;
    record.subkey = subkey ? subkey : "";
    record.root = m_currentKey;
    record.valueName = valueName ? valueName : "";
    record.valueData = wanted ? wanted : "";
    return Run(record, false, type, nullptr, nullptr);
}

// Name and wanted text stay in m_matchSearch, so this call needs no arguments; FindNextValue by
// contrast takes its wanted text anew with each call.
OXAResult OXARegistry::FindNextValueMatch() {
    SearchRecord& record = m_matchSearch;
    if (!record.root.IsOpen()) return OXAResult_Error;
    return Run(record, true, nullptr, nullptr, nullptr);
}
