// The PnP manager and power policy of a simulated VM: loads the driver and
// moves its devices through add, start (prepare hardware, D0 entry), sleep,
// stop and removal, in the order the framework calls the driver.
#include <map>

#include "sim/kernel/wdf_internal.h"

namespace sim::kernel {
namespace {

// The WDM driver object passed to DriverEntry; load_driver zeroes it before each load, so nothing
// is left over from an earlier load.
DRIVER_OBJECT g_wdm_driver;
// Held globally because RtlInitUnicodeString only points the UNICODE_STRING at this buffer, so the
// buffer must outlive load_driver.
std::wstring g_registry_path;
// Maps slot numbers to devices; numbers come from g_next_slot and are not reused, so removing slot
// 0 leaves slot 1 as it is.
std::map<int, Device *> g_slots;
int g_next_slot = 0;

// Returns null for a slot that was never assigned or was already removed; the callers below turn
// that into STATUS_INVALID_DEVICE_STATE or an empty result.
Device *slot_device(int slot) {
  auto it = g_slots.find(slot);
  return it == g_slots.end() ? nullptr : it->second;
}

// Writes the status as eight hex digits (STATUS_SUCCESS gives "0x00000000"); slot -1 marks events
// that concern the whole driver.
void pnp_record(const char *event, int slot, NTSTATUS status) {
  char s[16];
  snprintf(s, sizeof(s), "0x%08lX", (unsigned long)(ULONG)status);
  append_record("pnp", {{"event", event}, {"slot", slot}, {"status", s}});
}

// Builds one descriptor per resource, filling only the type, start and length through the Generic
// member and zeroing the rest; the caller owns the returned list.
ResourceList *make_list(const std::vector<Resource> &resources) {
  auto *l = new ResourceList;
  for (auto &r : resources) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d;
    memset(&d, 0, sizeof(d));
    d.Type = r.type;
    d.u.Generic.Start.QuadPart = LONGLONG(r.start);
    d.u.Generic.Length = r.len;
    l->list.push_back(d);
  }
  return l;
}

// Framework callbacks run at passive level in a system thread.
template <class F>
NTSTATUS at_passive(F f) {
  // A callback reached above passive level stops the run with a bug check instead of running.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x9A9, 0);
  return f();
}

// D0 exit towards `target`, interrupts still enabled first; the status of D0 exit.
NTSTATUS d0_exit(Device *d, WDF_POWER_DEVICE_STATE target) {
  WDFDEVICE h = handle_of<WDFDEVICE>(d);
  auto &pnp = d->init.pnp;
  // The pre-interrupts-disabled callback's status is discarded; only D0 exit's status is returned,
  // and success when the driver has no D0 exit.
  if (pnp.EvtDeviceD0ExitPreInterruptsDisabled) {
    at_passive([&] { return pnp.EvtDeviceD0ExitPreInterruptsDisabled(h, target); });
  }
  return pnp.EvtDeviceD0Exit ? at_passive([&] { return pnp.EvtDeviceD0Exit(h, target); }) : STATUS_SUCCESS;
}

// The framework's end of a device: its timers stop, its cleanup runs and its
// objects go; requests still held in its queues are cancelled.
void destroy_device(Device *d) {
  // Every timer is shut down before cleanup runs but deleted only afterwards, so cleanup may still
  // touch the timer objects.
  for (Timer *t : d->timers) t->shutdown();
  d->run_cleanup(handle_of<WDFOBJECT>(d));
  for (Timer *t : d->timers) delete t;
  for (Queue *q : d->queues) {
    // Requests still queued are cancelled before their queue is deleted.
    cancel_queued(q, nullptr);
    delete q;
  }
  delete d;
}

}  // namespace

NTSTATUS load_driver(DriverEntryFn entry, const std::string &service_name) {
  memset(&g_wdm_driver, 0, sizeof(g_wdm_driver));
  // For example, service "foo" gives the path "...\Services\foo".
  g_registry_path = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + from_utf8(service_name);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, g_registry_path.c_str());
  NTSTATUS s = at_passive([&] { return entry(&g_wdm_driver, &path); });
  pnp_record("driver_entry", -1, s);
  return s;
}

