// Driver entry, device creation and configuration, the small PnP callbacks
// and unload.
#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"
#include "sharedmem/include/vmbridge_interface.h"

// Each vmbridge_log call drops messages whose level is numerically above g_event_log_level; with
// LOG_WARNING (1), LOG_INFO (2) messages are dropped. g_driver_object is the object that every log
// entry is written against.
vmbridge_info_t *g_xi = nullptr;
// Always the count of set bits in g_device_ordinals; it is recomputed wherever a bit is set or
// cleared.
ULONG g_vmbridge_dev_nums_in_gsd_vm = 0;
LONG g_is_gsd = 0;
ULONG g_event_log_level = LOG_INFO;
PDRIVER_OBJECT g_driver_object = nullptr;

namespace {

// Ordinals of live devices: a removed device's interface class is free again
// only once that device is gone, so no two live devices share one.
ULONG g_device_ordinals = 0;

DECLARE_CONST_UNICODE_STRING(kParametersKey,
                             L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
DECLARE_CONST_UNICODE_STRING(kDevNumsValue, L"vmbridge_dev_nums");
DECLARE_CONST_UNICODE_STRING(kEventLogLevelValue, L"EventLogLevel");
DECLARE_CONST_UNICODE_STRING(kReferenceString, L"vmbridge");
// SYSTEM and Administrators: full access; interactive users: read and write,
// which the applications that use the device need.
DECLARE_CONST_UNICODE_STRING(kDeviceSddl, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");

const ULONG kKeyAccess = 0x1F0000;

// Each pass clears the lowest set bit, so the loop runs once per set bit; for example, 0b1011
// takes 3 passes.
ULONG count_bits(ULONG v) {
  ULONG n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// Writes vmbridge_dev_nums; the key is opened and closed here.
NTSTATUS write_device_count(const char *log_name, ULONG count) {
  // kKeyAccess is passed as it stands; the key is closed on every path after a successful open.
  WDFKEY key = nullptr;
  NTSTATUS s = WdfRegistryOpenKey(nullptr, &kParametersKey, kKeyAccess, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(log_name, LOG_ERROR, "Error opening Vmbridge_service_name key %08x\n", (unsigned)s);
    return s;
  }
  // The value is rewritten in full each time, so it always reflects the latest span and never a
  // running total.
  s = WdfRegistryAssignULong(key, &kDevNumsValue, count);
  if (!NT_SUCCESS(s)) vmbridge_log(log_name, LOG_ERROR, "Error WdfRegistryAssignULong %08x\n", (unsigned)s);
  WdfRegistryClose(key);
  return s;
}

// The interface ordinal that a new device takes: the lowest free one, or -1.
LONG take_device_ordinal(void) {
  // Scans from bit 0 upward, so a gap left by a removed device is reused before a higher ordinal.
  for (LONG i = 0; i < VMBRIDGE_MAX_DEVICES; ++i) {
    if (!(g_device_ordinals & (1u << i))) return i;
  }
  return -1;
}

// One more than the highest ordinal in use.
ULONG device_ordinal_span(void) {
  // With ordinals 0 and 2 in use (0b101), the span is 3, not the count of 2, so a reader sees
  // every interface index up to the highest.
  ULONG span = 0;
  for (ULONG i = 0; i < VMBRIDGE_MAX_DEVICES; ++i) {
    if (g_device_ordinals & (1u << i)) span = i + 1;
  }
  return span;
}

void release_device_ordinal(ULONG ordinal) {
  // The count is recomputed from the mask rather than decremented, so it cannot drift from the
  // bits.
  g_device_ordinals &= ~(1u << ordinal);
  g_vmbridge_dev_nums_in_gsd_vm = count_bits(g_device_ordinals);
}

}  // namespace

// A failure to open or read the Parameters key is not fatal: the driver still loads and logs at
// LOG_INFO.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  g_driver_object = DriverObject;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, Vmbridge_EvtDeviceAdd);
  config.EvtDriverUnload = Vmbridge_EvtDriverUnload;
  WDFDRIVER driver = nullptr;
  NTSTATUS s = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
  if (!NT_SUCCESS(s)) return s;
  // Cleared only after WdfDriverCreate succeeds, so every device added later starts from an empty
  // ordinal mask.
  g_vmbridge_dev_nums_in_gsd_vm = 0;
  g_device_ordinals = 0;
  WDFKEY key = nullptr;
  s = WdfDriverOpenParametersRegistryKey(driver, KEY_QUERY_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(s)) {
    g_event_log_level = LOG_INFO;
    return STATUS_SUCCESS;
  }
  ULONG level = LOG_INFO, got = 0, type = 0;
  s = WdfRegistryQueryValue(key, &kEventLogLevelValue, sizeof(level), &level, &got, &type);
  // The stored level is kept only if the query succeeded and returned exactly a 4-byte REG_DWORD;
  // any other size or type falls back to LOG_INFO.
  g_event_log_level = (NT_SUCCESS(s) && got == sizeof(ULONG) && type == REG_DWORD) ? level : LOG_INFO;
  WdfRegistryClose(key);
  return STATUS_SUCCESS;
}

// Every DeviceInit setting must come before WdfDeviceCreate, which takes DeviceInit by address and
// consumes it. The ordinal is recorded last, so an earlier failure leaves the mask untouched.
NTSTATUS Vmbridge_EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
  const char *name = "Vmbridge_EvtDeviceAdd";
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = evtDeviceD0Entry;
  pnp.EvtDeviceD0EntryPostInterruptsEnabled = evtDeviceD0EntryPostInterruptsEnabled;
  pnp.EvtDeviceD0Exit = evtDeviceD0Exit;
  pnp.EvtDeviceD0ExitPreInterruptsDisabled = evtDeviceD0ExitPreInterruptsDisabled;
  pnp.EvtDevicePrepareHardware = evtDevicePrepareHardware;
  pnp.EvtDeviceReleaseHardware = evtDeviceReleaseHardware;
  pnp.EvtDeviceQueryRemove = evtDeviceQueryRemove;
  pnp.EvtDeviceUsageNotification = evtDeviceUsageNotification;
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

  WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
  WdfDeviceInitSetExclusive(DeviceInit, FALSE);
  WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);
  WdfDeviceInitSetPowerNotPageable(DeviceInit);
  NTSTATUS s = WdfDeviceInitAssignSDDLString(DeviceInit, &kDeviceSddl);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfDeviceInitAssignSDDLString(status[0x%x])\n", (unsigned)s);
    return s;
  }

  WDF_FILEOBJECT_CONFIG file_config;
  WDF_FILEOBJECT_CONFIG_INIT(&file_config, evtDeviceFileCreate, evtFileClose, evtFileCleanup);
  WDF_OBJECT_ATTRIBUTES file_attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&file_attrs, FILE_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &file_config, &file_attrs);

  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, vmbridge_info_t);
  attrs.EvtCleanupCallback = Vmbridge_EvtDeviceContextCleanup;
  WDFDEVICE device = nullptr;
  // On failure nothing has been allocated yet, so the cleanup callback has no ordinal to release.
  s = WdfDeviceCreate(&DeviceInit, &attrs, &device);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error WdfDeviceCreate(status[0x%x])\n", (unsigned)s);
    return s;
  }

  WDF_DEVICE_POWER_CAPABILITIES caps;
  WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
  caps.DeviceD1 = WdfTrue;
  caps.WakeFromD1 = WdfTrue;
  caps.DeviceWake = PowerDeviceD1;
  caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
  caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
  caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
  WdfDeviceSetPowerCapabilities(device, &caps);
  WdfDeviceSetSpecialFileSupport(device, WdfSpecialFilePaging, TRUE);
  WdfDeviceSetSpecialFileSupport(device, WdfSpecialFileHibernation, TRUE);
  WdfDeviceSetSpecialFileSupport(device, WdfSpecialFileDump, TRUE);

  vmbridge_info_t *xi = GetDeviceContext(device);
  // Zeroing leaves ordinal_taken at 0 until the interface and registry steps succeed, so
  // Vmbridge_EvtDeviceContextCleanup releases nothing for a device that failed earlier.
  RtlZeroMemory(xi, sizeof(*xi));
  // Once, with the context: the clean-up of a handle of an earlier start may
  // hold these while the device starts again.
  KeInitializeMutex(&xi->file_lock, 0);
  ExInitializeFastMutex(&xi->pidToMemMap_mutex);

  WDF_IO_QUEUE_CONFIG queue_config;
  // With parallel dispatch, evtDeviceIoCtl may run for several requests at once.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
  queue_config.EvtIoDeviceControl = evtDeviceIoCtl;
  queue_config.EvtIoStop = evtIoStop;
  s = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &xi->default_queue);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error creating queue 0x%x\n", (unsigned)s);
    return s;
  }

  vmbridge_log(name, LOG_INFO, "use event channel interrupt!\n");
  xi->peer_alive = 0;
  xi->ack_wait_s = 0;
  xi->heartbeat_seen = 0;
  xi->heartbeat_misses = 0;
  KeInitializeSpinLock(&xi->heartbeat_lock);

  WDF_TIMER_CONFIG timer_config;
  WDF_OBJECT_ATTRIBUTES timer_attrs;
  // The heartbeat fires every 5000 ms. Automatic serialization runs it under the device's
  // synchronization lock, and because the device is its parent it is deleted with the device.
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timer_config, HeartEvtTimerFunc, 5000);
  timer_config.AutomaticSerialization = TRUE;
  timer_config.TolerableDelay = 0;
  WDF_OBJECT_ATTRIBUTES_INIT(&timer_attrs);
  timer_attrs.ParentObject = reinterpret_cast<WDFOBJECT>(device);
  s = WdfTimerCreate(&timer_config, &timer_attrs, &xi->heartbeat_timer);
  if (!NT_SUCCESS(s)) return s;

  // The same attributes are reused, so this 1000 ms handshake timer also has the device as its
  // parent.
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timer_config, EvtEvtchnTimerFunc, 1000);
  timer_config.AutomaticSerialization = TRUE;
  timer_config.TolerableDelay = 0;
  s = WdfTimerCreate(&timer_config, &timer_attrs, &xi->evtchn_timer);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error creating evtchn timer 0x%x\n", (unsigned)s);
    return s;
  }

  xi->b_evtchn_has_ready = 0;
  vmbridge_log(name, LOG_INFO, "g_vmbridge_dev_nums_in_gsd_vm=%d\n", (int)g_vmbridge_dev_nums_in_gsd_vm);
  LONG ordinal = take_device_ordinal();
  if (ordinal < 0) {
    vmbridge_log(name, LOG_ERROR, "Error the number of vmbridge devices is greater than %d in gsd vm!\n",
                 VMBRIDGE_MAX_DEVICES);
    return STATUS_UNSUCCESSFUL;
  }
  // The ordinal chooses this device's interface GUID; the reference string is the same for every
  // device.
  s = WdfDeviceCreateDeviceInterface(device, &interface_guid_table[ordinal], &kReferenceString);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error registering device interface 0x%x\n", (unsigned)s);
    return s;
  }
  ULONG span = device_ordinal_span();
  // The span is taken before this ordinal's bit is set, so the new ordinal is folded in. With 0
  // and 1 in use and a new ordinal 2, the span is 2 and ordinal+1 is 3, so 3 is written. With 0
  // and 2 in use and a new ordinal 1, 3 is written.
  s = write_device_count(name, span > ULONG(ordinal) + 1 ? span : ULONG(ordinal) + 1);
  if (!NT_SUCCESS(s)) return s;
  // The bit is set only after the registry write succeeds, so a failed write leaves the ordinal
  // free for the next device.
  g_device_ordinals |= 1u << ordinal;
  g_vmbridge_dev_nums_in_gsd_vm = count_bits(g_device_ordinals);
  xi->device_ordinal = ULONG(ordinal);
  xi->ordinal_taken = 1;

  // Manual queues hold requests until a handler retrieves them; a failure is logged and the loop
  // goes on to the next port.
  for (int i = 0; i < PORT_COUNT; ++i) {
    WDF_IO_QUEUE_CONFIG manual;
    WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
    s = WdfIoQueueCreate(device, &manual, WDF_NO_OBJECT_ATTRIBUTES, &xi->port_queue[i]);
    if (!NT_SUCCESS(s)) vmbridge_log(name, LOG_ERROR, "Error creating queue 0x%x\n", (unsigned)s);
  }
  // From here on evtDeviceQueryRemove allows removal.
  xi->device_added = 1;
  return s;
}

