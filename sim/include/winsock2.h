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
SIM_END_C