void unload_driver() {
  Driver *d = the_driver();
  // The unload record is written even when no driver is loaded or the driver has no unload
  // callback.
  if (d && d->config.EvtDriverUnload) d->config.EvtDriverUnload(handle_of<WDFDRIVER>(d));
  pnp_record("unload", -1, STATUS_SUCCESS);
}

NTSTATUS add_device(int *slot) {
  Driver *drv = the_driver();
  if (!drv || !drv->config.EvtDriverDeviceAdd) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE_INIT init;
  // Drains earlier creations first, so the list read after the callback holds only devices that
  // this add created.
  take_created_devices();
  NTSTATUS s = at_passive([&] { return drv->config.EvtDriverDeviceAdd(handle_of<WDFDRIVER>(drv), &init); });
  int n = g_next_slot;
  // The device that the add callback created, if it got that far.
  Device *d = nullptr;
  // If the callback created several devices, the last one is kept.
  for (Device *created : take_created_devices()) d = created;
  if (!NT_SUCCESS(s)) {
    // The framework discards a device whose add failed.
    if (d) destroy_device(d);
    pnp_record("add", -1, s);
    return s;
  }
  // A successful add that created no device is treated as a failure and takes no slot.
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  d->slot = n;
  g_slots[n] = d;
  // The slot counter advances only after a successful add, so failed adds leave no gaps.
  ++g_next_slot;
  if (slot) *slot = n;
  pnp_record("add", n, s);
  return s;
}

NTSTATUS start_device(int slot, const std::vector<Resource> &resources) {
  Device *d = slot_device(slot);
  if (!d || d->in_d0) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE h = handle_of<WDFDEVICE>(d);
  auto &pnp = d->init.pnp;
  // Both lists are built from the same resources and freed on return; the translated descriptors
  // are copied into d->resources so that stop_device can rebuild the list.
  std::unique_ptr<ResourceList> raw(make_list(resources)), translated(make_list(resources));
  NTSTATUS s = STATUS_SUCCESS;
  if (pnp.EvtDevicePrepareHardware) {
    s = at_passive([&] {
      return pnp.EvtDevicePrepareHardware(h, handle_of<WDFCMRESLIST>(raw.get()),
                                          handle_of<WDFCMRESLIST>(translated.get()));
    });
  }
  pnp_record("prepare_hardware", slot, s);
  if (!NT_SUCCESS(s)) return s;
  d->prepared = true;
  d->resources = translated->list;
  // A fresh start enters D0 from WdfPowerDeviceD3Final.
  if (pnp.EvtDeviceD0Entry) s = at_passive([&] { return pnp.EvtDeviceD0Entry(h, WdfPowerDeviceD3Final); });
  pnp_record("d0_entry", slot, s);
  // A failed D0 entry undoes prepare: release hardware runs (its status is ignored) and the device
  // is left unprepared, so it can be started again.
  if (!NT_SUCCESS(s)) {
    if (pnp.EvtDeviceReleaseHardware) pnp.EvtDeviceReleaseHardware(h, handle_of<WDFCMRESLIST>(translated.get()));
    d->prepared = false;
    return s;
  }
  if (pnp.EvtDeviceD0EntryPostInterruptsEnabled) {
    s = at_passive([&] { return pnp.EvtDeviceD0EntryPostInterruptsEnabled(h, WdfPowerDeviceD3Final); });
  }
  // Queues start before interfaces are published, so a client that finds an interface can be
  // served.
  d->in_d0 = true;
  start_power_managed_queues(d);
  publish_interfaces(d);
  return s;
}

