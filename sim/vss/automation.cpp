// oleaut32: type libraries. A module's TYPELIB resource is, in its native
// build, JSON behind the exported symbol sim_resource_TYPELIB_1.
#include <oleauto.h>
#include <windows.h>

#include <dlfcn.h>

#include <cstring>

#include "sim/core/registry_store.h"
#include "sim/vss/com_runtime.h"
#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

// This proxy/stub class is written for every automation-compatible interface that gets registered.
const char *kAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// Wraps a parsed JSON description of the library. The reference count starts at 1, so whoever
// creates the object owns the first reference.
class TypeLib : public ITypeLib {
 public:
  TypeLib(json desc) : desc_(std::move(desc)) {}
  virtual ~TypeLib() = default;
  const json &desc() const { return desc_; }
  GUID guid() const {
    GUID g{};
    parse_guid(desc_.value("uuid", std::string()), &g);
    return g;
  }
  // Both parts are read as decimal. For example, "2.5" gives 2 and 5, "3" gives 3 and 0, and a
  // missing version counts as "1.0".
  void version(WORD *major, WORD *minor) const {
    std::string v = desc_.value("version", std::string("1.0"));
    *major = WORD(atoi(v.c_str()));
    size_t dot = v.find('.');
    *minor = dot == std::string::npos ? 0 : WORD(atoi(v.c_str() + dot + 1));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only IUnknown and ITypeLib are served. Anything else clears *ppv and returns E_NOINTERFACE.
    if (riid != IID_IUnknown && riid != IID_ITypeLib) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<ITypeLib *>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    long n = --refs_;
    // The object deletes itself when the last reference goes.
    if (n == 0) delete this;
    return ULONG(n);
  }
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return UINT(desc_.value("types", json::array()).size()); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, ITypeInfo **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT, TYPEKIND *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID, ITypeInfo **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR **out) override {
    if (!out) return E_POINTER;
    // The attributes are allocated with new, so they must be given back through ReleaseTLibAttr,
    // which deletes them.
    auto *a = new TLIBATTR{};
    a->guid = guid();
    a->lcid = 0;
    // The platform kind follows the simulated process width, as does the win64/win32 subkey
    // written at registration.
    a->syskind = process_bits() == 64 ? SYS_WIN64 : SYS_WIN32;
    version(&a->wMajorVerNum, &a->wMinorVerNum);
    *out = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp **) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT, BSTR *, BSTR *, DWORD *, BSTR *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo **, MEMBERID *, USHORT *) override {
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR *a) override { delete a; }

 private:
  json desc_;
  long refs_ = 1;
};

std::string version_text(WORD major, WORD minor) {
  char buf[32];
  // The registry keys versions in hex. For example, version 10.0 becomes "a.0".
  snprintf(buf, sizeof(buf), "%x.%x", major, minor);
  return buf;
}

// Per-user registration writes under HKCU and machine-wide registration under HKLM.
std::string classes_root(bool per_user) { return per_user ? "HKCU\\Software\\Classes" : "HKLM\\SOFTWARE\\Classes"; }

