/*
 * netshim.h - the socket layer of zrplink: 21 functions in the manner of Winsock 2, prefixed nshm_,
 * over POSIX sockets, plus nshm_shutdown for a graceful close.
 *
 * Only IPv4 TCP stream sockets are offered. Sockets are opaque SOCKET values that are never reused
 * within a process; INVALID_SOCKET is never a socket. Every function but the byte-order ones and
 * nshm_inet_addr needs a started layer (nshm_WSAStartup) and fails with WSANOTINITIALISED otherwise.
 * Failing calls return SOCKET_ERROR (or INVALID_SOCKET, or NULL) and leave the error code for
 * nshm_WSAGetLastError, in the Winsock numbering below (10035 would block, ...), per thread; the
 * same code is also set as the thread's GetLastError of win32.h.
 *
 * Network events (nshm_WSAEventSelect). The event object is a win32 event (WSAEVENT is a HANDLE of
 * win32.h, made manual-reset by nshm_WSACreateEvent), so one WaitForMultipleObjects covers sockets
 * and other events. Registering makes the socket non-blocking, clears its recorded events and
 * replaces an earlier registration. Events are recorded while some wait includes the event object
 * (and when nshm_WSAEnumNetworkEvents looks); a recorded event sets the event object. Only registered
 * events are recorded:
 *   FD_READ    while unread data exists; once reported, again only after the next nshm_recv (every
 *              receive re-arms it). Never for the end of the stream alone.
 *   FD_ACCEPT  while a connection waits; once reported, again only after the next nshm_accept.
 *   FD_CONNECT once, when a connect started by nshm_connect resolves (also when nshm_connect
 *              succeeded at once), with its error code (0, WSAECONNREFUSED, WSAETIMEDOUT, ...).
 *   FD_WRITE   once together with a successful FD_CONNECT; afterwards only after a send that would
 *              block (or took only part of its bytes), once there is room again. It is never
 *              level-triggered. An accepted socket gets no initial FD_WRITE.
 *   FD_CLOSE   once, when the peer has closed or reset the connection and every byte it sent has
 *              been received: error code 0 for a graceful close, WSAECONNRESET (or the socket's
 *              error) otherwise.
 * nshm_WSAEnumNetworkEvents reports the recorded events with one error code per event, clears them
 * and resets the event object (when given).
 *
 * Other rules: sockets accepted from a non-blocking listener are non-blocking; sends never raise
 * SIGPIPE; small sends are not held back to be joined with later ones (no Nagle delay); nshm_bind
 * lets an address in TIME_WAIT be reused, but binding to the address of a live listener fails with
 * WSAEADDRINUSE. nshm_WSACleanup closes every socket and every event object
 * made by nshm_WSACreateEvent that is still open; calls on them fail afterwards.
 *
 * Threads: every call may be made from any thread; the library makes its socket calls on its
 * network thread.
 */
#ifndef ARBITRIX_NETSHIM_H
#define ARBITRIX_NETSHIM_H

#include <stddef.h>
#include <stdint.h>

#include "win32.h"

#if defined(__GNUC__)
#define NSHM_API __attribute__((visibility("default")))
#else
#define NSHM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t SOCKET;
typedef HANDLE WSAEVENT;

#define INVALID_SOCKET ((SOCKET) ~(uintptr_t)0)
#define SOCKET_ERROR (-1)
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)

/* Address family, socket type and protocol (the only ones offered). */
#define NSHM_AF_INET 2
#define NSHM_SOCK_STREAM 1
#define NSHM_IPPROTO_TCP 6
#define NSHM_INADDR_NONE 0xFFFFFFFFu
#define NSHM_INADDR_ANY 0x00000000u

/* nshm_WSASocket flag; accepted and ignored. */
#define WSA_FLAG_OVERLAPPED 0x01u

/* nshm_ioctlsocket commands. */
#define NSHM_FIONBIO 0x8004667Eu  /* argp -> u_long: nonzero non-blocking, 0 blocking */
#define NSHM_FIONREAD 0x4004667Fu /* argp <- bytes that can be received now */

/* nshm_shutdown directions. */
#define NSHM_SD_RECEIVE 0
#define NSHM_SD_SEND 1
#define NSHM_SD_BOTH 2

/* Network events and their indexes in NSHM_WSANETWORKEVENTS.iErrorCode. */
#define FD_READ_BIT 0
#define FD_WRITE_BIT 1
#define FD_OOB_BIT 2
#define FD_ACCEPT_BIT 3
#define FD_CONNECT_BIT 4
#define FD_CLOSE_BIT 5
#define FD_MAX_EVENTS 10
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE (1 << FD_CLOSE_BIT)

/* Error codes (the Winsock numbering). */
#define WSA_INVALID_HANDLE 6
#define WSA_NOT_ENOUGH_MEMORY 8
#define WSA_INVALID_PARAMETER 87
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

/* Startup information. */
typedef struct NSHM_WSADATA {
    uint16_t wVersion;     /* the version in use: 2.2 (0x0202) */
    uint16_t wHighVersion; /* the highest offered: 2.2 */
    char szDescription[64];
    char szSystemStatus[64];
} NSHM_WSADATA;

typedef struct nshm_in_addr {
    uint32_t s_addr; /* network byte order */
} NSHM_IN_ADDR;

/* The generic address and the IPv4 one; both 16 bytes, fields as in Winsock. */
typedef struct nshm_sockaddr {
    uint16_t sa_family;
    char sa_data[14];
} NSHM_SOCKADDR;

typedef struct nshm_sockaddr_in {
    uint16_t sin_family;   /* NSHM_AF_INET */
    uint16_t sin_port;     /* network byte order */
    NSHM_IN_ADDR sin_addr; /* network byte order */
    char sin_zero[8];
} NSHM_SOCKADDR_IN;

