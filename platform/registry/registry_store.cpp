/*
 * Keeps a tree of keys and typed values in one SQLite file per root. A Key pairs a shared Store
 * with a row id; its methods check names, take the store's mutex and run statements, and changes
 * go through Store::Write so that they happen whole or not at all. Opening a root leads from
 * StoreFolder through the folder and file checks to a SQLite connection, which is cached for the
 * process. Names are matched by a folded copy, and failures of the file system and of SQLite are
 * both turned into a Status.
 */
#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files/scoped_fd.h"
#include "platform/files/user_folder.h"

namespace pf::registry {

namespace {

// The schema inserts the root under this id. It is the one row without a parent, and the climb in
// Create ends at it.
constexpr std::int64_t kRootId = 1;
// SQLite retries a locked database for up to 15 seconds before it reports busy; the calling thread
// waits that long, with the store's mutex held.
constexpr int kBusyTimeoutMs = 15000;

// The name column keeps the spelling as given, and fold the form that is compared. UNIQUE(parent,
// fold) stops two spellings of one name under the same key and also serves the lookups. The
// cascades remove a whole subtree with its values when one key row goes, but only while
// foreign_keys is on for the connection. Each statement can run again on a finished store without
// changing it, so a read-write open simply runs them all.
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

// Only ASCII letters are folded, whatever the locale: Run and RUN both become run, while bytes
// from 0x80 up stay as they are, so accented letters still differ by case. The fold columns on
// disk follow this rule; with another rule, lookups would miss rows that are already stored.
std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Lengths count bytes. An empty name passes, which value names need; the code that takes key names
// tests for emptiness itself.
bool ValidName(std::string_view name, std::size_t maxLength) {
    return name.size() <= maxLength && name.find('\0') == std::string_view::npos;
}

// Splits a key path into its names; an empty path has none.
Status SplitPath(std::string_view path, std::vector<std::string_view>* names) {
    // The results are views into path, which must outlive them. A\B gives A and B; a leading,
    // trailing or doubled backslash makes an empty name and is refused. The depth limit here
    // counts from the key the path starts at; Create adds the depth of that key itself.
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

// What an errno of the file system means for the store.
Status FromErrno(int error) {
    // An open with O_NOFOLLOW gives ELOOP for a symbolic link, so a link in the place of the file
    // counts as a refusal and not as an I/O fault.
    switch (error) {
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENOTDIR:
            return Status::NoAccess;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return Status::DiskFull;
        case EROFS:
            return Status::ReadOnly;
        default:
            return Status::IoError;
    }
}

std::string ErrnoText(int error) { return error ? std::string(" (") + std::strerror(error) + ")" : std::string(); }

// A folder that may hold the store, or a folder above it, may be changed by nobody but root and
// the user: it belongs to one of them and others cannot write to it, unless its sticky bit
// keeps them from renaming or removing what is ours. A folder that our own group may write (a
// private group) counts as ours. The path is a real one (no links); every folder on it is
// checked, the last one too, unless it is the store's own folder and ours: its mode is then
// narrowed by the caller.
bool SafeFolders(const std::string& resolved, bool storeFolder, std::string* why) {
    const uid_t self = ::geteuid();
    // Each round takes the path up to the next slash: /srv/data gives /srv and then, with end at
    // npos, the whole path, which is the last round.
    for (std::size_t end = 0; end != std::string::npos;) {
        end = resolved.find('/', end + 1);
        const std::string folder = end == 1 ? std::string("/") : resolved.substr(0, end);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            *why = folder + ": cannot be looked at" + ErrnoText(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = folder + ": not a folder";
            return false;
        }
        if (st.st_uid != 0 && st.st_uid != self) {
            *why = folder + ": belongs to another user";
            return false;
        }
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        if (end == std::string::npos && storeFolder && st.st_uid == self) break;
        // A root-owned /tmp of mode 1777 passes because of its sticky bit; with 0777 it would be
        // refused. Mode 0775 without the sticky bit passes only when the folder's group is the
        // effective group of this process.
        if (!sticky && ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid()))) {
            *why = folder + ": other users may change it";
            return false;
        }
    }
    return true;
}

// The owner and mode rules of a store's folder or file, on its open descriptor. A wider mode
// of our own is narrowed; one that we cannot narrow is refused.
bool OwnedAsItShould(int fd, bool machine, mode_t keepMode, const std::string& path, std::string* why) {
    // Looking at and changing the mode through the descriptor keeps both on the same object, even
    // if the path is renamed in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = path + ": cannot be looked at" + ErrnoText(errno);
        return false;
    }
    const uid_t self = ::geteuid();
    // An ordinary user may use a machine store that root owns, but a user store must belong to the
    // user, even when root would be the other owner.
    if (st.st_uid != self && !(machine && st.st_uid == 0)) {
        *why = path + ": belongs to another user";
        return false;
    }
    // The user store is for the user alone; the machine store may be read by everyone.
    const mode_t closed = machine ? (S_IWGRP | S_IWOTH) : 077;
    // A user file of mode 0644 has 044 in the closed bits and becomes 0644 & 0600 = 0600; a
    // machine file of 0664 has 020 there and becomes 0644. The mask only takes bits away. A
    // machine file that root owns and left too wide is refused for an ordinary user, who cannot
    // change its mode.
    if ((st.st_mode & closed) != 0) {
        if (st.st_uid != self || ::fchmod(fd, st.st_mode & keepMode & 07777) != 0) {
            *why = path + ": other users may change it";
            return false;
        }
    }
    return true;
}

