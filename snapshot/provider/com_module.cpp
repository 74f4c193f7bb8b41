// The module's lock count and QueryInterface over an interface map.
#include "snapshot/provider/com_module.h"

// The single module object; Lock and Unlock keep its count, and CanUnloadNow answers S_OK only
// while that count is zero.
CSnapsourceModule _Module;

void CSnapsourceModule::Init(HINSTANCE instance) { instance_ = instance; }
LONG CSnapsourceModule::Lock() { return InterlockedIncrement(&lock_count_); }
LONG CSnapsourceModule::Unlock() { return InterlockedDecrement(&lock_count_); }

bool CSnapsourceModule::ModulePath(WCHAR *path, DWORD chars) const {
  DWORD n = GetModuleFileNameW(instance_, path, chars);
  // GetModuleFileNameW returns the buffer size when it cuts the path short, so n >= chars rejects
  // a truncated path as well as a failure.
  if (n == 0 || n >= chars) {
    if (chars) path[0] = L'\0';
    return false;
  }
  return true;
}

HRESULT com_query_interface(void *object, const com_interface_entry *map, size_t count, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = NULL;
  IUnknown *found = NULL;
  // IID_IUnknown always resolves through the first entry, so every query for it returns the same
  // pointer.
  if (riid == IID_IUnknown && count > 0) found = map[0].get(object);
  for (size_t i = 0; !found && i < count; ++i)
    if (*map[i].iid == riid) found = map[i].get(object);
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}
