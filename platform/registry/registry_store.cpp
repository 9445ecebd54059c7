#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace pf::registry {

namespace {

constexpr std::int64_t kRootId = 1;
constexpr int kBusyTimeoutMs = 15000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, id);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key, id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES (1, NULL, x'', x'');";

std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool ValidName(std::string_view name, std::size_t maxLength) {
    return name.size() <= maxLength && name.find('\0') == std::string_view::npos;
}

// Splits a key path into its names; an empty path has none.
Status SplitPath(std::string_view path, std::vector<std::string_view>* names) {
    names->clear();
    if (path.empty()) return Status::Ok;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (name.empty() || !ValidName(name, kMaxKeyNameLength)) return Status::InvalidName;
        names->push_back(name);
        if (names->size() > kMaxDepth) return Status::InvalidName;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return Status::Ok;
}

bool MakeFolders(const std::string& folder, mode_t mode) {
    if (folder.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A prepared statement for one call.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void BindBlob(int index, std::string_view bytes) {
        // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
        sqlite3_bind_blob(m_stmt, index, bytes.empty() ? "" : bytes.data(),
                          static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Blob(int column) const {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                    : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

Status FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return Status::Ok;
        case SQLITE_READONLY:
            return Status::ReadOnly;
        case SQLITE_CONSTRAINT:
            // A foreign key: the key was deleted meanwhile.
            return Status::NotFound;
        case SQLITE_TOOBIG:
            return Status::TooLarge;
        default:
            return Status::Failed;
    }
}

}  // namespace

// One open database. Every operation holds the store's mutex, so handles may be shared between
// threads; other processes are kept out by SQLite's file locks.
class Store {
public:
    ~Store() {
        if (m_db) sqlite3_close_v2(m_db);
    }

    static std::shared_ptr<Store> Get(Root root);

    std::mutex mutex;
    sqlite3* db() const { return m_db; }
    bool readOnly() const { return m_readOnly; }

    // Runs a write transaction; the body returns Status::Ok to commit.
    template <class Body>
    Status Write(Body body) {
        if (m_readOnly) return Status::ReadOnly;
        int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc);
        const Status status = body();
        if (status == Status::Ok) {
            rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return Status::Ok;
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return FromSqlite(rc);
        }
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }

    bool KeyExists(std::int64_t id) {
        Statement s(m_db, "SELECT 1 FROM keys WHERE id = ?1");
        s.Bind(1, id);
        return s.Step() == SQLITE_ROW;
    }

    // Finds a direct subkey: Ok with its id, NotFound, or Failed.
    Status FindChild(std::int64_t parent, std::string_view name, std::int64_t* id) {
        Statement s(m_db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        if (!s.ok()) return Status::Failed;
        s.Bind(1, parent);
        s.BindBlob(2, Fold(name));
        const int rc = s.Step();
        if (rc == SQLITE_ROW) {
            *id = s.Int(0);
            return Status::Ok;
        }
        return rc == SQLITE_DONE ? Status::NotFound : FromSqlite(rc);
    }

    std::uint32_t Count(const char* sql, std::int64_t id) {
        Statement s(m_db, sql);
        s.Bind(1, id);
        return s.Step() == SQLITE_ROW ? static_cast<std::uint32_t>(s.Int(0)) : 0;
    }

private:
    static std::shared_ptr<Store> Open(const std::string& folder, const std::string& file,
                                       bool machine);

    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    pid_t m_pid = 0;
};

std::shared_ptr<Store> Store::Open(const std::string& folder, const std::string& file,
                                   bool machine) {
    const mode_t folderMode = machine ? 0755 : 0700;
    const mode_t fileMode = machine ? 0644 : 0600;
    MakeFolders(folder, folderMode);
    // Make the file first, so that it gets our mode rather than the umask's.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
    if (fd >= 0) ::close(fd);

    auto store = std::shared_ptr<Store>(new Store);
    store->m_pid = ::getpid();
    const int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &store->m_db, flags | SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK && sqlite3_db_readonly(store->m_db, "main") == 1) rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(store->m_db);
        store->m_db = nullptr;
        rc = sqlite3_open_v2(file.c_str(), &store->m_db, flags | SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) return nullptr;
        store->m_readOnly = true;
    }
    sqlite3_busy_timeout(store->m_db, kBusyTimeoutMs);
    sqlite3_exec(store->m_db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (!store->m_readOnly) {
        sqlite3_exec(store->m_db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        const Status status = store->Write([&] {
            return FromSqlite(sqlite3_exec(store->m_db, kSchema, nullptr, nullptr, nullptr));
        });
        if (status != Status::Ok) return nullptr;
    } else if (!store->KeyExists(kRootId)) {
        return nullptr;
    }
    return store;
}

std::shared_ptr<Store> Store::Get(Root root) {
    const bool machine = root == Root::LocalMachine;
    const std::string folder = StoreFolder(root);
    const std::string file = folder + (machine ? "/machine.db" : "/user.db");

    // One connection per database and process, kept for the life of the process. A child made
    // by fork must not use its parent's connection: it opens its own (the inherited one is left
    // alone, closing it could disturb the parent's locks).
    static std::mutex cacheMutex;
    static auto* cache = new std::map<std::string, std::shared_ptr<Store>>;
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto found = cache->find(file);
    if (found != cache->end()) {
        if (found->second->m_pid == ::getpid()) return found->second;
        new std::shared_ptr<Store>(std::move(found->second));  // deliberately never released
        cache->erase(found);
    }
    std::shared_ptr<Store> store = Open(folder, file, machine);
    if (store) (*cache)[file] = store;
    return store;
}

const char* StatusText(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::NotFound: return "not found";
        case Status::NoMoreItems: return "no more items";
        case Status::InvalidName: return "invalid name";
        case Status::TooLarge: return "too large";
        case Status::HasSubkeys: return "has subkeys";
        case Status::ReadOnly: return "read-only store";
        case Status::Failed: return "store failure";
    }
    return "?";
}

std::string StoreFolder(Root root) {
    if (root == Root::LocalMachine) {
        const char* dir = std::getenv("MIV_REGISTRY_MACHINE_DIR");
        return dir && *dir ? dir : "/var/lib/mivory/registry";
    }
    const char* dir = std::getenv("MIV_REGISTRY_USER_DIR");
    if (dir && *dir) return dir;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return std::string(config) + "/mivory/registry";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.config/mivory/registry";
    return "/tmp/mivory-" + std::to_string(::getuid()) + "/registry";
}

Key Key::RootKey(Root root) {
    std::shared_ptr<Store> store = Store::Get(root);
    if (!store) return Key();
    return Key(std::move(store), kRootId);
}

void Key::Close() {
    m_store.reset();
    m_id = 0;
}

bool Key::SameKey(const Key& other) const {
    return m_store && m_store == other.m_store && m_id == other.m_id;
}

bool Key::Exists() const {
    if (!m_store) return false;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->KeyExists(m_id);
}

Status Key::Open(std::string_view path, Key* out) const {
    if (!m_store) return Status::NotFound;
    std::vector<std::string_view> names;
    Status status = SplitPath(path, &names);
    if (status != Status::Ok) return status;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    std::int64_t id = m_id;
    if (names.empty()) {
        if (!m_store->KeyExists(id)) return Status::NotFound;
    }
    for (std::string_view name : names) {
        status = m_store->FindChild(id, name, &id);
        if (status != Status::Ok) return status;
    }
    *out = Key(m_store, id);
    return Status::Ok;
}

Status Key::Create(std::string_view path, Key* out) const {
    if (!m_store) return Status::NotFound;
    std::vector<std::string_view> names;
    Status status = SplitPath(path, &names);
    if (status != Status::Ok) return status;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    std::int64_t id = m_id;
    status = m_store->Write([&] {
        if (!m_store->KeyExists(id)) return Status::NotFound;
        std::size_t depth = 0;
        for (std::int64_t up = id; up != kRootId && depth <= kMaxDepth; ++depth) {
            Statement s(m_store->db(), "SELECT parent FROM keys WHERE id = ?1");
            s.Bind(1, up);
            if (s.Step() != SQLITE_ROW) return Status::NotFound;
            up = s.Int(0);
        }
        if (depth + names.size() > kMaxDepth) return Status::InvalidName;
        for (std::string_view name : names) {
            Status found = m_store->FindChild(id, name, &id);
            if (found == Status::Ok) continue;
            if (found != Status::NotFound) return found;
            Statement s(m_store->db(), "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)");
            s.Bind(1, id);
            s.BindBlob(2, name);
            s.BindBlob(3, Fold(name));
            const int rc = s.Step();
            if (rc != SQLITE_DONE) return FromSqlite(rc);
            id = sqlite3_last_insert_rowid(m_store->db());
        }
        return Status::Ok;
    });
    if (status == Status::Ok) *out = Key(m_store, id);
    return status;
}

Status Key::QueryValue(std::string_view name, std::uint32_t* type, std::string* data) const {
    if (!m_store) return Status::NotFound;
    if (!ValidName(name, kMaxValueNameLength)) return Status::InvalidName;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    Statement s(m_store->db(), "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    if (!s.ok()) return Status::Failed;
    s.Bind(1, m_id);
    s.BindBlob(2, Fold(name));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return Status::NotFound;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (type) *type = static_cast<std::uint32_t>(s.Int(0));
    if (data) *data = s.Blob(1);
    return Status::Ok;
}

Status Key::SetValue(std::string_view name, std::uint32_t type, std::string_view data) const {
    if (!m_store) return Status::NotFound;
    if (!ValidName(name, kMaxValueNameLength)) return Status::InvalidName;
    if (data.size() > kMaxValueSize) return Status::TooLarge;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Write([&] {
        // Rewriting a value keeps its row, and with it its enumeration index.
        Statement s(m_store->db(),
                    "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, "
                    "type = excluded.type, data = excluded.data");
        if (!s.ok()) return Status::Failed;
        s.Bind(1, m_id);
        s.BindBlob(2, name);
        s.BindBlob(3, Fold(name));
        s.Bind(4, type);
        s.BindBlob(5, data);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc);
    });
}

Status Key::DeleteValue(std::string_view name) const {
    if (!m_store) return Status::NotFound;
    if (!ValidName(name, kMaxValueNameLength)) return Status::InvalidName;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Write([&] {
        Statement s(m_store->db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        s.Bind(1, m_id);
        s.BindBlob(2, Fold(name));
        const int rc = s.Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
        return sqlite3_changes(m_store->db()) > 0 ? Status::Ok : Status::NotFound;
    });
}

Status Key::EnumSubkey(std::uint32_t index, std::string* name) const {
    if (!m_store) return Status::NotFound;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    Statement s(m_store->db(), "SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    s.Bind(1, m_id);
    s.Bind(2, index);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
        if (name) *name = s.Blob(0);
        return Status::Ok;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return m_store->KeyExists(m_id) ? Status::NoMoreItems : Status::NotFound;
}

Status Key::EnumValue(std::uint32_t index, std::string* name, std::uint32_t* type,
                      std::string* data) const {
    if (!m_store) return Status::NotFound;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    Statement s(m_store->db(),
                "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    s.Bind(1, m_id);
    s.Bind(2, index);
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
        if (name) *name = s.Blob(0);
        if (type) *type = static_cast<std::uint32_t>(s.Int(1));
        if (data) *data = s.Blob(2);
        return Status::Ok;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return m_store->KeyExists(m_id) ? Status::NoMoreItems : Status::NotFound;
}

std::uint32_t Key::SubkeyCount() const {
    if (!m_store) return 0;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Count("SELECT count(*) FROM keys WHERE parent = ?1", m_id);
}

std::uint32_t Key::ValueCount() const {
    if (!m_store) return 0;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Count("SELECT count(*) FROM vals WHERE key = ?1", m_id);
}

Status Key::DeleteSubkey(std::string_view name) const {
    if (!m_store) return Status::NotFound;
    if (name.empty() || !ValidName(name, kMaxKeyNameLength) ||
        name.find('\\') != std::string_view::npos)
        return Status::InvalidName;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Write([&] {
        std::int64_t child = 0;
        const Status found = m_store->FindChild(m_id, name, &child);
        if (found != Status::Ok) return found;
        if (m_store->Count("SELECT count(*) FROM keys WHERE parent = ?1", child) > 0)
            return Status::HasSubkeys;
        Statement s(m_store->db(), "DELETE FROM keys WHERE id = ?1");
        s.Bind(1, child);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc);
    });
}

Status Key::DeleteTree(std::string_view path) const {
    if (!m_store) return Status::NotFound;
    std::vector<std::string_view> names;
    Status status = SplitPath(path, &names);
    if (status != Status::Ok) return status;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->Write([&] {
        std::int64_t id = m_id;
        if (!m_store->KeyExists(id)) return Status::NotFound;
        for (std::string_view name : names) {
            const Status found = m_store->FindChild(id, name, &id);
            if (found != Status::Ok) return found;
        }
        if (names.empty()) {
            // The key itself stays; its values and subkeys go.
            Statement keys(m_store->db(), "DELETE FROM keys WHERE parent = ?1");
            keys.Bind(1, id);
            int rc = keys.Step();
            if (rc != SQLITE_DONE) return FromSqlite(rc);
            Statement vals(m_store->db(), "DELETE FROM vals WHERE key = ?1");
            vals.Bind(1, id);
            rc = vals.Step();
            return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc);
        }
        Statement s(m_store->db(), "DELETE FROM keys WHERE id = ?1");
        s.Bind(1, id);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc);
    });
}

bool CheckStoreIntegrity(Root root, std::string* report) {
    std::shared_ptr<Store> store = Store::Get(root);
    if (!store) {
        if (report) *report = "store cannot be opened";
        return false;
    }
    std::lock_guard<std::mutex> lock(store->mutex);
    Statement s(store->db(), "PRAGMA integrity_check");
    std::string text;
    while (s.Step() == SQLITE_ROW) {
        if (!text.empty()) text += "\n";
        text += s.Blob(0);
    }
    Statement fk(store->db(), "PRAGMA foreign_key_check");
    const bool orphans = fk.Step() == SQLITE_ROW;
    if (orphans) text += "\nrows without their key";
    if (report) *report = text;
    return text == "ok";
}

}  // namespace pf::registry
