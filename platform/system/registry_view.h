#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A read-only registry view: keys and values in the shape of Windows' own registry keys, under
// the two roots that the wizard's adapter scans read. The system-facts provider fills one from
// sysfs (platform/system/network_devices.h); tests fill their own fixture trees.
//
// As in the Windows registry, key and value names match without regard to case (ASCII), and
// subkeys and values are listed in the order they were made. A path is a list of key names
// separated by backslashes, taken from the root (a leading backslash changes nothing). Texts are
// code page 1252, as the program reads them.
namespace pf {

enum class RegistryRoot { LocalMachine, CurrentConfig };

// String, 32-bit integer, binary, or a kind the readers do not know (a multi-string, say).
enum class RegistryType { None, String, Integer, Binary, Other };

struct RegistryValue {
    RegistryType type = RegistryType::None;
    std::string bytes;          // the text of a string, the bytes of a binary or other value
    std::int32_t integer = 0;   // the value of an integer
};

class RegistryTree {
public:
    struct Key {
        std::string name;
        std::vector<std::unique_ptr<Key>> subkeys;
        std::vector<std::pair<std::string, RegistryValue>> values;

        const Key* Subkey(std::string_view name) const;
        const RegistryValue* Value(std::string_view name) const;
    };

    RegistryTree();

    // The key at path, made with the keys above it when missing; null when the path is not a
    // valid one (a name longer than 255 bytes or holding a control character).
    Key* AddKey(RegistryRoot root, std::string_view path);
    // Sets a value of the key at path (made when missing); false for an invalid path or a value
    // name longer than 255 bytes. A value of the same name is replaced in place.
    bool SetValue(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value);
    bool SetString(RegistryRoot root, std::string_view path, std::string_view name, std::string_view text);
    bool SetInteger(RegistryRoot root, std::string_view path, std::string_view name, std::int32_t value);
    bool SetBinary(RegistryRoot root, std::string_view path, std::string_view name, std::string_view bytes);

    // The key at path; the root itself for an empty path; null when there is none.
    const Key* Find(RegistryRoot root, std::string_view path) const;

private:
    Key m_roots[2];
};

// Reads a tree as the program's registry object does: one root key in force, at most one key
// open at a time. Reading never fails: a missing key or value, or a value of another kind than
// the one asked for, reads as missing.
class RegistryReader {
public:
    explicit RegistryReader(std::shared_ptr<const RegistryTree> tree);

    RegistryRoot RootKey() const { return m_root; }
    // Changing the root closes the open key.
    void SetRootKey(RegistryRoot root);

    // Opens the key at path under the root key, closing the one open before; false when the key
    // does not exist (no key is open then).
    bool OpenKeyReadOnly(std::string_view path);
    void CloseKey();
    bool KeyOpen() const { return m_key != nullptr; }

    // Of the open key (nothing when none is open):
    std::vector<std::string> GetKeyNames() const;
    bool HasSubKeys() const;
    bool ValueExists(std::string_view name) const;
    RegistryType GetDataType(std::string_view name) const;
    // The value's size in bytes (4 for an integer); 0 when it does not exist.
    std::size_t GetDataSize(std::string_view name) const;
    // A string value's text; empty when missing or not a string.
    std::string ReadString(std::string_view name) const;
    // An integer value; none when missing or not an integer.
    std::optional<std::int32_t> ReadInteger(std::string_view name) const;
    // Copies a binary value's bytes, at most size of them, and returns how many it copied; 0 when
    // the value is missing or not binary.
    std::size_t ReadBinaryData(std::string_view name, void* buffer, std::size_t size) const;

private:
    std::shared_ptr<const RegistryTree> m_tree;
    RegistryRoot m_root = RegistryRoot::LocalMachine;
    const RegistryTree::Key* m_key = nullptr;
};

}  // namespace pf
