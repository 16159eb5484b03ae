// The calling thread's last error, and the texts of error codes (Win32 and socket codes).

#include <algorithm>
#include <cstdio>

#include "win32_internal.h"

namespace {

// One table entry: an error code and the fixed text FormatMessage returns for it.
struct ErrorText {
    DWORD code;
    const char* text;
};

// Win32 codes and socket codes share this one table, so a single lookup serves both layers.
// FormatMessage scans it from the start and stops at the first matching code.
const ErrorText k_error_texts[] = {
    {0, "The operation completed successfully."},
    {2, "The file could not be found."},
    {3, "The path could not be found."},
    {5, "Access was denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory for this operation."},
    {87, "A parameter is not valid."},
    {258, "The wait timed out."},
    {259, "The thread is still running."},
    {288, "The calling thread does not own the mutex."},
    {10004, "A blocking socket call was interrupted."},
    {10009, "The file handle is not valid."},
    {10013, "Access to the socket was denied."},
    {10014, "An address given to a socket call is not valid."},
    {10022, "An argument given to a socket call is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The socket operation would block."},
    {10036, "A blocking socket operation is in progress."},
    {10037, "An operation is already in progress on the socket."},
    {10038, "The handle is not a socket."},
    {10039, "A destination address is required."},
    {10040, "The message is too long for the socket."},
    {10041, "The protocol does not suit this socket type."},
    {10042, "The protocol option is not known."},
    {10043, "The protocol is not supported."},
    {10044, "The socket type is not supported."},
    {10045, "The operation is not supported on this socket."},
    {10046, "The protocol family is not supported."},
    {10047, "The address family is not supported."},
    {10048, "The address is already in use."},
    {10049, "The address is not available on this host."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached."},
    {10052, "The connection was dropped by a network reset."},
    {10053, "The connection was aborted on this host."},
    {10054, "The connection was reset by the peer."},
    {10055, "No buffer space is left for the socket."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has been shut down in that direction."},
    {10060, "The connection attempt timed out."},
    {10061, "The connection was refused."},
    {10064, "The host is down."},
    {10065, "The host cannot be reached."},
    {10091, "The network subsystem is not ready."},
    {10092, "The requested socket layer version is not supported."},
    {10093, "The socket layer has not been started."},
    {11001, "The host is not known."},
    {11002, "The host name could not be resolved now; try again later."},
    {11003, "A name server failed without hope of recovery."},
    {11004, "The name has no address of the requested kind."},
};

}  // namespace

using namespace w32;

extern "C" {

// Reports whatever the calling thread last stored through SetLastError, including codes left by
// failing calls of this layer.
DWORD GetLastError(void) { return t_local.last_error; }

void SetLastError(DWORD code) { t_local.last_error = code; }

DWORD FormatMessage(DWORD code, char* buffer, DWORD size) {
    // With no buffer, or no room even for the terminator, nothing is written (not even an empty
    // text) and the result is 0.
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    for (const ErrorText& e : k_error_texts) {
        if (e.code == code) {
            // snprintf writes at most size - 1 characters plus the terminator, so a long text is
            // cut to fit. It returns the length the whole text would have.
            int n = std::snprintf(buffer, size, "%s", e.text);
            // Clamps that full length to what was actually written. For example, size 10 with "The
            // wait timed out." (19 characters) writes 9 characters and returns 9, not 19. A
            // negative snprintf result gives 0.
            return n < 0 ? 0 : std::min<DWORD>((DWORD)n, size - 1);
        }
    }
    // A code without a text of its own gets none: callers add nothing rather than a made-up text.
    buffer[0] = '\0';
    // Every text in the table is nonempty, so a result of 0 with a usable buffer means the code
    // was not found.
    return 0;
}

}  // extern "C"
