/*
 * Turns errno values and getaddrinfo results into Windows Sockets numbers, the first through a
 * constant table, the second through a switch. A look-up that failed with EAI_SYSTEM goes on
 * through the errno translation, so one errno gives the same number by either way. The table is
 * constant and nothing else is kept between calls, so they may come in any order and from any
 * thread.
 */
#include "platform/sockets/winsock_errors.h"

#include <netdb.h>

#include <cerrno>
#include <iterator>

namespace pf::sockets {
namespace {

// Several errnos may share a Windows number: EACCES and EPERM both give 10013, ENOMEM joins
// ENOBUFS at 10055. The table therefore cannot be read backwards to a single errno.
constexpr ErrnoRow kTable[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {ENFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, kWsaEdestaddrreq},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, kWsaEprototype},
    {ENOPROTOOPT, kWsaEnoprotoopt},
    {EPROTONOSUPPORT, kWsaEprotonosupport},
    {ESOCKTNOSUPPORT, kWsaEsocktnosupport},
    {EOPNOTSUPP, kWsaEopnotsupp},
    {EPFNOSUPPORT, kWsaEpfnosupport},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, kWsaEnetdown},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, kWsaEnetreset},
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, kWsaEisconn},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    // A send after the connection was shut down for writing.
    {EPIPE, kWsaEshutdown},
    {ETOOMANYREFS, kWsaEtoomanyrefs},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, kWsaEloop},
    {ENAMETOOLONG, kWsaEnametoolong},
    {EHOSTDOWN, kWsaEhostdown},
    {EHOSTUNREACH, kWsaEhostunreach},
};

// EAGAIN and EWOULDBLOCK are one number here; EOPNOTSUPP and ENOTSUP too.
static_assert(EAGAIN == EWOULDBLOCK, "one row serves both");

}  // namespace

const ErrnoRow* ErrnoTable(std::size_t* count) {
    if (count) *count = std::size(kTable);
    return kTable;
}

int WsaErrorFromErrno(int error) {
    if (error == 0) return 0;
    for (const ErrnoRow& row : kTable)
        if (row.error == error) return row.wsa;
    // Passing the number through keeps it nonzero, so an unlisted failure does not turn into
    // success.
    return error;
}

// systemError counts for EAI_SYSTEM alone; the caller must save errno before another call
// overwrites it.
int WsaErrorFromLookup(int lookupError, int systemError) {
    switch (lookupError) {
        case 0: return 0;
        case EAI_NONAME: return kWsaHostNotFound;
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return kWsaNoData;
        case EAI_AGAIN: return kWsaTryAgain;
        case EAI_FAIL: return kWsaNoRecovery;
        case EAI_MEMORY: return kWsaEnobufs;
        // An errno of 0 would translate to 0, no error, so it becomes kWsaNoRecovery instead.
        case EAI_SYSTEM: return systemError ? WsaErrorFromErrno(systemError) : kWsaNoRecovery;
        default: return kWsaNoRecovery;
    }
}

}  // namespace pf::sockets
