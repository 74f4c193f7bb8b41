// SetupAPI device-information lists and device install parameters, and the
// device installer that drives co-installers through an installation.
#include "device_install.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "devinfo.h"

using namespace sim;

namespace {

BOOL fail(DWORD e) {
  set_error(e);
  return FALSE;
}

// The element that `dev` names in `s`, as its index; -1 (error set) when the
// record is malformed or names no element of this set.
long element_of(DevInfoSet &s, PSP_DEVINFO_DATA dev) {
  if (dev->cbSize != sizeof(SP_DEVINFO_DATA)) {
    set_error(ERROR_INVALID_USER_BUFFER);
    return -1;
  }
  for (size_t i = 0; i < s.devices.size(); ++i)
    if (s.devices[i].id == dev->Reserved) return long(i);
  set_error(ERROR_INVALID_PARAMETER);
  return -1;
}

// The install parameters of the element, or of the set when dev is null.
InstallParams *params_of(DevInfoSet &s, PSP_DEVINFO_DATA dev) {
  if (!dev) return &s.params;
  long i = element_of(s, dev);
  return i < 0 ? nullptr : &s.devices[size_t(i)].params;
}

std::string device_name(DevInfoSet &s, PSP_DEVINFO_DATA dev) {
  long i = dev ? element_of(s, dev) : -1;
  return i < 0 ? std::string() : s.devices[size_t(i)].instance_id;
}

// The parameters that a get or set call names; null (error set) when the set,
// the element or the caller's record is not right. The record must be the
// narrow one.
InstallParams *params_for_call(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DEVINSTALL_PARAMS_A p,
                               std::shared_ptr<DevInfoSet> *set) {
  *set = info_set(h);
  InstallParams *ip = *set ? params_of(**set, dev) : nullptr;
  if (!ip) return nullptr;
  if (!p || p->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    set_error(p ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ip;
}

typedef DWORD(CALLBACK *CoInstallerEntry)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

struct LoadedCoInstallers {
  std::vector<HMODULE> modules;
  std::vector<CoInstallerEntry> entries;
  ~LoadedCoInstallers() {
    for (HMODULE m : modules) FreeLibrary(m);
  }
};

// Loads "file.dll,Entry" from System32; false when the file or entry is missing.
bool load_coinstaller(const std::string &spec, LoadedCoInstallers &out) {
  size_t comma = spec.find(',');
  std::string file = spec.substr(0, comma);
  std::string entry = comma == std::string::npos ? "CoDeviceInstall" : spec.substr(comma + 1);
  char sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryA(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  HMODULE m = LoadLibraryA((std::string(sysdir) + "\\" + file).c_str());
  if (!m) return false;
  out.modules.push_back(m);
  FARPROC f = GetProcAddress(m, entry.c_str());
  if (!f) return false;
  out.entries.push_back(reinterpret_cast<CoInstallerEntry>(reinterpret_cast<void *>(f)));
  return true;
}

// The requests of a device installation, in the device installer's order.
const DI_FUNCTION kInstallSteps[] = {
    DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL,  DIF_INSTALLDEVICEFILES,           DIF_REGISTER_COINSTALLERS,
    DIF_INSTALLINTERFACES,   DIF_INSTALLDEVICE,  DIF_NEWDEVICEWIZARD_FINISHINSTALL,
};

}  // namespace

namespace sim {

DeviceInstallResult install_device(HDEVINFO set, PSP_DEVINFO_DATA dev, const std::vector<std::string> &coinstallers) {
  DeviceInstallResult r;
  auto s = info_set(set);
  if (!s || !params_of(*s, dev)) {
    r.error = last_error();
    return r;
  }
  LoadedCoInstallers co;
  for (auto &spec : coinstallers)
    if (!load_coinstaller(spec, co)) r.error = ERROR_INVALID_COINSTALLER;
  for (DI_FUNCTION dif : kInstallSteps) {
    if (r.error != NO_ERROR) break;
    std::vector<size_t> post;
    for (size_t i = 0; i < co.entries.size() && r.error == NO_ERROR; ++i) {
      COINSTALLER_CONTEXT_DATA ctx = {FALSE, NO_ERROR, nullptr};
      DWORD e = co.entries[i](dif, set, dev, &ctx);
      if (e == ERROR_DI_POSTPROCESSING_REQUIRED) post.push_back(i);
      else if (e != NO_ERROR) r.error = e;
    }
    if (r.error != NO_ERROR) break;
    // The default class installer starts the new device unless told not to.
    if (dif == DIF_INSTALLDEVICE) r.started = !(params_of(*s, dev)->Flags & DI_DONOTCALLCONFIGMG);
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
      COINSTALLER_CONTEXT_DATA ctx = {TRUE, NO_ERROR, nullptr};
      co.entries[*it](dif, set, dev, &ctx);
    }
  }
  r.restart_required = (params_of(*s, dev)->Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0;
  append_record("device_install", {{"device", device_name(*s, dev)},
                                   {"error", r.error},
                                   {"restart_required", r.restart_required},
                                   {"started", r.started}});
  return r;
}

}  // namespace sim

extern "C" {

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *, HWND) {
  if (auto e = fault("setupapi.create_list")) {
    set_error(*e);
    return INVALID_HANDLE_VALUE;
  }
  return add_handle(std::make_shared<DevInfoSet>());
}

BOOL WINAPI SetupDiCreateDeviceInfoA(HDEVINFO h, PCSTR name, const GUID *class_guid, PCSTR, HWND, DWORD flags,
                                     PSP_DEVINFO_DATA out) {
  auto s = info_set(h);
  if (!s) return FALSE;
  if (!name || !*name || !class_guid) return fail(ERROR_INVALID_PARAMETER);
  if (out && out->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::string id = name;
  if (flags & DICD_GENERATE_ID) {
    char n[16];
    snprintf(n, sizeof(n), "%04zu", s->devices.size());
    id = "ROOT\\" + id + "\\" + n;
  }
  for (auto &d : s->devices)
    if (iequals(d.instance_id, id)) return fail(ERROR_DEVINST_ALREADY_EXISTS);
  static std::atomic<ULONG_PTR> last_id{0};
  DevInfoElement e;
  e.id = ++last_id;
  e.instance_id = id;
  e.class_guid = *class_guid;
  e.dev_inst = DWORD(e.id);
  s->devices.push_back(e);
  if (out) {
    out->ClassGuid = e.class_guid;
    out->DevInst = e.dev_inst;
    out->Reserved = e.id;
  }
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DEVINSTALL_PARAMS_A p) {
  std::shared_ptr<DevInfoSet> s;
  InstallParams *ip = params_for_call(h, dev, p, &s);
  if (!ip) return FALSE;
  if (auto e = fault("setupapi.get_install_params")) return fail(*e);
  *p = *ip;
  return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsA(HDEVINFO h, PSP_DEVINFO_DATA dev, PSP_DEVINSTALL_PARAMS_A p) {
  std::shared_ptr<DevInfoSet> s;
  InstallParams *ip = params_for_call(h, dev, p, &s);
  if (!ip) return FALSE;
  if (!memchr(p->DriverPath, 0, MAX_PATH)) return fail(ERROR_INVALID_PARAMETER);
  if ((p->Flags & DI_NOVCP) && (!p->FileQueue || p->FileQueue == INVALID_HANDLE_VALUE)) return fail(ERROR_INVALID_FLAGS);
  if (auto e = fault("setupapi.set_install_params")) return fail(*e);
  static_cast<SP_DEVINSTALL_PARAMS_A &>(*ip) = *p;
  append_record("device_install_params",
                {{"device", device_name(*s, dev)}, {"flags", p->Flags}, {"flags_ex", p->FlagsEx}});
  return TRUE;
}

}  // extern "C"
