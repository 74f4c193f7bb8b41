// Framework objects: contexts, the driver, device creation and its settings,
// device interfaces, resource lists and the registry.
#include <cstring>

#include "sim/core/registry_store.h"
#include "sim/kernel/wdf_internal.h"
#include "sim/win32/sim_win32.h"

namespace sim::kernel {

// Each object frees its own context buffer, if it has one, when the object is destroyed.
WdfObject::~WdfObject() = default;

// A null attrs leaves the object with no cleanup callback and no context. The cleanup callback is
// recorded even when no context type is given.
void WdfObject::set_context(const WDF_OBJECT_ATTRIBUTES *attrs) {
  if (!attrs) return;
  cleanup = attrs->EvtCleanupCallback;
  if (!attrs->ContextTypeInfo) return;
  context_name = attrs->ContextTypeInfo->ContextName;
  // A nonzero ContextSizeOverride replaces the size declared by the type info.
  context_size = attrs->ContextSizeOverride ? attrs->ContextSizeOverride : attrs->ContextTypeInfo->ContextSize;
  // Rounds up to whole max_align_t units so the context is aligned for any type. For example,
  // where max_align_t is 16 bytes, a 20-byte context gives n = (20 + 15) / 16 = 2, which is 32
  // bytes.
  size_t n = (context_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  context.reset(new std::max_align_t[n ? n : 1]);
  memset(context.get(), 0, n * sizeof(std::max_align_t));
}

// The cleaned_up flag makes the cleanup callback run at most once, however often the object is
// deleted.
void WdfObject::run_cleanup(WDFOBJECT self) {
  if (cleaned_up) return;
  cleaned_up = true;
  if (cleanup) cleanup(self);
}

namespace {

// Only one driver exists at a time. It stays null until WdfDriverCreate succeeds.
Driver *g_driver = nullptr;
// Devices gather here from WdfDeviceCreate until take_created_devices hands them over.
std::vector<Device *> g_created;

std::string utf8_of(PCUNICODE_STRING u) {
  if (!u || !u->Buffer) return "";
  // Length counts bytes and the buffer need not end in a terminator. For example, Length 10 gives
  // 5 wide characters.
  return to_utf8(std::wstring(u->Buffer, u->Length / sizeof(WCHAR)));
}

// "\Registry\Machine\X" is HKLM\X.
std::string registry_path(const std::string &kernel_path) {
  const std::string prefix = "\\registry\\machine\\";
  // The prefix is matched without regard to case, but the rest keeps its own case. For example,
  // "\REGISTRY\Machine\System\X" becomes "HKLM\System\X". Other paths pass through unchanged.
  if (lower(kernel_path).rfind(prefix, 0) == 0) return "HKLM\\" + kernel_path.substr(prefix.size());
  return kernel_path;
}

// A key object for `path`, when the key exists.
NTSTATUS open_key(const std::string &path, WDFKEY *key) {
  // A key is only opened, never created. A missing key gives STATUS_OBJECT_NAME_NOT_FOUND and
  // leaves *key untouched.
  if (!reg::key_exists(machine_dir(), path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto *k = new RegistryKey;
  k->path = path;
  *key = handle_of<WDFKEY>(k);
  return STATUS_SUCCESS;
}

}  // namespace

Driver *the_driver() { return g_driver; }

std::vector<Device *> take_created_devices() {
  std::vector<Device *> v;
  // The swap returns every device created since the last call and leaves the list empty, so no
  // device is handed out twice.
  v.swap(g_created);
  return v;
}

}  // namespace sim::kernel

using namespace sim::kernel;

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT h, PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
  WdfObject *o = as<WdfObject>(h);
  // Returns null unless the object's recorded context name matches the requested type.
  if (!o || !info || o->context_name != info->ContextName) return nullptr;
  return o->context.get();
}

void WdfObjectDelete(WDFOBJECT h) {
  WdfObject *o = as<WdfObject>(h);
  if (!o) return;
  o->run_cleanup(h);
  // Registry keys are freed here. Other objects only have their cleanup run.
  if (auto *k = dynamic_cast<RegistryKey *>(o)) delete k;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT wdm, PCUNICODE_STRING registry_path_u, PWDF_OBJECT_ATTRIBUTES attrs,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER *out) {
  if (sim::fault("wdf.driver_create")) return STATUS_INSUFFICIENT_RESOURCES;
  auto *d = new Driver;
  d->set_context(attrs);
  // The config is copied, so the caller's structure need not outlive the call.
  d->config = *config;
  d->wdm = wdm;
  d->service_key = registry_path(utf8_of(registry_path_u));
  delete g_driver;  // a driver loaded again replaces the old one
  g_driver = d;
  if (out) *out = handle_of<WDFDRIVER>(d);
  return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void) { return handle_of<WDFDRIVER>(g_driver); }

// ---- registry ----

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER h, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES, WDFKEY *key) {
  Driver *d = as<Driver>(h);
  // Registry access is allowed only at passive level. At any other level the check stops the
  // machine before the handle is even looked at.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x8E1, 0);
  if (!d || sim::fault("wdf.registry_open")) return STATUS_UNSUCCESSFUL;
  // Opens the Parameters subkey under the service key derived from the registry path given to
  // WdfDriverCreate. The subkey must already exist.
  return open_key(d->service_key + "\\Parameters", key);
}

NTSTATUS WdfRegistryOpenKey(WDFKEY parent, PCUNICODE_STRING name, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES,
                            WDFKEY *key) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x8E2, 0);
  if (sim::fault("wdf.registry_open")) return STATUS_UNSUCCESSFUL;
  std::string path = registry_path(utf8_of(name));
  // With a parent, the name is taken as relative to the parent's path. Without one, it must be a
  // full kernel path.
  if (parent) path = as<RegistryKey>(parent)->path + "\\" + path;
  return open_key(path, key);
}

