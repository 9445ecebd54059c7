#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Named message pipes between local processes: the engine's outside services (routing, driver
// loading, dial-up, telephony) are servers on such pipes. A pipe is a Unix SOCK_SEQPACKET socket
// in the run-time folder (MIV_PIPE_DIR, default /run/mivory), which keeps message boundaries.
// The folder must belong to root or to this process's user and be writable by nobody else.
// Both ends check who is on the other side: a server admits clients by its policy, and a client
// uses a server only when the server's user passes the client's policy (by default root or the
// client's own user).
namespace pf::pipes {

enum class Status {
    Ok,
    NotFound,     // no server listens on that name
    Timeout,      // the wait time passed
    Closed,       // the other end hung up (a read of a zero-length message is also this)
    MoreData,     // the message was longer than the buffer; the rest is lost
    Refused,      // the peer is not admitted by the policy
    UnsafeFolder, // the run-time folder may be changed by someone else
    InvalidName,
    InUse,        // another server already listens on the name
    Failed,
};

const char* StatusText(Status status);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups, when the system reports them
};

// Which peers are admitted: any of the listed users, or a member of any of the listed groups.
class PeerPolicy {
public:
    // Root and the effective user of this process.
    static PeerPolicy RootOrSelf();
    // Every local peer.
    static PeerPolicy Anyone();
    // Nobody until users or groups are added.
    PeerPolicy() = default;

    PeerPolicy& AllowUser(uid_t uid);
    PeerPolicy& AllowGroup(gid_t gid);
    bool Admits(const PeerCredentials& peer) const;

private:
    bool m_anyone = false;
    std::vector<uid_t> m_users;
    std::vector<gid_t> m_groups;
};

// The run-time folder as the environment sets it now.
std::string RuntimeFolder();
// The socket path of a pipe name. Names may carry the prefix "\\.\pipe\"; they compare without
// regard to ASCII case. Every byte outside [a-z0-9_-] (and a leading '.') is written as %XX, so
// a name is always one file name inside the folder. Empty when the name is unusable.
std::string PipePath(std::string_view name);

// One end of a connected pipe; moves, does not copy.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the server of a name. A pipe that does not exist gives NotFound at once;
    // a server that is busy is waited for up to waitMs. The server must pass serverPolicy.
    static Status Connect(std::string_view name, std::uint32_t waitMs, const PeerPolicy& serverPolicy,
                          Connection* out);

    // Sends one message (not empty). A timeout of -1 waits without limit.
    Status Write(const void* data, std::size_t size, int timeoutMs = -1);
    // Receives one message into the buffer. MoreData: the buffer got the first capacity bytes.
    Status Read(void* buffer, std::size_t capacity, std::size_t* size, int timeoutMs = -1);

    bool IsOpen() const { return m_fd >= 0; }
    void Close();
    int Fd() const { return m_fd; }
    const PeerCredentials& Peer() const { return m_peer; }

private:
    friend class Server;
    explicit Connection(int fd) : m_fd(fd) {}

    int m_fd = -1;
    PeerCredentials m_peer;
};

// The listening end of a pipe name; moves, does not copy. Closing removes the socket file.
class Server {
public:
    Server() = default;
    ~Server();
    Server(Server&& other) noexcept;
    Server& operator=(Server&& other) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the run-time folder when missing (mode 0755) and listens on the name. A stale
    // socket file that nobody listens on is replaced; a live one gives InUse.
    static Status Listen(std::string_view name, const PeerPolicy& clientPolicy, Server* out);

    // Waits up to timeoutMs (-1: without limit) for a client. A client that the policy does
    // not admit is disconnected and reported as Refused, with its credentials in refusedPeer.
    Status Accept(int timeoutMs, Connection* out, PeerCredentials* refusedPeer = nullptr);

    bool IsOpen() const { return m_fd >= 0; }
    void Close();
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
    PeerPolicy m_policy;
};

}  // namespace pf::pipes
