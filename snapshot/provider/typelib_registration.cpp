// Registration of the type library that the module carries as its TYPELIB
// resource, for the machine or, per user, through the functions that newer
// systems have (resolved at run time).
#include <windows.h>

#include <oleauto.h>
#include <string.h>
#include <wchar.h>

#include "common/win_holders.h"
#include "snapshot/provider/com_module.h"

namespace {

typedef HRESULT(WINAPI *register_for_user_fn)(ITypeLib *, OLECHAR *, OLECHAR *);
typedef HRESULT(WINAPI *unregister_for_user_fn)(REFGUID, WORD, WORD, LCID, SYSKIND);

template <class Fn>
Fn oleaut32_function(const char *name) {
  HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
  FARPROC f = oleaut ? GetProcAddress(oleaut, name) : NULL;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

HRESULT CSnapsourceModule::RegisterTypeLib(BOOL do_register) {
  WCHAR path[MAX_PATH];
  if (!ModulePath(path, MAX_PATH)) return E_FAIL;
  ComPtr<ITypeLib> tl;
  HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, tl.out());
  if (FAILED(hr)) return hr;
  if (do_register) {
    WCHAR folder[MAX_PATH];
    // ModulePath leaves a terminated path shorter than MAX_PATH. No wcscpy_s:
    // the msvcrt.dll of Server 2003 and XP lacks it.
    memcpy(folder, path, (wcslen(path) + 1) * sizeof(WCHAR));
    WCHAR *slash = wcsrchr(folder, L'\\');
    if (slash) slash[1] = L'\0';
    if (!per_user_) return ::RegisterTypeLib(tl.get(), path, folder);
    register_for_user_fn reg = oleaut32_function<register_for_user_fn>("RegisterTypeLibForUser");
    return reg ? reg(tl.get(), path, folder) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  TLIBATTR *attr = NULL;
  if (FAILED(hr = tl->GetLibAttr(&attr))) return hr;
  if (!per_user_) {
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
  } else {
    unregister_for_user_fn unreg = oleaut32_function<unregister_for_user_fn>("UnRegisterTypeLibForUser");
    hr = unreg ? unreg(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind)
               : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  tl->ReleaseTLibAttr(attr);
  // A library that is not registered is as good as unregistered.
  if (hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_LIBNOTREGISTERED) hr = S_OK;
  return hr;
}