// An open failure: its status and the line that says what is wrong.
struct OpenFailure {
    Status status = Status::Ok;
    std::string why;
};

// The store's folder, made when missing and checked; the real path (no link in it) of the
// database file, with the file made (with our mode) and checked.
bool PrepareStoreFile(const std::string& folder, const char* name, bool machine, std::string* file,
                      OpenFailure* failure) {
    // The work has two passes. The first checks the deepest folder that exists and makes the
    // missing ones below it; the second resolves and checks the finished path anew, because
    // another process may have made one of the folders meanwhile. Only then is the file opened,
    // below the open folder.
    const mode_t folderMode = machine ? 0755 : 0700;
    const mode_t fileMode = machine ? 0644 : 0600;
    const auto fail = [&](Status status, std::string why) {
        failure->status = status;
        failure->why = std::move(why);
        return false;
    };
    if (folder.empty()) return fail(Status::NoAccess, "no store folder");
    // The deepest folder of the path that is there must be safe before anything is made in it.
    std::string there = folder;
    std::vector<std::string> missing;
    struct stat st {};
    // Climbs until something exists. If only /a of /a/b/c is there, missing holds /a/b/c and /a/b,
    // and there ends as /a. lstat does not follow links, so a dangling link counts as existing. An
    // error other than ENOENT does not prove that the folder is missing, so it ends the attempt.
    while (::lstat(there.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            const int error = errno;
            return fail(FromErrno(error), there + ": cannot be looked at" + ErrnoText(error));
        }
        const std::size_t slash = there.find_last_of('/');
        // A relative path with no slash left starts in the current folder.
        if (slash == std::string::npos) {
            missing.push_back(there);
            there = ".";
            break;
        }
        missing.push_back(there);
        there = slash == 0 ? "/" : there.substr(0, slash);
    }
    // With nothing missing, st still describes the store's own folder. Links higher up are
    // allowed: realpath resolves them, and the real folders are checked.
    if (missing.empty() && S_ISLNK(st.st_mode)) return fail(Status::NoAccess, folder + ": a symbolic link");
    char real[PATH_MAX];
    if (!::realpath(there.c_str(), real)) {
        const int error = errno;
        return fail(FromErrno(error), there + ": cannot be resolved" + ErrnoText(error));
    }
    std::string why;
    // If nothing is missing, the last folder is the store's own, and its mode may still be
    // narrowed later; a folder that is only a parent gets the strict rule.
    if (!SafeFolders(real, missing.empty(), &why)) return fail(Status::NoAccess, why);
    // The list runs from the deepest folder upwards, so it is walked backwards to make parents
    // first. EEXIST is accepted because another process may be setting up the same store; the
    // checks after the loop judge what is there now.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), folderMode) != 0 && errno != EEXIST) {
            const int error = errno;
            return fail(FromErrno(error), *it + ": cannot be made" + ErrnoText(error));
        }
    }
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(Status::NoAccess, folder + ": a symbolic link");
    if (!::realpath(folder.c_str(), real)) {
        const int error = errno;
        return fail(FromErrno(error), folder + ": cannot be resolved" + ErrnoText(error));
    }
    const std::string resolved = real;
    if (!SafeFolders(resolved, true, &why)) return fail(Status::NoAccess, why);
    // From here the folder is held open and the file is opened relative to it, so renaming the
    // path cannot lead the open to another folder.
    Fd dir(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        const int error = errno;
        return fail(FromErrno(error), resolved + ": cannot be opened" + ErrnoText(error));
    }
    if (!OwnedAsItShould(dir.fd, machine, folderMode, resolved, &why)) return fail(Status::NoAccess, why);
    if (::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Status::NoAccess, resolved + ": not a folder");

    // O_NONBLOCK: a planted FIFO must not stall the open (it is refused below).
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // O_EXCL tells a new file from one that was there, and only a new one gets its mode set below.
    // The read-only attempt serves a process that may read the store but not write it, such as an
    // ordinary user with a machine store of root's.
    int fd = ::openat(dir.fd, name, O_RDWR | O_CREAT | O_EXCL | flags, fileMode);
    const bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir.fd, name, O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::openat(dir.fd, name, O_RDONLY | flags);
    Fd handle(fd);
    *file = resolved + "/" + name;
    if (fd < 0) {
        const int error = errno;
        return fail(FromErrno(error), *file + ": cannot be opened" + ErrnoText(error));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Status::NoAccess, *file + ": not a plain file");
    // The umask may have narrowed a new file further than the store needs.
    if (created) ::fchmod(fd, fileMode);
    if (!OwnedAsItShould(fd, machine, fileMode, *file, &why)) return fail(Status::NoAccess, why);
    return true;
}

