// The device's register block (BAR 2): 32-bit port I/O, and the peer's vm
// id as the registers give it.
#include "sharedmem/driver/vmbridge.h"

ULONG read_register(vmbridge_info_t *xi, ULONG offset) {
  return READ_PORT_ULONG((PULONG)(ULONG_PTR)(xi->vmbridge_device_info.io_base + offset));
}

void write_register(vmbridge_info_t *xi, ULONG offset, ULONG value) {
  WRITE_PORT_ULONG((PULONG)(ULONG_PTR)(xi->vmbridge_device_info.io_base + offset), value);
}

LONG refresh_dest_vmid(vmbridge_info_t *xi) {
  LONG dest = ReadNoFence(&xi->i_dest_vmid);
  if (dest == -1) {
    dest = LONG(read_register(xi, REG_DEST_VM_ID));
    WriteNoFence(&xi->i_dest_vmid, dest);
  }
  return dest;
}
