/* Windows Sockets: start-up, clean-up and the host name (the machine's). */
#pragma once
#include <windows.h>

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#define SOCKET_ERROR (-1)
#define WSAEFAULT 10014L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSASYSNOTREADY 10091L

typedef UINT_PTR SOCKET;

/* Socket addresses in Windows' layout; the families are Windows' numbers. */
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define WSAEINVAL 10022L

typedef USHORT ADDRESS_FAMILY;

typedef struct SIM_SOCKADDR {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct SIM_IN_ADDR {
  union {
    struct { UCHAR s_b1, s_b2, s_b3, s_b4; } S_un_b;
    ULONG S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR;

typedef struct SIM_SOCKADDR_IN {
  SHORT sin_family;
  USHORT sin_port;
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

typedef struct _WSAPROTOCOL_INFOA WSAPROTOCOL_INFOA, *LPWSAPROTOCOL_INFOA;

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

/* Named apart from the C library's gethostname, which the sim's host side
 * uses; its declaration is seen first, so the name can be redirected. */
#include <unistd.h>
#define gethostname sim_gethostname

SIM_BEGIN_C
int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WINAPI WSACleanup(void);
int WINAPI sim_gethostname(char *name, int namelen);
int WINAPI WSAGetLastError(void);
/* The address's text ("10.0.0.5", "fe80::1%11", "[::1]:80"); WSAEFAULT with
 * the size needed (NUL included) in *lpdwAddressStringLength when the buffer
 * is too small. */
INT WINAPI WSAAddressToStringA(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                               LPSTR lpszAddressString, LPDWORD lpdwAddressStringLength);
SIM_END_C

/* Raw sockets, as far as the neighbour advertisements use them. The names are
 * redirected like gethostname: the sim's own sockets are the C library's. */
#define SOCK_RAW 3
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define INVALID_SOCKET ((SOCKET)(~0))
#define WSAENETDOWN 10050L
#define WSAEACCES 10013L
#define socket sim_socket
#define setsockopt sim_setsockopt
#define sendto sim_sendto
#define closesocket sim_closesocket

SIM_BEGIN_C
SOCKET WINAPI sim_socket(int af, int type, int protocol);
int WINAPI sim_setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int WINAPI sim_sendto(SOCKET s, const char *buf, int len, int flags, const SOCKADDR *to, int tolen);
int WINAPI sim_closesocket(SOCKET s);
SIM_END_C