NTSTATUS WdfRegistryQueryValue(WDFKEY h, PCUNICODE_STRING name, ULONG len, PVOID value, PULONG got, PULONG type) {
  RegistryKey *k = as<RegistryKey>(h);
  if (!k) return STATUS_INVALID_PARAMETER;
  auto v = sim::reg::get_value(sim::machine_dir(), k->path, utf8_of(name));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The size and type are reported before the length check, so a caller can query with len 0 to
  // learn the size. For example, a 4-byte value queried with len 2 sets *got to 4, copies nothing
  // and returns STATUS_BUFFER_OVERFLOW.
  if (got) *got = ULONG(v->data.size());
  if (type) *type = v->type;
  if (v->data.size() > len) return STATUS_BUFFER_OVERFLOW;
  if (value && !v->data.empty()) memcpy(value, v->data.data(), v->data.size());
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY h, PCUNICODE_STRING name, ULONG value) {
  RegistryKey *k = as<RegistryKey>(h);
  if (!k) return STATUS_INVALID_PARAMETER;
  if (sim::fault("wdf.registry_write")) return STATUS_UNSUCCESSFUL;
  sim::reg::set_dword(sim::machine_dir(), k->path, utf8_of(name), value);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryRemoveValue(WDFKEY h, PCUNICODE_STRING name) {
  RegistryKey *k = as<RegistryKey>(h);
  if (!k) return STATUS_INVALID_PARAMETER;
  if (sim::fault("wdf.registry_write")) return STATUS_UNSUCCESSFUL;
  bool removed = false;
  std::string value_name = utf8_of(name);
  // The lambda returns true only when it erased a value.
  sim::reg::with_tree(sim::machine_dir(), [&](sim::reg::Key &root) {
    sim::reg::Key *key = sim::reg::find(root, sim::reg::split_key_path(k->path));
    if (!key) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      // Value names match without regard to case, and only the first match is erased.
      if (sim::iequals(it->name, value_name)) {
        key->values.erase(it);
        removed = true;
        return true;
      }
    }
    return false;
  });
  return removed ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Closing frees the key without running any cleanup callback.
void WdfRegistryClose(WDFKEY h) { delete as<RegistryKey>(h); }

// ---- device initialisation and creation ----

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS cb) {
  init->data.pnp = *cb;
}
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG type) { init->data.device_type = type; }
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, BOOLEAN exclusive) { init->data.exclusive = exclusive; }
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE type) { init->data.io_type = type; }
void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT init) { init->data.power_not_pageable = true; }

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT init, PCUNICODE_STRING sddl) {
  init->data.sddl = utf8_of(sddl);
  return STATUS_SUCCESS;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES attrs) {
  init->data.file = *config;
  if (attrs) {
    init->data.file_attrs = *attrs;
    init->data.has_file_attrs = true;
  }
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *init, PWDF_OBJECT_ATTRIBUTES attrs, WDFDEVICE *out) {
  if (sim::fault("wdf.device_create")) return STATUS_INSUFFICIENT_RESOURCES;
  auto *d = new Device;
  d->set_context(attrs);
  // The device keeps its own copy of the init settings, so the init structure can be given up
  // below.
  d->init = (*init)->data;
  d->driver = the_driver();
  // Power capabilities start from their initialised defaults. WdfDeviceSetPowerCapabilities later
  // replaces the whole structure.
  WDF_DEVICE_POWER_CAPABILITIES_INIT(&d->power_caps);
  g_created.push_back(d);
  *out = handle_of<WDFDEVICE>(d);
  *init = nullptr;  // the framework owns it now
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceSetPowerCapabilities(WDFDEVICE h, PWDF_DEVICE_POWER_CAPABILITIES caps) {
  as<Device>(h)->power_caps = *caps;
  return STATUS_SUCCESS;
}

void WdfDeviceSetSpecialFileSupport(WDFDEVICE h, WDF_SPECIAL_FILE_TYPE type, BOOLEAN supported) {
  // Types outside the open range between WdfSpecialFileUndefined and WdfSpecialFileMax are ignored
  // without any error.
  if (type > WdfSpecialFileUndefined && type < WdfSpecialFileMax) as<Device>(h)->special_files[type] = supported;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE h, const GUID *guid, PCUNICODE_STRING reference) {
  if (sim::fault("wdf.create_interface")) return STATUS_INSUFFICIENT_RESOURCES;
  Device *d = as<Device>(h);
  auto i = std::make_unique<Interface>();
  // The GUID is stored as text.
  i->guid = sim::guid_string(*guid);
  i->reference = utf8_of(reference);
  d->interfaces.push_back(std::move(i));
  return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE h) { return handle_of<WDFDRIVER>(as<Device>(h)->driver); }

// ---- resources ----

ULONG WdfCmResourceListGetCount(WDFCMRESLIST h) { return ULONG(as<ResourceList>(h)->list.size()); }

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST h, ULONG i) {
  ResourceList *l = as<ResourceList>(h);
  // An index past the end gives null.
  return i < l->list.size() ? &l->list[i] : nullptr;
}

}  // extern "C"
