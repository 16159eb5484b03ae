// Placeholder; the socket layer follows.
#include "netshim.h"
extern "C" {
int nshm_WSAStartup(uint16_t, NSHM_WSADATA *) { return WSASYSNOTREADY; }
int nshm_WSACleanup(void) { return SOCKET_ERROR; }
WSAEVENT nshm_WSACreateEvent(void) { return WSA_INVALID_EVENT; }
BOOL nshm_WSACloseEvent(WSAEVENT) { return FALSE; }
int nshm_WSAEventSelect(SOCKET, WSAEVENT, long) { return SOCKET_ERROR; }
int nshm_WSAEnumNetworkEvents(SOCKET, WSAEVENT, NSHM_WSANETWORKEVENTS *) { return SOCKET_ERROR; }
SOCKET nshm_WSASocket(int, int, int, void *, unsigned, uint32_t) { return INVALID_SOCKET; }
int nshm_ioctlsocket(SOCKET, long, unsigned long *) { return SOCKET_ERROR; }
int nshm_closesocket(SOCKET) { return SOCKET_ERROR; }
int nshm_connect(SOCKET, const NSHM_SOCKADDR *, int) { return SOCKET_ERROR; }
int nshm_bind(SOCKET, const NSHM_SOCKADDR *, int) { return SOCKET_ERROR; }
int nshm_listen(SOCKET, int) { return SOCKET_ERROR; }
SOCKET nshm_accept(SOCKET, NSHM_SOCKADDR *, int *) { return INVALID_SOCKET; }
int nshm_send(SOCKET, const char *, int, int) { return SOCKET_ERROR; }
int nshm_recv(SOCKET, char *, int, int) { return SOCKET_ERROR; }
int nshm_shutdown(SOCKET, int) { return SOCKET_ERROR; }
int nshm_WSAGetLastError(void) { return WSANOTINITIALISED; }
int nshm_gethostname(char *, int) { return SOCKET_ERROR; }
NSHM_HOSTENT *nshm_gethostbyname(const char *) { return nullptr; }
uint32_t nshm_inet_addr(const char *) { return NSHM_INADDR_NONE; }
uint16_t nshm_htons(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
uint16_t nshm_ntohs(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
}
