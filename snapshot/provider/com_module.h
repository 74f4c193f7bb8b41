// A small COM in-process server layer: the module's lock count, the object
// map with its class factory, table-driven QueryInterface, the registry
// entries of the server as data, and the type-library registration.
#pragma once
#include <windows.h>

#include <objbase.h>
#include <stddef.h>

// One interface of an object's map: its id and how to reach it from the object.
struct com_interface_entry {
  const IID *iid;
  IUnknown *(*get)(void *object);
};

// QueryInterface over a map; IID_IUnknown gives the first entry. AddRefs the
// interface it returns; E_POINTER for a null out pointer, E_NOINTERFACE
// (with *ppv cleared) for an interface the map lacks.
HRESULT com_query_interface(void *object, const com_interface_entry *map, size_t count, REFIID riid, void **ppv);

// Drops one reference of an object; deletes it with its last one.
template <class T>
ULONG com_release(T *object, volatile LONG *refs) {
  LONG n = InterlockedDecrement(refs);
  if (n == 0) delete object;
  return ULONG(n);
}

// A registry key that the server writes, under the classes root. Replacements
// "%APPID%" and "%MODULE%" are made in key names and values.
enum rgs_flags {
  RGS_NORMAL = 0,
  RGS_NO_REMOVE = 1,     // never removed as a whole
  RGS_FORCE_REMOVE = 2,  // removed with its subtree before it is written
};
struct rgs_key {
  const WCHAR *path;           // relative to the classes root
  unsigned flags;              // rgs_flags
  const WCHAR *default_value;  // NULL: none
  const WCHAR *value_name;     // one named string value, or NULL
  const WCHAR *value;
};

// One creatable class of the server.
struct object_map_entry {
  const CLSID *clsid;
  // Creates an object and queries it for riid. Aggregation is refused.
  HRESULT (*create)(REFIID riid, void **ppv);
  HRESULT (*update_registry)(BOOL do_register);
};

class CSnapsourceModule {
 public:
  void Init(HINSTANCE instance);
  // The lock count: live objects, class objects and LockServer locks.
  LONG Lock();
  LONG Unlock();
  LONG GetLockCount() const { return lock_count_; }

  const WCHAR *GetAppId() const;
  // Switches registration to the user's classes key (HKCU\Software\Classes).
  void SetPerUserRegistration(bool per_user) { per_user_ = per_user; }
  bool PerUserRegistration() const { return per_user_; }

  // Writes (or removes) a script's keys, with the common replacements.
  HRESULT UpdateRegistryFromData(const rgs_key *keys, size_t count, BOOL do_register);
  HRESULT UpdateRegistryAppId(BOOL do_register);
  // Scripts of the module and of every class, and the type library.
  HRESULT RegisterServer(BOOL register_typelib);
  HRESULT UnregisterServer(BOOL unregister_typelib);

  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void **ppv);
  HRESULT CanUnloadNow() const { return lock_count_ == 0 ? S_OK : S_FALSE; }

  // The module's own path; empty on failure.
  bool ModulePath(WCHAR *path, DWORD chars) const;

 private:
  HRESULT AddCommonRGSReplacements(const WCHAR *text, WCHAR *out, size_t chars) const;
  HRESULT RegisterTypeLib(BOOL do_register);

  HINSTANCE instance_ = NULL;
  volatile LONG lock_count_ = 0;
  bool per_user_ = false;
};

extern CSnapsourceModule _Module;
// The server's creatable classes (object_map.cpp).
extern const object_map_entry g_object_map[];
extern const size_t g_object_map_size;
