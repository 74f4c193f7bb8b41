// The module's lock count, QueryInterface over an interface map, and the
// class factory of the object map.
#include "snapshot/provider/com_module.h"

#include <new>

CSnapsourceModule _Module;

void CSnapsourceModule::Init(HINSTANCE instance) { instance_ = instance; }
LONG CSnapsourceModule::Lock() { return InterlockedIncrement(&lock_count_); }
LONG CSnapsourceModule::Unlock() { return InterlockedDecrement(&lock_count_); }

bool CSnapsourceModule::ModulePath(WCHAR *path, DWORD chars) const {
  DWORD n = GetModuleFileNameW(instance_, path, chars);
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
  if (riid == IID_IUnknown && count > 0) found = map[0].get(object);
  for (size_t i = 0; !found && i < count; ++i)
    if (*map[i].iid == riid) found = map[i].get(object);
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

namespace {

// The class object of one map entry. It keeps the module loaded while a
// client holds it.
class ClassFactory : public IClassFactory {
 public:
  explicit ClassFactory(const object_map_entry *entry) : entry_(entry) { _Module.Lock(); }
  virtual ~ClassFactory() { _Module.Unlock(); }

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    static const com_interface_entry map[] = {
        {&IID_IClassFactory, [](void *o) -> IUnknown * { return static_cast<ClassFactory *>(o); }},
    };
    return com_query_interface(this, map, 1, riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override { return com_release(this, &refs_); }
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = NULL;
    if (outer) return CLASS_E_NOAGGREGATION;
    return entry_->create(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) _Module.Lock();
    else _Module.Unlock();
    return S_OK;
  }

 private:
  const object_map_entry *entry_;
  volatile LONG refs_ = 1;
};

}  // namespace

HRESULT CSnapsourceModule::GetClassObject(REFCLSID rclsid, REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  *ppv = NULL;
  for (size_t i = 0; i < g_object_map_size; ++i) {
    if (*g_object_map[i].clsid != rclsid) continue;
    ClassFactory *factory = new (std::nothrow) ClassFactory(&g_object_map[i]);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}
