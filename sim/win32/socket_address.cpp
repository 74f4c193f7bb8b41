// WSAAddressToStringA with Windows' texts: "a.b.c.d[:port]" and
// "[ipv6%scope]:port" (brackets only with a port). WSAGetLastError is the
// thread's last error, as on Windows.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "ip_text.h"
#include "sim/win32/sim_win32.h"

extern "C" {

int WINAPI WSAGetLastError(void) { return int(sim::last_error()); }

// Builds the whole text first, then copies it only if it fits. *out_length holds characters
// including the NUL, both in and out.
INT WINAPI WSAAddressToStringA(LPSOCKADDR address, DWORD length, LPWSAPROTOCOL_INFOA, LPSTR out,
                               LPDWORD out_length) {
  if (!address || !out_length) {
    sim::set_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::string text;
  char port[16] = "";
  // A length shorter than the family's sockaddr is treated like an unknown family: WSAEINVAL.
  if (address->sa_family == AF_INET && length >= sizeof(SOCKADDR_IN)) {
    auto *a = reinterpret_cast<SOCKADDR_IN *>(address);
    const UCHAR *b = reinterpret_cast<const UCHAR *>(&a->sin_addr);
    char v4[20];
    snprintf(v4, sizeof(v4), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    text = v4;
    USHORT p = USHORT((a->sin_port >> 8) | (a->sin_port << 8));
    if (p) snprintf(port, sizeof(port), ":%u", p), text += port;
  } else if (address->sa_family == AF_INET6 && length >= sizeof(SOCKADDR_IN6)) {
    auto *a = reinterpret_cast<SOCKADDR_IN6 *>(address);
    text = sim::ipv6_text(a->sin6_addr.u.Byte);
    // The scope goes inside the brackets that a nonzero port adds below, giving "[text%3]:443".
    if (a->sin6_scope_id) text += "%" + std::to_string(a->sin6_scope_id);
    USHORT p = USHORT((a->sin6_port >> 8) | (a->sin6_port << 8));
    if (p) text = "[" + text + "]:" + std::to_string(p);
  } else {
    sim::set_error(WSAEINVAL);
    return SOCKET_ERROR;
  }
  DWORD need = DWORD(text.size() + 1);
  // With a null or short buffer, the needed length is still written back for a second call.
  if (!out || *out_length < need) {
    *out_length = need;
    sim::set_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  memcpy(out, text.c_str(), need);
  *out_length = need;
  return 0;
}

}  // extern "C"
