// Unsolicited neighbour advertisements (ICMPv6 type 136) for every IPv6
// unicast address of every connected Ethernet adapter, so that the
// neighbours on the link learn the guest's hardware address at once.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stdint.h>

const int kAdvertisementSize = 32;

// The 32-byte message body for `target` with the link-layer option `mac`;
// the checksum stays 0 (the stack computes it for raw ICMPv6 sockets).
void BuildNeighbourAdvertisement(const BYTE mac[6], const BYTE target[16], BYTE out[kAdvertisementSize]);
// The all-nodes destination ff02::1 on the interface.
void BuildAllNodesDestination(DWORD if_index, SOCKADDR_IN6 *out);
// TRUE for an address a neighbour may be told about: preferred or
// deprecated, not one still being checked or found duplicate.
BOOL IsAnnounceableAddress(const IP_ADAPTER_UNICAST_ADDRESS *address);

// Windows Sockets started by the caller: 0, or -1 when the adapter list
// cannot be read or send_ndp_adapters fails.
int do_send_ndp();
// 0, or -1 when the socket cannot be prepared. An adapter whose interface
// row cannot be read is passed over.
int send_ndp_adapters(PIP_ADAPTER_ADDRESSES adapters);
// Sends one advertisement on the IPv6 interface `if_index`; a failed send is
// logged.
void sender(SOCKET s, const BYTE mac[6], DWORD if_index, const BYTE target[16]);