/* A host lookup's result; points into storage of the calling thread that the next lookup on that
 * thread replaces. */
typedef struct nshm_hostent {
    char* h_name;
    char** h_aliases;   /* empty list */
    short h_addrtype;   /* NSHM_AF_INET */
    short h_length;     /* 4 */
    char** h_addr_list; /* NULL-terminated list of 4-byte addresses, network byte order */
} NSHM_HOSTENT;

typedef struct NSHM_WSANETWORKEVENTS {
    long lNetworkEvents;           /* FD_ bits that occurred */
    int iErrorCode[FD_MAX_EVENTS]; /* per event, by its FD_..._BIT index; 0 when none */
} NSHM_WSANETWORKEVENTS;

/* Winsock-style short names of the records. */
typedef NSHM_WSADATA WSADATA;
typedef NSHM_SOCKADDR SOCKADDR;
typedef NSHM_SOCKADDR_IN SOCKADDR_IN;
typedef NSHM_HOSTENT HOSTENT;
typedef NSHM_WSANETWORKEVENTS WSANETWORKEVENTS;

/* Starting and ending. Startup accepts versions from 2.0 to 2.2 and fills data (may be NULL);
 * result 0, or WSAVERNOTSUPPORTED. Starts nest: each start needs one cleanup; the last cleanup
 * closes what is still open. Result 0, or SOCKET_ERROR with WSANOTINITIALISED when not started. */
NSHM_API int nshm_WSAStartup(uint16_t version_requested, NSHM_WSADATA* data);
NSHM_API int nshm_WSACleanup(void);

/* Event objects: manual-reset win32 events, not signalled. */
NSHM_API WSAEVENT nshm_WSACreateEvent(void);
NSHM_API BOOL nshm_WSACloseEvent(WSAEVENT event);

/* Registers network_events (FD_ bits) of s on event; 0 events (or a NULL event) cancel the
 * registration. Result 0 or SOCKET_ERROR. */
NSHM_API int nshm_WSAEventSelect(SOCKET s, WSAEVENT event, long network_events);
/* Reports and clears the recorded events of s, and resets event when it is not NULL. */
NSHM_API int nshm_WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, NSHM_WSANETWORKEVENTS* network_events);

/* An IPv4 TCP stream socket (af NSHM_AF_INET, type NSHM_SOCK_STREAM, protocol NSHM_IPPROTO_TCP or
 * 0); protocol_info must be NULL and group 0; flags are ignored. Blocking until made non-blocking. */
NSHM_API SOCKET nshm_WSASocket(int af, int type, int protocol, void* protocol_info, unsigned group, uint32_t flags);
/* NSHM_FIONBIO (argp: *argp nonzero = non-blocking) and NSHM_FIONREAD (argp receives the count).
 * Making a socket blocking while it has registered events fails with WSAEINVAL. */
NSHM_API int nshm_ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
/* Closes s at once (any registration ends with it); unsent data is still sent by the system.
 * Unread input is discarded first, so that the peer sees the end of the stream, not a reset, and
 * still receives everything sent before. */
NSHM_API int nshm_closesocket(SOCKET s);

/* connect: 0 when connected; on a non-blocking socket SOCKET_ERROR with WSAEWOULDBLOCK while the
 * connection is being made (the outcome comes as FD_CONNECT). */
NSHM_API int nshm_connect(SOCKET s, const NSHM_SOCKADDR* name, int namelen);
NSHM_API int nshm_bind(SOCKET s, const NSHM_SOCKADDR* name, int namelen);
NSHM_API int nshm_listen(SOCKET s, int backlog);
/* addr and addrlen may be NULL; when given, *addrlen must be at least 16 and receives 16.
 * INVALID_SOCKET with WSAEWOULDBLOCK when no connection waits on a non-blocking listener. */
NSHM_API SOCKET nshm_accept(SOCKET s, NSHM_SOCKADDR* addr, int* addrlen);

/* Byte counts, or SOCKET_ERROR (WSAEWOULDBLOCK: would block). recv gives 0 once the peer has closed
 * gracefully and every byte has been received. flags must be 0. */
NSHM_API int nshm_send(SOCKET s, const char* buf, int len, int flags);
NSHM_API int nshm_recv(SOCKET s, char* buf, int len, int flags);

/* Beyond the 21: ends receiving, sending (NSHM_SD_SEND: the peer reads the end of the stream once
 * it has every byte sent before) or both. Used for the library's graceful close: shut down the
 * sending side, then close the socket. */
NSHM_API int nshm_shutdown(SOCKET s, int how);

NSHM_API int nshm_WSAGetLastError(void);

/* The local host's name into name (namelen bytes, 256 is always enough); WSAEFAULT when it does
 * not fit. */
NSHM_API int nshm_gethostname(char* name, int namelen);
/* IPv4 lookup of a host name or a dotted address; NULL with WSAHOST_NOT_FOUND (or WSANO_DATA, when
 * the name has no IPv4 address). */
NSHM_API NSHM_HOSTENT* nshm_gethostbyname(const char* name);
/* Dotted text ("a.b.c.d", also "a.b.c", "a.b" or "a", each part decimal, 0x hexadecimal or
 * 0 octal) to an IPv4 address in network byte order; NSHM_INADDR_NONE when it is no address. */
NSHM_API uint32_t nshm_inet_addr(const char* cp);

NSHM_API uint16_t nshm_htons(uint16_t host_short);
NSHM_API uint16_t nshm_ntohs(uint16_t net_short);

#ifdef __cplusplus
}
#endif

#endif /* ARBITRIX_NETSHIM_H */