// A prepared statement for one call.
class Statement {
public:
    // A statement that cannot be prepared stays null, and Step then reports SQLITE_ERROR, so a
    // caller that looks only at Step still sees the failure. Parameters are counted from 1, result
    // columns from 0.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers rely on that when they
    // pass a temporary such as Fold(name), which is gone before Step runs.
    void BindBlob(int index, std::string_view bytes) {
        // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
        sqlite3_bind_blob(m_stmt, index, bytes.empty() ? "" : bytes.data(),
                          static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Blob(int column) const {
        // SQLite returns a null pointer for a blob of length zero, so null must read as an empty
        // string and not as an error.
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                    : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// What a database result means; with the connection, its system error refines I/O failures.
Status FromSqlite(int rc, sqlite3* db = nullptr) {
    // The low byte is the primary code: SQLITE_IOERR_READ is 266 = 256 + 10 and is treated as
    // SQLITE_IOERR, 10. A row and the end of the rows both come out as Ok, so callers test for the
    // result they expect before they ask here.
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
        case SQLITE_FULL:
            return Status::DiskFull;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Status::Damaged;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Status::Busy;
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Status::NoAccess;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN: {
            // The errno behind the failure separates a full disk or a denied access from a plain
            // I/O error; without a connection, or with no errno, it stays IoError.
            const int error = db ? sqlite3_system_errno(db) : 0;
            return error ? FromErrno(error) : Status::IoError;
        }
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

    static std::shared_ptr<Store> Get(Root root, OpenFailure* failure);

    // The mutex is not recursive. The methods of Key take it once and the helpers below expect it
    // to be held, so a helper that locked it again would deadlock.
    std::mutex mutex;
    sqlite3* db() const { return m_db; }
    bool readOnly() const { return m_readOnly; }

    // Runs a write transaction; the body returns Status::Ok to commit.
    template <class Body>
    Status Write(Body body) {
        if (m_readOnly) return Status::ReadOnly;
        // IMMEDIATE takes the write lock before the body runs. What the body reads therefore stays
        // true until the commit, and waiting for another process happens here, not halfway through
        // the changes.
        int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc, m_db);
        // Statements made in the body are its locals, so they are finalized before the COMMIT or
        // ROLLBACK that follows.
        const Status status = body();
        if (status == Status::Ok) {
            rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return Status::Ok;
            // A COMMIT that fails, for instance as busy, can leave the transaction open, and the
            // next BEGIN on this connection would then fail.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return FromSqlite(rc, m_db);
        }
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }

    // A handle can outlive its row, because another handle or process may delete the key, so the
    // database is asked each time.
    bool KeyExists(std::int64_t id) {
        Statement s(m_db, "SELECT 1 FROM keys WHERE id = ?1");
        s.Bind(1, id);
        return s.Step() == SQLITE_ROW;
    }

    // Finds a direct subkey: Ok with its id, NotFound, or Failed.
    Status FindChild(std::int64_t parent, std::string_view name, std::int64_t* id) {
        // The parent comes by value, so callers can pass one variable as both parent and result to
        // walk down a path. The result is written only when the child is found.
        Statement s(m_db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        if (!s.ok()) return Status::Failed;
        s.Bind(1, parent);
        s.BindBlob(2, Fold(name));
        const int rc = s.Step();
        if (rc == SQLITE_ROW) {
            *id = s.Int(0);
            return Status::Ok;
        }
        return rc == SQLITE_DONE ? Status::NotFound : FromSqlite(rc, m_db);
    }

    // The query must take the id as its one parameter and give the number in its first column.
    std::uint32_t Count(const char* sql, std::int64_t id) {
        Statement s(m_db, sql);
        s.Bind(1, id);
        return s.Step() == SQLITE_ROW ? static_cast<std::uint32_t>(s.Int(0)) : 0;
    }

private:
    static std::shared_ptr<Store> Open(const std::string& folder, bool machine, OpenFailure* failure);

    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    // Get compares this with the current process id to notice that a fork has happened since the
    // open.
    pid_t m_pid = 0;
};

std::shared_ptr<Store> Store::Open(const std::string& folder, bool machine, OpenFailure* failure) {
    std::string file;
    // The file is made and checked before SQLite sees it. The opens below do not ask SQLite to
    // create anything, and a new file of length zero is a valid empty database to it.
    if (!PrepareStoreFile(folder, machine ? "machine.db" : "user.db", machine, &file, failure)) return nullptr;
    const auto fail = [&](Status status, const char* what) {
        failure->status = status;
        failure->why = file + ": " + what + " (" + StatusText(status) + ")";
        return nullptr;
    };

    auto store = std::shared_ptr<Store>(new Store);
    store->m_pid = ::getpid();
    const int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &store->m_db, flags | SQLITE_OPEN_READWRITE, nullptr);
    // SQLite may answer a read-write request with a read-only connection when the file is
    // write-protected. Treating that as a failure leads to the explicit read-only open, which sets
    // m_readOnly.
    if (rc == SQLITE_OK && sqlite3_db_readonly(store->m_db, "main") == 1) rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a connection object; it has to be closed before the
        // second open overwrites the pointer.
        sqlite3_close_v2(store->m_db);
        store->m_db = nullptr;
        rc = sqlite3_open_v2(file.c_str(), &store->m_db, flags | SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) return fail(FromSqlite(rc, store->m_db), "cannot be opened");
        store->m_readOnly = true;
    }
    sqlite3_busy_timeout(store->m_db, kBusyTimeoutMs);
    // This setting belongs to the connection, not to the file. Without it the cascades would not
    // run, and a value could be stored under a key that is gone.
    sqlite3_exec(store->m_db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (!store->m_readOnly) {
        sqlite3_exec(store->m_db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        // No other thread has this store yet, so its mutex is not taken. The transaction makes
        // processes that start together set up the tables one after the other.
        const Status status = store->Write([&] {
            return FromSqlite(sqlite3_exec(store->m_db, kSchema, nullptr, nullptr, nullptr), store->m_db);
        });
        if (status != Status::Ok) return fail(status, "cannot be set up");
    } else {
        Statement s(store->m_db, "SELECT 1 FROM keys WHERE id = 1");
        // If the keys table is missing or the file is no database, the statement cannot be
        // prepared, and the reason is read from the connection instead.
        const int found = s.ok() ? s.Step() : sqlite3_errcode(store->m_db);
        if (found != SQLITE_ROW) {
            // A file that is no database, or an empty store that we may not set up.
            const Status status = FromSqlite(found, store->m_db);
            // Damage keeps its own status; any other result without the root row is reported as
            // NoAccess.
            return fail(status == Status::Damaged ? status : Status::NoAccess,
                        status == Status::Damaged ? "cannot be read" : "is empty and may only be read");
        }
    }
    return store;
}

std::shared_ptr<Store> Store::Get(Root root, OpenFailure* failure) {
    const bool machine = root == Root::LocalMachine;
    const std::string folder = StoreFolder(root);
    // The folder is part of the cache key, so a changed environment setting leads to another
    // store, while the earlier one stays open for its handles.
    const std::string key = folder + (machine ? "/machine.db" : "/user.db");

    // One connection per database and process, kept for the life of the process. A child made
    // by fork must not use its parent's connection: it opens its own (the inherited one is left
    // alone, closing it could disturb the parent's locks).
    static std::mutex cacheMutex;
    // The map is not deleted at exit, so the end of the process does not run the destructors of
    // the stores it holds.
    static auto* cache = new std::map<std::string, std::shared_ptr<Store>>;
    // The lock stays held while Open runs, so two threads that ask for the same root do not open
    // it twice. A failed open is not cached, and the next call tries again.
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto found = cache->find(key);
    if (found != cache->end()) {
        if (found->second->m_pid == ::getpid()) return found->second;
        // The copy on the heap keeps the reference count above zero, so erasing the entry does not
        // run the Store's destructor in the child.
        new std::shared_ptr<Store>(std::move(found->second));  // deliberately never released
        cache->erase(found);
    }
    std::shared_ptr<Store> store = Open(folder, machine, failure);
    if (store) (*cache)[key] = store;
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
        case Status::NoAccess: return "no access";
        case Status::DiskFull: return "disk full";
        case Status::Damaged: return "store damaged";
        case Status::Busy: return "store busy";
        case Status::IoError: return "read or write error";
        case Status::Failed: return "store failure";
    }
    return "?";
}

// The two MIV_ settings are used as they stand when they are not empty. XDG_CONFIG_HOME and HOME
// count only when they are absolute; otherwise the search goes on to the next source. With only
// HOME=/srv/u set, the user store is in /srv/u/.config/mivory/registry.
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
    // Without HOME: the home folder of the account, when it is there and the user's own.
    const uid_t self = ::geteuid();
    passwd entry {};
    passwd* account = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r also returns 0 when there is no such account and then sets the pointer to null,
    // so both are tested.
    if (::getpwuid_r(self, &entry, buffer.data(), buffer.size(), &account) == 0 && account && account->pw_dir &&
        account->pw_dir[0] == '/') {
        struct stat st {};
        if (::stat(account->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self)
            return std::string(account->pw_dir) + "/.config/mivory/registry";
    }
    return UserTemporaryFolder("mivory", true) + "/registry";
}

// The reason for a failure is dropped here. The caller then gets a key without a store, whose
// methods answer NotFound, false or 0; OpenRoot tells why.
Key Key::RootKey(Root root) {
    Key key;
    OpenRoot(root, &key);
    return key;
}

Status Key::OpenRoot(Root root, Key* out, std::string* why) {
    OpenFailure failure;
    std::shared_ptr<Store> store = Store::Get(root, &failure);
    if (!store) {
        *out = Key();
        // A caller that gets no key must not see Ok, so a failure that set no status becomes
        // Failed.
        if (failure.status == Status::Ok) failure.status = Status::Failed;
        if (why) *why = failure.why;
        return failure.status;
    }
    *out = Key(std::move(store), kRootId);
    if (why) why->clear();
    return Status::Ok;
}

// Only the handle is let go: the cache keeps the store open, and the key stays in the database.
void Key::Close() {
    m_store.reset();
    m_id = 0;
}

// Store pointers can be compared because Get hands out the cached store to each caller that asks
// for the same database. Two closed keys do not count as the same.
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
    // An empty path opens this key again, so its row must be looked up. With names to follow that
    // is not needed: a deleted key has lost its subkeys through the cascade, and FindChild finds
    // nothing.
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

// Parts of the path that exist are reused and missing ones are inserted, all in one transaction,
// so a failure at a later name also takes back the keys made before it. The body moves id down the
// path, and it is used for the result only after a successful commit. An empty path gives another
// handle to this key.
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
        // Counts the steps up to the root. For a key A\B the climb goes from B to A to the root
        // and ends with depth 2, so creating C\D below it needs room for 2 + 2 = 4 levels. The
        // bound also ends the climb if the parent links do not reach the root.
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
            if (rc != SQLITE_DONE) return FromSqlite(rc, m_store->db());
            // The last row id belongs to the connection, which other threads share; the mutex
            // keeps their inserts from coming in between. The new key is then the parent of the
            // next name.
            id = sqlite3_last_insert_rowid(m_store->db());
        }
        return Status::Ok;
    });
    if (status == Status::Ok) *out = Key(m_store, id);
    return status;
}

