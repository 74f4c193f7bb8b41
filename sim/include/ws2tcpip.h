/* Windows Sockets: IPv6 socket addresses and address texts. */
#pragma once
#include <winsock2.h>

typedef struct SIM_IN6_ADDR {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR;

typedef struct SIM_SOCKADDR_IN6 {
  SHORT sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;

/* IPPROTO_IPV6 socket options */
#define IPV6_MULTICAST_HOPS 10
