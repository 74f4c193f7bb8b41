/* Services that the Xen PCI bus driver (xenpci) exports to the drivers of
 * the devices on its bus: interdomain event channels of the local domain and
 * the announcement of a VM save and restore. Ports are event-channel port
 * numbers of the local domain; domain ids are 16 bits. */
#pragma once
#include <wdm.h>

/* Called for every event on a bound port, at dispatch level. */
typedef BOOLEAN (*PXEN_EVTCHN_SERVICE_ROUTINE)(PVOID Context);

/* A driver's registration for VM save and restore. The bus driver calls
 * suspend before the VM is saved and resume after it is restored, both at
 * passive level, with the registration itself; each returns 0 for success. */
typedef struct _drv_suspendresume_t {
  char key[16];
  int (*suspend)(struct _drv_suspendresume_t *reg);
  int (*resume)(struct _drv_suspendresume_t *reg);
} drv_suspendresume_t;

SIM_BEGIN_C
/* A new unbound port for remote_domid; 0 or below when none could be had. */
LONG EvtChn_AllocUnbound_Export(USHORT remote_domid);
/* The local port connected to remote_port of remote_domid; 0 or below on failure. */
LONG EvtChn_Bind_Interdomain_Export(USHORT remote_domid, USHORT remote_port);
NTSTATUS EvtChn_ClearBit_Export(ULONG port);
NTSTATUS EvtChn_Bind_Export(ULONG port, PXEN_EVTCHN_SERVICE_ROUTINE routine, PVOID context, ULONG flags);
NTSTATUS EvtChn_Notify_Export(ULONG port);
NTSTATUS EvtChn_Unbind_Export(ULONG port);
NTSTATUS EvtChn_Close_Export(ULONG port);
int vmbridge_register_drv_suspendresume(drv_suspendresume_t *reg);
/* Withdraws the registration with that key; returns once no callback of it runs. */
int vmbridge_unregister_drv_suspendresume(const char *key);
SIM_END_C
