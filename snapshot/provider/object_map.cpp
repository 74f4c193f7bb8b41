// The server's object map and what walks it: the class objects, and the
// registration of the module and of every class.
#include "snapshot/provider/com_module.h"

#include <new>

#include "snapshot/provider/provider.h"

// One entry per creatable class. GetClassObject matches a CLSID against this list, and
// registration calls each entry's update_registry.
const object_map_entry g_object_map[] = {
    {&CLSID_Provider, CProvider::CreateInstance, CProvider::UpdateRegistry},
};
const size_t g_object_map_size = sizeof(g_object_map) / sizeof(g_object_map[0]);

namespace {

// The class object of one map entry. It keeps the module loaded while a
// client holds it.
class ClassFactory : public IClassFactory {
 public:
  // Each class object holds a module lock for its whole life, so DllCanUnloadNow answers S_FALSE
  // while any class object exists.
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
  // Starts at 1, which is the reference GetClassObject holds while it queries.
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
    // The query adds the caller's reference and the Release drops the creator's. When the query
    // fails, the count reaches zero and the factory is deleted.
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CSnapsourceModule::RegisterServer(BOOL register_typelib) {
  HRESULT hr = UpdateRegistryAppId(TRUE);
  // Writes the AppID first, then each class, then the type library. The first failure stops the
  // rest, and nothing already written is undone here.
  for (size_t i = 0; SUCCEEDED(hr) && i < g_object_map_size; ++i) hr = g_object_map[i].update_registry(TRUE);
  if (SUCCEEDED(hr) && register_typelib) hr = RegisterTypeLib(TRUE);
  return hr;
}

HRESULT CSnapsourceModule::UnregisterServer(BOOL unregister_typelib) {
  HRESULT hr = UpdateRegistryAppId(FALSE);
  // Unregistration also stops at its first failure, so the later classes' keys stay in place.
  for (size_t i = 0; SUCCEEDED(hr) && i < g_object_map_size; ++i) hr = g_object_map[i].update_registry(FALSE);
  if (SUCCEEDED(hr) && unregister_typelib) hr = RegisterTypeLib(FALSE);
  return hr;
}
