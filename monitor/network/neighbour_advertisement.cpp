#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stdlib.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/network/interface_table.h"
#include "monitor/network/neighbour_advertisement.h"

namespace {

const ULONG kSkipFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
const DWORD kIfTypeEthernet = 6;

}  // namespace

void BuildNeighbourAdvertisement(const BYTE mac[6], const BYTE target[16], BYTE out[kAdvertisementSize]) {
  memset(out, 0, kAdvertisementSize);
  out[0] = 136;   // neighbour advertisement
  out[4] = 0x20;  // override: replace the cached link-layer address
  memcpy(out + 8, target, 16);
  out[24] = 2;  // target link-layer address option
  out[25] = 1;  // its length in units of 8 bytes
  memcpy(out + 26, mac, 6);
}

void BuildAllNodesDestination(DWORD if_index, SOCKADDR_IN6 *out) {
  memset(out, 0, sizeof(*out));
  out->sin6_family = AF_INET6;
  out->sin6_addr.u.Byte[0] = 0xff;
  out->sin6_addr.u.Byte[1] = 0x02;
  out->sin6_addr.u.Byte[15] = 0x01;
  out->sin6_scope_id = if_index;
}

BOOL IsAnnounceableAddress(const IP_ADAPTER_UNICAST_ADDRESS *address) {
  return address->DadState == IpDadStatePreferred || address->DadState == IpDadStateDeprecated;
}

void sender(SOCKET s, const BYTE mac[6], DWORD if_index, const BYTE target[16]) {
  BYTE packet[kAdvertisementSize];
  BuildNeighbourAdvertisement(mac, target, packet);
  SOCKADDR_IN6 destination;
  BuildAllNodesDestination(if_index, &destination);
  if (sendto(s, reinterpret_cast<const char *>(packet), kAdvertisementSize, 0,
             reinterpret_cast<const SOCKADDR *>(&destination), sizeof(destination)) == SOCKET_ERROR)
    GW_LOG("Call sendto failed with (%d)", WSAGetLastError());
}

int send_ndp_adapters(PIP_ADAPTER_ADDRESSES adapters) {
  SOCKET s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (s == INVALID_SOCKET) return -1;
  int hops = 255;  // neighbour discovery messages leave with the full hop limit
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, reinterpret_cast<const char *>(&hops), sizeof(hops)) ==
      SOCKET_ERROR) {
    closesocket(s);
    return -1;
  }
  for (PIP_ADAPTER_ADDRESSES a = adapters; a; a = a->Next) {
    // The link is the IPv6 interface's: on the Server 2003-era stack its
    // number differs from the IPv4 one, which an adapter without IPv4 lacks.
    if (a->IfType != kIfTypeEthernet || a->Ipv6IfIndex == 0) continue;
    // An adapter whose state cannot be read is passed over; the others are
    // still announced.
    if (AdapterConnected(a) != 1) continue;
    for (PIP_ADAPTER_UNICAST_ADDRESS u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR *address = u->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET6 || u->Address.iSockaddrLength < INT(sizeof(SOCKADDR_IN6)))
        continue;
      if (!IsAnnounceableAddress(u)) continue;
      const SOCKADDR_IN6 *in6 = reinterpret_cast<const SOCKADDR_IN6 *>(address);
      sender(s, a->PhysicalAddress, a->Ipv6IfIndex, in6->sin6_addr.u.Byte);
    }
  }
  closesocket(s);
  return 0;
}

int do_send_ndp() {
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_INET6, kSkipFlags, NULL, NULL, &size) != ERROR_BUFFER_OVERFLOW) return -1;
  PIP_ADAPTER_ADDRESSES list = static_cast<PIP_ADAPTER_ADDRESSES>(malloc(size));
  if (!list) return -1;
  memset(list, 0, size);
  if (GetAdaptersAddresses(AF_INET6, kSkipFlags, NULL, list, &size) != ERROR_SUCCESS) {
    free(list);
    return -1;
  }
  int r = send_ndp_adapters(list);
  free(list);
  return r == 0 ? 0 : -1;
}