void Vmbridge_EvtDeviceContextCleanup(WDFOBJECT device) {
  vmbridge_info_t *xi = GetDeviceContext(device);
  // The guard releases the ordinal at most once, and only for a device that took one.
  if (!xi || !xi->ordinal_taken) return;
  xi->ordinal_taken = 0;
  release_device_ordinal(xi->device_ordinal);
  // The count follows the ordinals still in use; the GSD VM's unload removes it.
  write_device_count("Vmbridge_EvtDeviceContextCleanup", device_ordinal_span());
}

// Hardware release does nothing beyond reporting success.
NTSTATUS evtDeviceReleaseHardware(WDFDEVICE, WDFCMRESLIST) { return STATUS_SUCCESS; }

NTSTATUS evtDeviceQueryRemove(WDFDEVICE device) {
  return GetDeviceContext(device)->device_added ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Special-file usage is only logged; the request is always accepted.
void evtDeviceUsageNotification(WDFDEVICE, WDF_SPECIAL_FILE_TYPE type, BOOLEAN in_path) {
  const char *name = "evtDeviceUsageNotification";
  switch (type) {
    case WdfSpecialFilePaging:
      vmbridge_log(name, LOG_INFO, "notification_type = Paging, flag = %d\n", (int)in_path);
      break;
    case WdfSpecialFileHibernation:
      vmbridge_log(name, LOG_INFO, "notification_type = Hibernation, flag = %d\n", (int)in_path);
      break;
    case WdfSpecialFileDump:
      vmbridge_log(name, LOG_INFO, "notification_type = Dump, flag = %d\n", (int)in_path);
      break;
    default:
      vmbridge_log(name, LOG_INFO, "notification_type = %d, flag = %d\n", (int)type, (int)in_path);
      break;
  }
}

// Only when g_is_gsd is exactly 1 is the count removed; in any other VM the value is left in
// place.
void Vmbridge_EvtDriverUnload(WDFDRIVER) {
  if (g_is_gsd != 1) return;
  const char *name = "Vmbridge_EvtDriverUnload";
  WDFKEY key = nullptr;
  NTSTATUS s = WdfRegistryOpenKey(nullptr, &kParametersKey, kKeyAccess, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(s)) {
    vmbridge_log(name, LOG_ERROR, "Error opening vmbridge_dev_nums key %08x\n", (unsigned)s);
    return;
  }
  s = WdfRegistryRemoveValue(key, &kDevNumsValue);
  if (!NT_SUCCESS(s)) vmbridge_log(name, LOG_ERROR, "Error WdfRegistryRemoveValue %08x\n", (unsigned)s);
  WdfRegistryClose(key);
}
