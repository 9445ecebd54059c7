#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The registry: a tree of keys holding named, typed values, kept in SQLite databases. There is
// one database for the machine root and one for the user root:
//   MIV_REGISTRY_MACHINE_DIR  (default /var/lib/mivory/registry)      machine.db
//   MIV_REGISTRY_USER_DIR     (default $XDG_CONFIG_HOME/mivory/registry,
//                              else ~/.config/mivory/registry, ~ being $HOME or the
//                              home folder of the user's account, else
//                              $TMPDIR/mivory-<uid>/registry, or the
//                              user's own folder that stands in for
//                              mivory-<uid>: platform/files/user_folder.h) user.db
// The folder is read from the environment whenever a root key is opened, so a process that
// changes the variable reaches another store from then on.
//
// Only a store that nobody else can reach is used. The user store's folder and file belong to
// the user (folder 0700, file 0600: wider modes are narrowed), the machine store's to root or
// the user and are writable by their owner only. Neither is reached through a symbolic link,
// and every folder above them belongs to root or the user and cannot be changed by anyone else
// (a world-writable one, such as /tmp, only with its sticky bit). A store that fails this is not
// opened: NoAccess.
//
// Keys and values are rows: a name is data and never becomes a file name, so no name reaches
// outside its store. Key paths are separated by '\'; every other byte except NUL may be part of
// a name ("/" and ".." are ordinary names). Names compare without regard to ASCII case, as the
// system's callers expect. Subkeys and values enumerate in creation order, and rewriting a value
// keeps its place, so enumeration indices stay stable. Every change is one SQLite transaction:
// two processes may write the same store at once, and a process killed while writing leaves
// the store as it was before that change.
namespace pf::registry {

// Value types, numbered as the stored facts and the callers expect them.
inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeString = 1;
inline constexpr std::uint32_t kTypeExpandString = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;
inline constexpr std::uint32_t kTypeMultiString = 7;

// Limits of names and data.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxValueSize = 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 512;

enum class Root { LocalMachine, CurrentUser };

enum class Status {
    Ok,
    NotFound,     // no such key or value, or the key was deleted
    NoMoreItems,  // enumeration index past the end
    InvalidName,  // empty path component, NUL byte, name or path too long
    TooLarge,     // value data over kMaxValueSize
    HasSubkeys,   // DeleteSubkey of a key that still has subkeys
    ReadOnly,     // the store could only be opened for reading
    NoAccess,     // the store's folder or file may not be used: rights, owner, a link
    DiskFull,     // the disk (or the file size limit) has no room for the change
    Damaged,      // the file is not a sound store
    Busy,         // another process held the store locked for too long
    IoError,      // the system could not read or write the file
    Failed,       // any other database error
};

const char* StatusText(Status status);

// The folder of a root's database as the environment sets it now.
std::string StoreFolder(Root root);

class Store;

// A key handle. Copies share the open key; the key is closed when the last copy goes, so a
// handle can be kept, replaced and dropped without bookkeeping. A default handle is no key.
// Handles may be used from several threads: every store serialises its callers.
class Key {
public:
    Key() = default;

    // The root key of the machine or the user store (opening or creating the store). IsOpen is
    // false when the store cannot be opened.
    static Key RootKey(Root root);
    // The same, saying why a store cannot be opened (NoAccess, Damaged, DiskFull, IoError, ...);
    // why, when given, gets a line for the user: the file and what is wrong with it.
    static Status OpenRoot(Root root, Key* out, std::string* why = nullptr);

    bool IsOpen() const { return m_store != nullptr; }
    void Close();
    // True when both handles are open on the same key of the same store.
    bool SameKey(const Key& other) const;
    // True while the key is still in its store (it may have been deleted through another handle).
    bool Exists() const;

    // Opens this key's subkey path ("" or "\"-free names: this key again).
    Status Open(std::string_view path, Key* out) const;
    // Opens the subkey path, creating the missing keys along it.
    Status Create(std::string_view path, Key* out) const;

    // Reads a value: its type and its bytes (either may be null). "" is the key's default value.
    Status QueryValue(std::string_view name, std::uint32_t* type, std::string* data) const;
    Status SetValue(std::string_view name, std::uint32_t type, std::string_view data) const;
    Status DeleteValue(std::string_view name) const;

    // Enumeration by index in creation order.
    Status EnumSubkey(std::uint32_t index, std::string* name) const;
    Status EnumValue(std::uint32_t index, std::string* name, std::uint32_t* type,
                     std::string* data) const;
    std::uint32_t SubkeyCount() const;
    std::uint32_t ValueCount() const;

    // Deletes a direct subkey that has no subkeys of its own (with its values).
    Status DeleteSubkey(std::string_view name) const;
    // Deletes the subkey path and everything below it.
    Status DeleteTree(std::string_view path) const;

private:
    Key(std::shared_ptr<Store> store, std::int64_t id) : m_store(std::move(store)), m_id(id) {}

    std::shared_ptr<Store> m_store;
    std::int64_t m_id = 0;
};

// Checks the store's database file (SQLite's integrity check); true when it is sound. Used by
// tests and repair tools.
bool CheckStoreIntegrity(Root root, std::string* report = nullptr);

}  // namespace pf::registry
