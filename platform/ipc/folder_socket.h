#pragma once
#include <sys/types.h>

#include <string>

// Unix sockets named by a file in a private folder of the user (a directory of the user's own
// that nobody else may enter): no other user can bind such a name first or reach the socket,
// which names in the abstract namespace cannot give. A name is held by the process that
// listens on it; a socket file whose listener has gone (its process crashed), or whose
// listener is not the user's or root's, is taken over by the next one that listens there. Names are reached through the open folder
// (/proc/self/fd/N/name), so the folder's path may be long and is looked at only once.
namespace pf::ipc {

// Opens the folder for naming sockets in it: a directory of this user with no access for others
// (refused with EACCES); -1 with errno otherwise.
int OpenSocketFolder(const std::string& path);

// The file name for a socket name: the name with "%" and "/" written as %XX (and a leading "."
// as %2E), then the suffix; a name that would make it longer than 64 characters is written as a
// digest of it instead. Empty for an empty name.
std::string SocketFileName(const std::string& name, const char* suffix);

struct FolderSocket {
    int fd = -1;      // the listening socket
    int folder = -1;  // the folder, kept open to remove the name again
    std::string file;
    dev_t dev = 0;  // of the socket file, so that only this socket's name is removed
    ino_t ino = 0;
};

// Binds the file name in the folder (a descriptor of OpenSocketFolder, which stays the
// caller's) and listens, non-blocking. False with errno on failure: EADDRINUSE when a listener
// of the user or root holds the name.
bool ListenInFolder(int folder, const std::string& file, int type, int backlog, FolderSocket* out);

// Removes the name (when it is still this socket's) and closes the socket and its folder.
void CloseFolderSocket(FolderSocket* socket);

// Connects to the name; the descriptor, or -1 with errno (ENOENT or ECONNREFUSED: nobody holds
// it; EAGAIN: a listener holds it but takes no more connections now).
int ConnectInFolder(int folder, const std::string& file, int type);

}  // namespace pf::ipc