// Either result pointer may be null, and with both null the call only asks whether the value is
// there. The results are written on success only. A deleted key gives NotFound just like a missing
// value, because its values went with it.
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
    if (rc != SQLITE_ROW) return FromSqlite(rc, m_store->db());
    if (type) *type = static_cast<std::uint32_t>(s.Int(0));
    if (data) *data = s.Blob(1);
    return Status::Ok;
}

// No separate test for the key is needed: if its row is gone, the insert breaks the foreign key
// and FromSqlite makes that NotFound. The conflict clause relies on UNIQUE(key, fold), so setting
// RUN when Run exists updates that row and takes over the new spelling. Data of exactly
// kMaxValueSize bytes is still accepted.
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
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc, m_store->db());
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
        if (rc != SQLITE_DONE) return FromSqlite(rc, m_store->db());
        // A DELETE that matches no row also ends with SQLITE_DONE, so the change count has to tell
        // whether there was such a value.
        return sqlite3_changes(m_store->db()) > 0 ? Status::Ok : Status::NotFound;
    });
}

// No position is kept between calls; each one counts the rows anew in order of their ids. After
// index 0 of three subkeys is deleted, the former index 1 is index 0, so a loop that deletes as it
// goes must ask for index 0 again or work from the end.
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
    if (rc != SQLITE_DONE) return FromSqlite(rc, m_store->db());
    // No row means either the end of the list or a key that was deleted, and callers are told
    // which.
    return m_store->KeyExists(m_id) ? Status::NoMoreItems : Status::NotFound;
}

