// COM's initialisation, security and object creation, as far as the product
// uses them.
#include "sim/vss/com_runtime.h"

#include <vsadmin.h>

#include <windows.h>

#include <atomic>

#include "sim/core/registry_store.h"
#include "sim/win32/sim_win32.h"

namespace sim::vss {

namespace {
// Per-thread count of CoInitializeEx calls not yet matched by CoUninitialize. Zero means COM is
// not initialised on this thread, which CoInitializeSecurity and CoCreateInstance check.
thread_local int t_com_inits = 0;
// Apartment mode set by the first initialisation on this thread. While the count is above zero, a
// later call with a different mode gets RPC_E_CHANGED_MODE.
thread_local DWORD t_com_mode = 0;
// Shared by all threads of the process. The exchange means only the first CoInitializeSecurity
// sees false, and every later call gets RPC_E_TOO_LATE.
std::atomic<bool> g_security_set{false};
}  // namespace

HRESULT fault_hr(const char *point) {
  auto e = fault(point);
  if (!e) return S_OK;
  // For example, a fault value of 5 becomes HRESULT_FROM_WIN32(5), which is 0x80070005, while
  // 0x80004005 is passed through unchanged.
  return (*e & 0x80000000u) ? HRESULT(*e) : HRESULT_FROM_WIN32(*e);
}

HRESULT create_inproc(REFCLSID clsid, REFIID riid, void **ppv, HMODULE *module) {
  *module = nullptr;
  std::string key = "HKLM\\SOFTWARE\\Classes\\CLSID\\" + guid_string(clsid) + "\\InprocServer32";
  auto path = reg::get_sz(machine_dir(), key, "");
  // An absent or empty InprocServer32 default value is reported before any module is loaded.
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
  HMODULE m = LoadLibraryA(to_ansi(from_utf8(*path)).c_str());
  if (!m) return HRESULT_FROM_WIN32(GetLastError());
  typedef HRESULT (*get_class_object_fn)(REFCLSID, REFIID, void **);
  auto get = reinterpret_cast<get_class_object_fn>(reinterpret_cast<void *>(GetProcAddress(m, "DllGetClassObject")));
  if (!get) {
    FreeLibrary(m);
    return CO_E_ERRORINDLL;
  }
  IClassFactory *factory = nullptr;
  HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void **>(&factory));
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(nullptr, riid, ppv);
    factory->Release();
  }
  // The factory was already released. A failure from either step frees the module, so *module
  // stays null and the caller owns nothing.
  if (FAILED(hr)) {
    FreeLibrary(m);
    return hr;
  }
  *module = m;
  return S_OK;
}

}  // namespace sim::vss

using namespace sim;

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD mode) {
  if (HRESULT hr = vss::fault_hr("com.initialize")) return hr;
  if (vss::t_com_inits > 0 && vss::t_com_mode != mode) return RPC_E_CHANGED_MODE;
  vss::t_com_mode = mode;
  // The first call returns S_OK and nested calls return S_FALSE. For example, two calls give S_OK
  // then S_FALSE, and two CoUninitialize calls are needed to reach zero again.
  return vss::t_com_inits++ == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  // Extra calls are ignored, so the count never goes negative.
  if (vss::t_com_inits > 0) --vss::t_com_inits;
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE *, void *, DWORD, DWORD,
                                    void *, DWORD, void *) {
  if (vss::t_com_inits == 0) return CO_E_NOTINITIALIZED;
  if (vss::g_security_set.exchange(true)) return RPC_E_TOO_LATE;
  return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (vss::t_com_inits == 0) return CO_E_NOTINITIALIZED;
  // The coordinator's CLSID is served here without a registry lookup. Every other CLSID goes
  // through its machine InprocServer32 registration.
  if (clsid == CLSID_VSSCoordinator) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return vss::create_vss_admin(riid, ppv);
  }
  HMODULE module = nullptr;
  // COM keeps an in-process server loaded for the process's life.
  return vss::create_inproc(clsid, riid, ppv, &module);
}

}  // extern "C"
