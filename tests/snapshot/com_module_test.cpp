// snapsource as COM and VSS see it: its exports, class factory, module lock
// and the registry it leaves behind.
#include <objbase.h>
#include <vsadmin.h>
#include <vsprov.h>
#include <windows.h>

#include "fixture.h"
#include "sim/core/registry_store.h"
#include "snapshot/provider/provider_identity.h"

namespace {

// Machine-wide and per-user class roots. Each COM key below is one of these plus a suffix, so
// PerUserInstall can check that a registration lands under exactly one root.
const std::string kClasses = "HKLM\\SOFTWARE\\Classes";
const std::string kUserClasses = "HKCU\\Software\\Classes";
// Only a suffix, so the same constant names the class key under either root.
const std::string kClsidKey = "\\CLSID\\{62AABAB7-961A-4984-A27A-1FB076333A36}";
// The VSS provider entry is always read from the machine root; PerUserInstall expects it there
// even after a per-user install.
const std::string kProviderKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VSS\\Providers\\{B57190AF-454A-4DD0-8AFD-E57FACD5D9AF}";

// Signatures of the exported entry points, passed to fn to type the GetProcAddress result.
typedef HRESULT (*plain_fn)(void);
typedef HRESULT (*get_class_object_fn)(REFCLSID, REFIID, void **);
typedef HRESULT (*install_fn)(BOOL, LPCWSTR);

// Each test gets the DLL placed by install_provider, a COM apartment and a freshly loaded module.
// TearDown undoes these in reverse order, freeing the module before CoUninitialize.
class ComModule : public SnapshotTest {
 protected:
  // desc goes to the machine; ComModuleWithoutVss uses it to switch the coordinator off.
  explicit ComModule(const sim::json &desc = sim::json::object()) : SnapshotTest(desc) {}
  void SetUp() override {
    SnapshotTest::SetUp();
    // The file must exist before load, whose ASSERT_NE otherwise ends the test.
    install_provider();
    CoInitialize(nullptr);
    load();
  }
  void TearDown() override {
    unload();
    CoUninitialize();
    SnapshotTest::TearDown();
  }
  void load() {
    module = LoadLibraryA((std::string(kBinFolder64) + "\\snapsource.dll").c_str());
    ASSERT_NE(module, nullptr);
  }
  void unload() {
    // Tolerates a failed or earlier unload; resetting module lets PerUserInstall call load again
    // on the same fixture.
    if (module) FreeLibrary(module);
    module = nullptr;
  }
  template <class Fn>
  Fn fn(const char *name) {
    // The cast through void* turns the FARPROC into the requested pointer type; an unknown export
    // gives null, which callers do not check.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  }
  HRESULT can_unload() { return fn<plain_fn>("DllCanUnloadNow")(); }
  // EXPECT rather than ASSERT, so the factory is still returned (possibly null) and callers that
  // need it check it themselves.
  IClassFactory *factory() {
    IClassFactory *f = nullptr;
    EXPECT_EQ(fn<get_class_object_fn>("DllGetClassObject")(CLSID_Provider, IID_IClassFactory,
                                                           reinterpret_cast<void **>(&f)),
              S_OK);
    return f;
  }
  // An empty name reads the key's default value; a missing key or value gives nullopt, so
  // comparing with a string fails instead of throwing.
  std::optional<std::string> sz(const std::string &key, const std::string &name = "") {
    return sim::reg::get_sz(vm.dir(), key, name);
  }
  bool exists(const std::string &key) { return sim::reg::key_exists(vm.dir(), key); }

  HMODULE module = nullptr;
};

TEST_F(ComModule, FactoryRules) {
  auto get = fn<get_class_object_fn>("DllGetClassObject");
  // Preset to a non-null value, so the next check proves that a refused class clears the output.
  void *out = reinterpret_cast<void *>(1);
  // A class other than CLSID_Provider is refused; IID_IVssAdmin serves only as some foreign GUID.
  EXPECT_EQ(get(IID_IVssAdmin, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get(CLSID_Provider, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(get(CLSID_Provider, IID_IVssAsync, &out), E_NOINTERFACE);

  IClassFactory *f = factory();
  ASSERT_NE(f, nullptr);
  out = reinterpret_cast<void *>(1);
  // The factory itself is passed as the outer unknown: any non-null outer is refused.
  EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown *>(f), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IVssAsync, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

  IVssSoftwareSnapshotProvider *sw = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void **>(&sw)), S_OK);
  // The factory is released at once: the object does not need it to stay alive.
  f->Release();
  // Every interface of the map, and one identity.
  struct Case {
    const IID *iid;
    const char *name;
  } cases[] = {{&IID_IDispatch, "IDispatch"},
               {&IID_IVssProviderCreateSnapshotSet, "IVssProviderCreateSnapshotSet"},
               {&IID_IVssSoftwareSnapshotProvider, "IVssSoftwareSnapshotProvider"},
               {&IID_IProvider, "IProvider"}};
  // COM identity rule: IUnknown queried from any interface must yield this same pointer.
  IUnknown *identity = nullptr;
  ASSERT_EQ(sw->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown *i = nullptr;
    ASSERT_EQ(sw->QueryInterface(*c.iid, reinterpret_cast<void **>(&i)), S_OK);
    IUnknown *back = nullptr;
    ASSERT_EQ(i->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    i->Release();
  }
  EXPECT_EQ(sw->QueryInterface(IID_IVssAsync, &out), E_NOINTERFACE);
  identity->Release();
  // identity, back and i are all released by now, so this Release drops the last reference and
  // must return zero.
  EXPECT_EQ(sw->Release(), 0u);
}

TEST_F(ComModule, CanUnloadOnlyWhenNothingIsAlive) {
  // Order of the trace: held factory gives S_FALSE, then a server lock plus an object, then only
  // the enumerator, then only the lock, and S_OK once the lock is dropped.
  EXPECT_EQ(can_unload(), S_OK);
  IClassFactory *f = factory();
  EXPECT_EQ(can_unload(), S_FALSE) << "a class object is held";
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  IVssSoftwareSnapshotProvider *sw = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void **>(&sw)), S_OK);
  f->Release();
  EXPECT_EQ(can_unload(), S_FALSE) << "an object and a server lock";
  IVssEnumObject *e = nullptr;
  ASSERT_EQ(sw->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &e), S_OK);
  sw->Release();
  EXPECT_EQ(can_unload(), S_FALSE) << "the enumerator keeps its owner";
  e->Release();
  EXPECT_EQ(can_unload(), S_FALSE) << "the server lock";
  // The first factory is gone, so a new one removes the lock taken through the old one: the count
  // belongs to the module, not to a factory object.
  f = factory();
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();
  EXPECT_EQ(can_unload(), S_OK);
}

// Two keys are planted first: a subkey under the class key that registration must remove, and a
// foreign AppID that unregistration must leave.
TEST_F(ComModule, RegistryTreeAfterRegisterAndUnregister) {
  // Whatever an older registration left under the class goes.
  sim::reg::set_sz(vm.dir(), kClasses + kClsidKey + "\\Stale", "", "x", true);
  sim::reg::set_sz(vm.dir(), kClasses + "\\AppID\\{00000000-1111-2222-3333-444444444444}", "", "other", true);
  // InprocServer32 and the win64 TypeLib entry must name the path the module was loaded from.
  std::string dll = std::string(kBinFolder64) + "\\snapsource.dll";
  ASSERT_EQ(fn<plain_fn>("DllRegisterServer")(), S_OK);

  struct Case {
    std::string key, name, value;
  } cases[] = {
      {"\\AppID\\{011697B7-DD02-45C3-804B-1CCCBB191E18}", "", "snapsource"},
      {"\\AppID\\snapsource.DLL", "AppID", "{011697B7-DD02-45C3-804B-1CCCBB191E18}"},
      {"\\snapsource.Provider.1", "", "Provider Class"},
      {"\\snapsource.Provider.1\\CLSID", "", "{62AABAB7-961A-4984-A27A-1FB076333A36}"},
      {"\\snapsource.Provider", "", "Provider Class"},
      {"\\snapsource.Provider\\CLSID", "", "{62AABAB7-961A-4984-A27A-1FB076333A36}"},
      {"\\snapsource.Provider\\CurVer", "", "snapsource.Provider.1"},
      {kClsidKey, "", "Provider Class"},
      {kClsidKey + "\\ProgID", "", "snapsource.Provider.1"},
      {kClsidKey + "\\VersionIndependentProgID", "", "snapsource.Provider"},
      {kClsidKey + "\\InprocServer32", "", dll},
      {kClsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClsidKey + "\\TypeLib", "", "{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"},
      {"\\TypeLib\\{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}\\1.0\\0\\win64", "", dll},
      {"\\Interface\\{D8FF08C9-5AB7-4203-8AE0-089B56D01747}", "", "IProvider"},
      {"\\Interface\\{D8FF08C9-5AB7-4203-8AE0-089B56D01747}\\TypeLib", "",
       "{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.key + " " + c.name);
    EXPECT_EQ(sz(kClasses + c.key, c.name), c.value);
  }
  // Programmable carries no value, so only its existence is checked.
  EXPECT_TRUE(exists(kClasses + kClsidKey + "\\Programmable"));
  EXPECT_FALSE(exists(kClasses + kClsidKey + "\\Stale"));
  // A machine-wide registration writes nothing under the per-user root.
  EXPECT_FALSE(exists(kUserClasses + kClsidKey));
  EXPECT_EQ(sz(kProviderKey), "VSS Tq Provider");
  EXPECT_EQ(sz(kProviderKey + "\\CLSID"), "{62AABAB7-961A-4984-A27A-1FB076333A36}");
  EXPECT_EQ(sz(kProviderKey, "Version"), "6.3.9600.17336");

  // Registering again: VSS refuses the known provider, registration succeeds.
  EXPECT_EQ(fn<plain_fn>("DllRegisterServer")(), S_OK);

  // One unregistration removes everything, even after two registrations.
  ASSERT_EQ(fn<plain_fn>("DllUnregisterServer")(), S_OK);
  for (auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(exists(kClasses + c.key));
  }
  // The whole TypeLib key goes, not only the win64 leaf listed among the cases.
  EXPECT_FALSE(exists(kClasses + "\\TypeLib\\{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"));
  EXPECT_FALSE(exists(kProviderKey));
  // Keys that are never removed as a whole, and what others put there, stay.
  EXPECT_TRUE(exists(kClasses + "\\AppID"));
  // The shared AppID and CLSID parents stay; only this module's subkeys are removed.
  EXPECT_TRUE(exists(kClasses + "\\CLSID"));
  EXPECT_EQ(sz(kClasses + "\\AppID\\{00000000-1111-2222-3333-444444444444}"), "other");
}

TEST_F(ComModule, PerUserInstall) {
  struct Case {
    const wchar_t *command_line;
    bool per_user;
  } cases[] = {{L"USER", true}, {L"user", true}, {L"users", false}, {L"use", false}, {nullptr, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.command_line ? sim::to_utf8(c.command_line) : "(none)");
    unload();  // a fresh module: the switch lasts for the module's life
    load();
    ASSERT_EQ(fn<install_fn>("DllInstall")(TRUE, c.command_line), S_OK);
    // mine is where the classes must appear, other is where they must not.
    std::string mine = c.per_user ? kUserClasses : kClasses, other = c.per_user ? kClasses : kUserClasses;
    EXPECT_TRUE(exists(mine + kClsidKey + "\\InprocServer32"));
    EXPECT_TRUE(exists(mine + "\\TypeLib\\{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"));
    EXPECT_FALSE(exists(other + kClsidKey));
    // The provider entry lives under the machine root in both modes.
    EXPECT_TRUE(exists(kProviderKey));
    ASSERT_EQ(fn<install_fn>("DllInstall")(FALSE, c.command_line), S_OK);
    EXPECT_FALSE(exists(mine + kClsidKey));
    EXPECT_FALSE(exists(mine + "\\TypeLib\\{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"));
    EXPECT_FALSE(exists(kProviderKey));
  }
}

class ComModuleWithoutVss : public ComModule {
 protected:
  // The description turns off the VSS coordinator for every test of this fixture.
  ComModuleWithoutVss() : ComModule({{"vss", {{"available", false}}}}) {}
};

TEST_F(ComModuleWithoutVss, RegistrationResults) {
  // The COM registration is written, the missing coordinator is the result.
  EXPECT_EQ(fn<plain_fn>("DllRegisterServer")(), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(exists(kClasses + kClsidKey + "\\InprocServer32"));
  // Unregistration still succeeds with no coordinator and removes the class key.
  EXPECT_EQ(fn<plain_fn>("DllUnregisterServer")(), S_OK);
  EXPECT_FALSE(exists(kClasses + kClsidKey));
  // An install that fails is undone.
  EXPECT_EQ(fn<install_fn>("DllInstall")(TRUE, nullptr), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(exists(kClasses + kClsidKey));
  EXPECT_FALSE(exists(kClasses + "\\AppID\\snapsource.DLL"));
}

}  // namespace
