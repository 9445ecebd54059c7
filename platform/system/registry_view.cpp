/*
 * Keeps a tree of keys and typed values in memory and lets a reader look into it through one open
 * key. Writers and lookups split paths with the same helper, so they accept and refuse the same
 * ones. The typed setters fill a value and pass it to SetValue, which makes the key when needed;
 * Find only looks. A reader shares ownership of its tree and keeps a plain pointer to the open key
 * inside it. Nothing here locks, so a tree must not change while another thread reads it.
 */
#include "platform/system/registry_view.h"

#include <cstring>

namespace pf {
namespace {

constexpr std::size_t kMaxName = 255;

// Only the ASCII letters are folded, whatever the locale; bytes from 0x80 up must be equal, so an
// accented letter in its two cases makes two names.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool ValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// The names of a path, in order; false when one is not valid.
bool SplitPath(std::string_view path, std::vector<std::string_view>* names) {
    // The views point into the caller's path and hold only while that text lives. Empty pieces are
    // skipped, so doubled or trailing backslashes add no name. After a false return the list may
    // still hold the names before the bad one.
    names->clear();
    while (!path.empty()) {
        const std::size_t cut = path.find('\\');
        const std::string_view name = path.substr(0, cut);
        if (!name.empty()) {
            if (!ValidName(name)) return false;
            names->push_back(name);
        }
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return true;
}

}  // namespace

const RegistryTree::Key* RegistryTree::Key::Subkey(std::string_view wanted) const {
    for (const auto& key : subkeys)
        if (SameName(key->name, wanted)) return key.get();
    return nullptr;
}

const RegistryValue* RegistryTree::Key::Value(std::string_view wanted) const {
    for (const auto& [name, value] : values)
        if (SameName(name, wanted)) return &value;
    return nullptr;
}

RegistryTree::RegistryTree() = default;

RegistryTree::Key* RegistryTree::AddKey(RegistryRoot root, std::string_view path) {
    std::vector<std::string_view> names;
    // The whole path is checked before the first key is made, so a bad name at its end leaves no
    // half-built branch.
    if (!SplitPath(path, &names)) return nullptr;
    Key* key = &m_roots[static_cast<int>(root)];
    for (const std::string_view name : names) {
        Key* next = const_cast<Key*>(key->Subkey(name));
        if (!next) {
            // Each key has its own heap block, so pointers to keys stay good when this vector
            // grows. Keys stored directly in the vector would move under an open reader.
            key->subkeys.push_back(std::make_unique<Key>());
            next = key->subkeys.back().get();
            next->name.assign(name);
        }
        key = next;
    }
    return key;
}

bool RegistryTree::SetValue(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value) {
    // The unnamed (default) value has the empty name; other names follow the key name rules.
    if (!name.empty() && !ValidName(name)) return false;
    // The value name was checked first, so a refused one makes no keys.
    Key* key = AddKey(root, path);
    if (!key) return false;
    for (auto& [existing, old] : key->values) {
        if (SameName(existing, name)) {
            // The entry keeps its place in the list and the spelling of its first name; only the
            // type and data change.
            old = std::move(value);
            return true;
        }
    }
    key->values.emplace_back(std::string(name), std::move(value));
    return true;
}

bool RegistryTree::SetString(RegistryRoot root, std::string_view path, std::string_view name, std::string_view text) {
    RegistryValue value;
    value.type = RegistryType::String;
    value.bytes.assign(text);
    return SetValue(root, path, name, std::move(value));
}

bool RegistryTree::SetInteger(RegistryRoot root, std::string_view path, std::string_view name, std::int32_t number) {
    RegistryValue value;
    value.type = RegistryType::Integer;
    value.integer = number;
    return SetValue(root, path, name, std::move(value));
}

bool RegistryTree::SetBinary(RegistryRoot root, std::string_view path, std::string_view name, std::string_view bytes) {
    RegistryValue value;
    value.type = RegistryType::Binary;
    value.bytes.assign(bytes);
    return SetValue(root, path, name, std::move(value));
}

const RegistryTree::Key* RegistryTree::Find(RegistryRoot root, std::string_view path) const {
    std::vector<std::string_view> names;
    if (!SplitPath(path, &names)) return nullptr;
    // The enumerators count from 0 and index the array directly, so a further root also needs a
    // larger m_roots.
    const Key* key = &m_roots[static_cast<int>(root)];
    for (const std::string_view name : names) {
        key = key->Subkey(name);
        if (!key) return nullptr;
    }
    return key;
}

RegistryReader::RegistryReader(std::shared_ptr<const RegistryTree> tree) : m_tree(std::move(tree)) {}

void RegistryReader::SetRootKey(RegistryRoot root) {
    CloseKey();
    m_root = root;
}

bool RegistryReader::OpenKeyReadOnly(std::string_view path) {
    // The search starts at the root key, not at the key open now; with a null tree every open
    // fails.
    m_key = m_tree ? m_tree->Find(m_root, path) : nullptr;
    return m_key != nullptr;
}

void RegistryReader::CloseKey() { m_key = nullptr; }

std::vector<std::string> RegistryReader::GetKeyNames() const {
    std::vector<std::string> names;
    if (!m_key) return names;
    names.reserve(m_key->subkeys.size());
    for (const auto& key : m_key->subkeys) names.push_back(key->name);
    return names;
}

bool RegistryReader::HasSubKeys() const { return m_key && !m_key->subkeys.empty(); }

bool RegistryReader::ValueExists(std::string_view name) const { return m_key && m_key->Value(name); }

RegistryType RegistryReader::GetDataType(std::string_view name) const {
    const RegistryValue* value = m_key ? m_key->Value(name) : nullptr;
    return value ? value->type : RegistryType::None;
}

// An empty binary value gives 0 too; ValueExists tells it from a missing one. The text "abc" gives
// 4.
std::size_t RegistryReader::GetDataSize(std::string_view name) const {
    const RegistryValue* value = m_key ? m_key->Value(name) : nullptr;
    if (!value) return 0;
    if (value->type == RegistryType::Integer) return sizeof(std::int32_t);
    // A string's size counts its terminating zero, as Windows reports it.
    if (value->type == RegistryType::String) return value->bytes.size() + 1;
    return value->bytes.size();
}

std::string RegistryReader::ReadString(std::string_view name) const {
    const RegistryValue* value = m_key ? m_key->Value(name) : nullptr;
    if (!value || value->type != RegistryType::String) return {};
    // A stored text ends at its first zero byte, as a C string would.
    const std::size_t end = value->bytes.find('\0');
    // Without a zero byte end is npos and substr takes the whole text. GetDataSize still counts
    // what lies behind such a zero.
    return value->bytes.substr(0, end);
}

std::optional<std::int32_t> RegistryReader::ReadInteger(std::string_view name) const {
    const RegistryValue* value = m_key ? m_key->Value(name) : nullptr;
    if (!value || value->type != RegistryType::Integer) return std::nullopt;
    return value->integer;
}

std::size_t RegistryReader::ReadBinaryData(std::string_view name, void* buffer, std::size_t size) const {
    const RegistryValue* value = m_key ? m_key->Value(name) : nullptr;
    if (!value || value->type != RegistryType::Binary || !buffer) return 0;
    // A short buffer gets the first bytes only: with 10 stored and size 4, 4 are copied.
    const std::size_t count = value->bytes.size() < size ? value->bytes.size() : size;
    if (count) std::memcpy(buffer, value->bytes.data(), count);
    return count;
}

}  // namespace pf