// The index shifts on deletion just as in EnumSubkey. Null may be passed for each part that is not
// wanted, and nothing is written unless a value is found.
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
    if (rc != SQLITE_DONE) return FromSqlite(rc, m_store->db());
    return m_store->KeyExists(m_id) ? Status::NoMoreItems : Status::NotFound;
}

// A result of 0 can also mean a closed or deleted key; Exists tells these apart from a key without
// subkeys.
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

// Takes a single name and not a path, hence the refusal of a backslash. The values of the subkey
// need no statement of their own, since they go with its row through the cascade.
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
        // The count and the delete share one transaction, so no other process can add a subkey in
        // between that the cascade would then take along.
        if (m_store->Count("SELECT count(*) FROM keys WHERE parent = ?1", child) > 0)
            return Status::HasSubkeys;
        Statement s(m_store->db(), "DELETE FROM keys WHERE id = ?1");
        s.Bind(1, child);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc, m_store->db());
    });
}

// For a named path, deleting one row is enough, because the cascade takes the subkeys and values
// at every level below it. That row is always a child found by name, so the root row itself cannot
// be deleted here. If a name on the path is missing, nothing changes.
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
            if (rc != SQLITE_DONE) return FromSqlite(rc, m_store->db());
            // These values hang from the row that stays, so no cascade reaches them. Both deletes
            // are in one transaction: if this one fails, the subkeys come back too.
            Statement vals(m_store->db(), "DELETE FROM vals WHERE key = ?1");
            vals.Bind(1, id);
            rc = vals.Step();
            return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc, m_store->db());
        }
        Statement s(m_store->db(), "DELETE FROM keys WHERE id = ?1");
        s.Bind(1, id);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? Status::Ok : FromSqlite(rc, m_store->db());
    });
}

// A sound file gives the single row ok, and other rows describe problems, which are joined line by
// line. Rows without their key add a second line even after ok, so the last comparison fails then
// as well. The mutex is held throughout, so other threads that use this store wait until the check
// is done.
bool CheckStoreIntegrity(Root root, std::string* report) {
    OpenFailure failure;
    std::shared_ptr<Store> store = Store::Get(root, &failure);
    if (!store) {
        if (report) *report = failure.why.empty() ? "store cannot be opened" : failure.why;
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