HRESULT register_typelib(ITypeLib *ptlib, LPCOLESTR path, LPCOLESTR helpdir, bool per_user) {
  // Only libraries made by LoadTypeLibEx are accepted, since their JSON is the only source of the
  // data written.
  auto *tl = dynamic_cast<TypeLib *>(ptlib);
  if (!tl || !path) return E_INVALIDARG;
  if (HRESULT hr = vss::fault_hr("oleaut.register_typelib")) return hr;
  std::string dir = machine_dir(), root = classes_root(per_user);
  WORD major, minor;
  tl->version(&major, &minor);
  std::string libid = guid_string(tl->guid()), ver = version_text(major, minor);
  std::string base = root + "\\TypeLib\\" + libid + "\\" + ver;
  const json &d = tl->desc();
  std::string help = d.value("helpstring", std::string());
  // The key's default value is the helpstring, or the library name when the helpstring is empty.
  reg::set_sz(dir, base, "", help.empty() ? d.value("name", std::string()) : help, true);
  // Under locale subkey "0", the platform subkey holds the library path given by the caller.
  reg::set_sz(dir, base + "\\0\\" + (process_bits() == 64 ? "win64" : "win32"), "", to_utf8(path), true);
  reg::set_sz(dir, base + "\\FLAGS", "", "0", true);
  if (helpdir) reg::set_sz(dir, base + "\\HELPDIR", "", to_utf8(helpdir), true);
  for (auto &t : d.value("types", json::array())) {
    if (t.value("kind", std::string()) != "interface") continue;
    auto flags = t.value("flags", json::array());
    bool automation = false;
    // An interface is registered only if its flags include "dual" or "oleautomation". Other
    // interfaces are skipped.
    for (auto &f : flags) automation |= f == "dual" || f == "oleautomation";
    if (!automation) continue;
    std::string key = root + "\\Interface\\" + t.value("uuid", std::string());
    reg::set_sz(dir, key, "", t.value("name", std::string()), true);
    reg::set_sz(dir, key + "\\ProxyStubClsid", "", kAutomationProxy, true);
    reg::set_sz(dir, key + "\\ProxyStubClsid32", "", kAutomationProxy, true);
    reg::set_sz(dir, key + "\\TypeLib", "", libid, true);
    reg::set_sz(dir, key + "\\TypeLib", "Version", ver, true);
  }
  return S_OK;
}

HRESULT unregister_typelib(REFGUID libid, WORD major, WORD minor, bool per_user) {
  std::string dir = machine_dir(), root = classes_root(per_user);
  std::string lib = guid_string(libid), ver = version_text(major, minor);
  std::string base = root + "\\TypeLib\\" + lib;
  // Fails unless this exact version was registered under the chosen root.
  if (!reg::key_exists(dir, base + "\\" + ver)) return TYPE_E_REGISTRYACCESS;
  for (auto &iid : reg::subkeys(dir, root + "\\Interface")) {
    std::string key = root + "\\Interface\\" + iid;
    // Removes every interface whose TypeLib key names this library, whatever version it was
    // registered with.
    if (reg::get_sz(dir, key + "\\TypeLib", "") == lib) reg::delete_tree(dir, key);
  }
  reg::delete_tree(dir, base + "\\" + ver);
  // The library's GUID key goes only once no version subkeys remain.
  if (reg::subkeys(dir, base).empty()) reg::delete_tree(dir, base);
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT WINAPI LoadTypeLibEx(LPCOLESTR file, REGKIND, ITypeLib **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!file) return E_INVALIDARG;
  if (HRESULT hr = vss::fault_hr("oleaut.load_typelib")) return hr;
  std::string host = host_path(to_ansi(file));
  // A file that cannot be mapped to a host path is reported as a library that cannot be loaded,
  // without trying dlopen.
  void *dl = host.empty() ? nullptr : dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) return TYPE_E_CANTLOADLIBRARY;
  auto *text = static_cast<const char *>(dlsym(dl, "sim_resource_TYPELIB_1"));
  // Parsing with exceptions off turns bad text into a non-object value. A missing symbol gives
  // null. Both cases fail the check below.
  json desc = text ? json::parse(text, nullptr, false) : json();
  // The text belongs to the loaded module, so it is parsed into desc before the module is closed.
  dlclose(dl);
  if (!desc.is_object()) return TYPE_E_CANTLOADLIBRARY;
  *out = new TypeLib(std::move(desc));
  return S_OK;
}

HRESULT WINAPI RegisterTypeLib(ITypeLib *tl, LPCOLESTR path, LPCOLESTR helpdir) {
  // Machine-wide registration, which writes under HKLM.
  return register_typelib(tl, path, helpdir, false);
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
  return unregister_typelib(libid, major, minor, false);
}

HRESULT WINAPI RegisterTypeLibForUser(ITypeLib *tl, OLECHAR *path, OLECHAR *helpdir) {
  // Per-user registration, which writes under HKCU.
  return register_typelib(tl, path, helpdir, true);
}

HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
  return unregister_typelib(libid, major, minor, true);
}

}  // extern "C"

// Newer systems' per-user functions are found at run time.
SIM_EXPORT("oleaut32.dll", RegisterTypeLibForUser);
SIM_EXPORT("oleaut32.dll", UnRegisterTypeLibForUser);
SIM_EXPORT("oleaut32.dll", LoadTypeLibEx);
