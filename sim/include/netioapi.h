/* The interface table of Windows Vista and later, with 64-bit counters.
 * Included on its own: iphlpapi.h brings it only for newer targets. */
#pragma once
#include <iphlpapi.h>

/* Packs three fields into one 64-bit value. Laid out from the low bits up, IfType 6 with index 1
   gives Value = (6 << 48) | (1 << 24). */
typedef union _NET_LUID_LH {
  ULONG64 Value;
  struct {
    ULONG64 Reserved : 24;
    ULONG64 NetLuidIndex : 24;
    ULONG64 IfType : 16;
  } Info;
} NET_LUID, *PNET_LUID;

typedef struct _MIB_IF_ROW2 {
  NET_LUID InterfaceLuid;
  NET_IFINDEX InterfaceIndex;
  GUID InterfaceGuid;
  /* Room for 256 wide characters plus a NUL. */
  WCHAR Alias[IF_MAX_STRING_SIZE + 1];
  WCHAR Description[IF_MAX_STRING_SIZE + 1];
  ULONG PhysicalAddressLength;
  /* Only the first PhysicalAddressLength bytes of the 32 are meaningful. */
  UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR PermanentPhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
  ULONG Mtu;
  IFTYPE Type;
  DWORD TunnelType;
  DWORD MediaType;
  DWORD PhysicalMediumType;
  DWORD AccessType;
  DWORD DirectionType;
  BYTE InterfaceAndOperStatusFlags;
  IF_OPER_STATUS OperStatus;
  DWORD AdminStatus;
  DWORD MediaConnectState;
  GUID NetworkGuid;
  DWORD ConnectionType;
  ULONG64 TransmitLinkSpeed;
  ULONG64 ReceiveLinkSpeed;
  ULONG64 InOctets;
  ULONG64 InUcastPkts;
  ULONG64 InNUcastPkts;
  ULONG64 InDiscards;
  ULONG64 InErrors;
  ULONG64 InUnknownProtos;
  ULONG64 InUcastOctets;
  ULONG64 InMulticastOctets;
  ULONG64 InBroadcastOctets;
  ULONG64 OutOctets;
  ULONG64 OutUcastPkts;
  ULONG64 OutNUcastPkts;
  ULONG64 OutDiscards;
  ULONG64 OutErrors;
  ULONG64 OutUcastOctets;
  ULONG64 OutMulticastOctets;
  ULONG64 OutBroadcastOctets;
  ULONG64 OutQLen;
} MIB_IF_ROW2, *PMIB_IF_ROW2;

/* Rows follow the count as in MIB_IFTABLE, sized by NumEntries. */
typedef struct _MIB_IF_TABLE2 {
  ULONG NumEntries;
  MIB_IF_ROW2 Table[ANY_SIZE];
} MIB_IF_TABLE2, *PMIB_IF_TABLE2;

SIM_BEGIN_C
DWORD WINAPI GetIfTable2(PMIB_IF_TABLE2 *Table);
VOID WINAPI FreeMibTable(PVOID Memory);
SIM_END_C