NTSTATUS stop_device(int slot) {
  Device *d = slot_device(slot);
  if (!d || !d->prepared) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE h = handle_of<WDFDEVICE>(d);
  auto &pnp = d->init.pnp;
  // Interfaces are withdrawn first so no new client finds the device, and queues stop before D0
  // exit so nothing is dispatched while it powers down.
  withdraw_interfaces(d, false);
  if (d->in_d0) {
    stop_power_managed_queues(d);
    pnp_record("d0_exit", slot, d0_exit(d, WdfPowerDeviceD3Final));
    d->in_d0 = false;
  }
  // Release hardware receives only a translated list, rebuilt from the descriptors saved at start.
  std::unique_ptr<ResourceList> translated(new ResourceList);
  translated->list = d->resources;
  NTSTATUS s = STATUS_SUCCESS;
  if (pnp.EvtDeviceReleaseHardware) {
    s = at_passive([&] { return pnp.EvtDeviceReleaseHardware(h, handle_of<WDFCMRESLIST>(translated.get())); });
  }
  d->prepared = false;
  pnp_record("release_hardware", slot, s);
  return s;
}

NTSTATUS remove_device(int slot, bool query_first) {
  Device *d = slot_device(slot);
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE h = handle_of<WDFDEVICE>(d);
  // Query remove runs only when the caller asks for it and the callback exists; a failure vetoes
  // the removal and leaves the device untouched.
  if (query_first && d->init.pnp.EvtDeviceQueryRemove) {
    NTSTATUS s = at_passive([&] { return d->init.pnp.EvtDeviceQueryRemove(h); });
    pnp_record("query_remove", slot, s);
    if (!NT_SUCCESS(s)) return s;
  }
  // A prepared device is stopped first, so release hardware runs before the device's cleanup.
  if (d->prepared) stop_device(slot);
  close_connections(d);
  withdraw_interfaces(d, true);
  destroy_device(d);
  g_slots.erase(slot);
  pnp_record("removed", slot, STATUS_SUCCESS);
  // What the driver allocated for its devices must be back once none is left.
  if (g_slots.empty()) {
    // The leak checks run only when the last device goes: with slots 0 and 1, removing 0 checks
    // nothing and then removing 1 runs them.
    check_pool_leaks("last device removed");
    check_mapping_leaks("last device removed");
  }
  return STATUS_SUCCESS;
}

NTSTATUS sleep_device(int slot, WDF_POWER_DEVICE_STATE target) {
  Device *d = slot_device(slot);
  if (!d || !d->in_d0) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE h = handle_of<WDFDEVICE>(d);
  auto &pnp = d->init.pnp;
  // The device goes through D0 exit to `target` and straight back through D0 entry from `target`
  // in one call; the D0 exit status is not used.
  stop_power_managed_queues(d);
  d0_exit(d, target);
  NTSTATUS s = STATUS_SUCCESS;
  if (pnp.EvtDeviceD0Entry) s = at_passive([&] { return pnp.EvtDeviceD0Entry(h, target); });
  if (NT_SUCCESS(s) && pnp.EvtDeviceD0EntryPostInterruptsEnabled) {
    s = at_passive([&] { return pnp.EvtDeviceD0EntryPostInterruptsEnabled(h, target); });
  }
  // Queues restart only when both entry callbacks succeed.
  if (NT_SUCCESS(s)) start_power_managed_queues(d);
  pnp_record("sleep", slot, s);
  return s;
}

NTSTATUS usage_notification(int slot, WDF_SPECIAL_FILE_TYPE type, bool in_path) {
  Device *d = slot_device(slot);
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  // Always returns success, because the callback's result is not read.
  if (d->init.pnp.EvtDeviceUsageNotification) {
    d->init.pnp.EvtDeviceUsageNotification(handle_of<WDFDEVICE>(d), type, in_path ? TRUE : FALSE);
  }
  return STATUS_SUCCESS;
}

size_t driver_owned_requests(int slot) {
  Device *d = slot_device(slot);
  if (!d) return 0;
  // power_mu guards the set of requests the driver owns.
  std::lock_guard<std::mutex> g(d->power_mu);
  return d->owned.size();
}

std::vector<WDFFILEOBJECT> open_files(int slot) {
  Device *d = slot_device(slot);
  return d ? open_files_of(d) : std::vector<WDFFILEOBJECT>{};
}

WDFDEVICE device_handle(int slot) { return handle_of<WDFDEVICE>(slot_device(slot)); }

std::vector<int> device_slots() {
  std::vector<int> v;
  // Slots come out in ascending order because std::map is ordered.
  for (auto &kv : g_slots) v.push_back(kv.first);
  return v;
}

}  // namespace sim::kernel
