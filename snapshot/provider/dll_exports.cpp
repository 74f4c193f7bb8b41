// The server's exports: class objects, unloading, and the registration with
// COM and with the VSS coordinator.
#include <windows.h>

#include <objbase.h>
#include <vsadmin.h>
#include <wchar.h>

#include "common/win_holders.h"
#include "snapshot/provider/com_module.h"
#include "snapshot/provider/provider_identity.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) _Module.Init(instance);
  return TRUE;
}

STDAPI DllCanUnloadNow(void) { return _Module.CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) {
  return _Module.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer(void) {
  HRESULT hr = _Module.RegisterServer(TRUE);
  if (FAILED(hr)) return hr;
  ComPtr<IVssAdmin> admin;
  hr = CoCreateInstance(CLSID_VSSCoordinator, NULL, CLSCTX_ALL, IID_IVssAdmin, admin.out_void());
  if (SUCCEEDED(hr)) {
    // A provider that VSS already knows is not a failure.
    admin->RegisterProvider(kSnapsourceProviderId, CLSID_Provider, const_cast<VSS_PWSZ>(SNAPSOURCE_PROVIDER_NAME),
                            VSS_PROV_SOFTWARE, const_cast<VSS_PWSZ>(SNAPSOURCE_PROVIDER_VERSION),
                            kSnapsourceProviderVersionId);
  }
  return hr;
}

STDAPI DllUnregisterServer(void) {
  ComPtr<IVssAdmin> admin;
  if (SUCCEEDED(CoCreateInstance(CLSID_VSSCoordinator, NULL, CLSCTX_ALL, IID_IVssAdmin, admin.out_void())))
    admin->UnregisterProvider(kSnapsourceProviderId);
  return _Module.UnregisterServer(TRUE);
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  // "user", whatever its case, and nothing after it.
  if (pszCmdLine && _wcsnicmp(pszCmdLine, L"user", 5) == 0) _Module.SetPerUserRegistration(true);
  if (!bInstall) return DllUnregisterServer();
  HRESULT hr = DllRegisterServer();
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}
