// pnpassist's co-installer, loaded from System32 by name and entry as the
// device installer loads it, against the machine's device install parameters.
#include <gtest/gtest.h>
#include <windows.h>
#include <setupapi.h>

#include <unistd.h>

#include "sim/host/machine.h"
#include "sim/win32/device_install.h"

namespace {

// The co-installer entry as the device installer calls it: the install function code, the device
// set, the element (or null for the whole set) and the context.
typedef DWORD(CALLBACK *CoInstallerEntry)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// The network adapter setup class, used for the device set and its devices.
const GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Flags that the class installer or other co-installers may have set.
const DWORD kEarlierFlags = DI_QUIETINSTALL | DI_NOFILECOPY | DI_NEEDRESTART;

// Expected debugger lines. The entry name comes on every call; each further line marks a step
// passed: DIF_INSTALLDEVICE recognised, parameters read, parameters written.
const std::vector<std::string> kCalledOnly = {"CoRequireReboot"};
const std::vector<std::string> kGetFailed = {"CoRequireReboot", "  CoRequireReboot: DIF_INSTALLDEVICE"};
const std::vector<std::string> kSetFailed = {"CoRequireReboot", "  CoRequireReboot: DIF_INSTALLDEVICE",
                                             "  CoRequireReboot: SetupDiGetDeviceInstallParams"};
const std::vector<std::string> kRebootAsked = {
    "CoRequireReboot", "  CoRequireReboot: DIF_INSTALLDEVICE", "  CoRequireReboot: SetupDiGetDeviceInstallParams",
    "  CoRequireReboot: SetupDiSetDeviceInstallParams"};

class Pnpassist : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enters the machine, so the loader and SetupAPI calls below go to it.
    vm.enter();
    // The native build, where the device's INF has it copied.
    ASSERT_EQ(symlink(PNPASSIST_NATIVE, vm.file("C:\\Windows\\System32\\pnpassist.dll").c_str()), 0);
    module = LoadLibraryA("C:\\Windows\\System32\\pnpassist.dll");
    ASSERT_NE(module, nullptr);
    // Cast through void * because GetProcAddress returns a function pointer of another type.
    entry = reinterpret_cast<CoInstallerEntry>(reinterpret_cast<void *>(GetProcAddress(module, "CoRequireReboot")));
    ASSERT_NE(entry, nullptr);
    set = SetupDiCreateDeviceInfoList(&kNetClass, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // dev is the device most cases use. new_device generates an ID for each device, so several
    // XENNET devices can share one set.
    dev = new_device();
  }
  void TearDown() override {
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    if (module) FreeLibrary(module);
  }

  // Creates a device in the given set, or in the fixture's set when none is given.
  SP_DEVINFO_DATA new_device(HDEVINFO in = nullptr) {
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof(d);
    EXPECT_TRUE(SetupDiCreateDeviceInfoA(in ? in : set, "XENNET", &kNetClass, "Xen Net Device Driver", nullptr,
                                         DICD_GENERATE_ID, &d));
    return d;
  }
  // Reads the install flags of an element, or of the whole set when d is null.
  DWORD flags(PSP_DEVINFO_DATA d) {
    SP_DEVINSTALL_PARAMS_A p{};
    p.cbSize = sizeof(p);
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set, d, &p));
    return p.Flags;
  }
  void set_flags(PSP_DEVINFO_DATA d, DWORD f) {
    SP_DEVINSTALL_PARAMS_A p{};
    p.cbSize = sizeof(p);
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, d, &p));
    p.Flags = f;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(set, d, &p));
  }
  // Debugger output and parameter writes since the last call.
  std::vector<std::string> new_debug_output() {
    auto recs = vm.records("debug_output");
    std::vector<std::string> out;
    for (size_t i = debug_seen; i < recs.size(); ++i) out.push_back(recs[i].value("text", ""));
    debug_seen = recs.size();
    return out;
  }
  size_t new_param_writes() {
    size_t n = vm.records("device_install_params").size();
    size_t fresh = n - writes_seen;
    writes_seen = n;
    return fresh;
  }
  // Drains both record counters first, so afterwards they report only this call's effects. The
  // context marks a call that is not post-processing and has no result yet.
  DWORD call(DI_FUNCTION dif, PSP_DEVINFO_DATA d) {
    new_debug_output();
    new_param_writes();
    COINSTALLER_CONTEXT_DATA ctx = {FALSE, NO_ERROR, nullptr};
    return entry(dif, set, d, &ctx);
  }

  sim::host::TempMachine vm;
  HMODULE module = nullptr;
  CoInstallerEntry entry = nullptr;
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA dev{};
  size_t debug_seen = 0, writes_seen = 0;
};

// Flags are reset on both the element and the whole set before each case. Only DIF_INSTALLDEVICE
// adds DI_NEEDREBOOT and DI_DONOTCALLCONFIGMG, on the target it was given, with exactly one
// parameter write; every code returns NO_ERROR.
TEST_F(Pnpassist, OnlyDeviceInstallationAsksForAReboot) {
  struct Case {
    const char *name;
    DI_FUNCTION dif;
    bool element;
    DWORD added;
  } cases[] = {
      {"DIF_SELECTBESTCOMPATDRV", DIF_SELECTBESTCOMPATDRV, true, 0},
      {"DIF_ALLOW_INSTALL", DIF_ALLOW_INSTALL, true, 0},
      {"DIF_INSTALLDEVICEFILES", DIF_INSTALLDEVICEFILES, true, 0},
      {"DIF_REGISTER_COINSTALLERS", DIF_REGISTER_COINSTALLERS, true, 0},
      {"DIF_INSTALLINTERFACES", DIF_INSTALLINTERFACES, true, 0},
      {"DIF_NEWDEVICEWIZARD_FINISHINSTALL", DIF_NEWDEVICEWIZARD_FINISHINSTALL, true, 0},
      {"DIF_PROPERTYCHANGE", DIF_PROPERTYCHANGE, true, 0},
      {"DIF_REMOVE", DIF_REMOVE, true, 0},
      {"DIF_DESTROYPRIVATEDATA", DIF_DESTROYPRIVATEDATA, true, 0},
      {"a code it does not know", 0x99, true, 0},
      {"DIF_INSTALLDEVICE", DIF_INSTALLDEVICE, true, DI_NEEDREBOOT | DI_DONOTCALLCONFIGMG},
      {"DIF_INSTALLDEVICE for the whole set", DIF_INSTALLDEVICE, false, DI_NEEDREBOOT | DI_DONOTCALLCONFIGMG},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_flags(&dev, kEarlierFlags);
    set_flags(nullptr, kEarlierFlags);
    PSP_DEVINFO_DATA target = c.element ? &dev : nullptr;
    EXPECT_EQ(call(c.dif, target), DWORD(NO_ERROR));
    EXPECT_EQ(flags(target), kEarlierFlags | c.added);
    // When the whole set is the target, dev is checked, and the other way round.
    EXPECT_EQ(flags(c.element ? nullptr : &dev), kEarlierFlags) << "the other parameters stay as they were";
    EXPECT_EQ(new_debug_output(), c.added ? kRebootAsked : kCalledOnly);
    EXPECT_EQ(new_param_writes(), c.added ? 1u : 0u);
  }
}

TEST_F(Pnpassist, FailuresNeverFailTheInstallation) {
  // A second set whose element does not belong to the fixture's set, so reading its parameters
  // through that set fails.
  HDEVINFO other_set = SetupDiCreateDeviceInfoList(&kNetClass, nullptr);
  SP_DEVINFO_DATA other = new_device(other_set);
  struct Case {
    const char *name;
    const char *fault;
    PSP_DEVINFO_DATA element;
    std::vector<std::string> debug;
  } cases[] = {
      {"a failing get means no set", "setupapi.get_install_params", &dev, kGetFailed},
      {"an element of another set cannot be read", nullptr, &other, kGetFailed},
      {"a failing set", "setupapi.set_install_params", &dev, kSetFailed},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_flags(&dev, kEarlierFlags);
    // Makes the named SetupAPI step fail.
    if (c.fault) vm.fault(c.fault, {0, 1, ERROR_GEN_FAILURE});
    EXPECT_EQ(call(DIF_INSTALLDEVICE, c.element), DWORD(NO_ERROR));
    EXPECT_EQ(new_debug_output(), c.debug);
    EXPECT_EQ(new_param_writes(), 0u);
    // Every failure leaves dev's flags as they were, and the call still returns NO_ERROR to the
    // installer.
    EXPECT_EQ(flags(&dev), kEarlierFlags);
  }
  SetupDiDestroyDeviceInfoList(other_set);
}

// Installs a fresh device through the simulated installer, with and without the co-installer. With
// it, the device must wait for a restart instead of starting.
TEST_F(Pnpassist, InstalledDeviceWaitsForTheRestart) {
  struct Case {
    const char *name;
    std::vector<std::string> coinstallers;
    bool restart_required, started;
  } cases[] = {
      {"with the co-installer", {"pnpassist.dll,CoRequireReboot"}, true, false},
      {"without it", {}, false, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SP_DEVINFO_DATA d = new_device();
    set_flags(&d, DI_QUIETINSTALL);
    sim::DeviceInstallResult r = sim::install_device(set, &d, c.coinstallers);
    EXPECT_EQ(r.error, DWORD(NO_ERROR));
    EXPECT_EQ(r.restart_required, c.restart_required);
    EXPECT_EQ(r.started, c.started);
    // The flag set before the installation survives the co-installer's write.
    EXPECT_TRUE(flags(&d) & DI_QUIETINSTALL);
    auto recs = vm.records("device_install");
    ASSERT_FALSE(recs.empty());
    // The default is the opposite of the expected value, so a record without the field fails.
    EXPECT_EQ(recs.back().value("restart_required", !c.restart_required), c.restart_required);
  }
}

// What the co-installer relies on: Windows' checks of the records it passes.
TEST_F(Pnpassist, InstallParamsRecordsAreChecked) {
  // Each case tries a get and a set with one record changed. Record sizes must match exactly, and
  // DI_NOVCP without a file queue is refused.
  struct Case {
    const char *name;
    DWORD params_size, device_size, flags;
    HSPFILEQ queue;
    DWORD get_error, set_error;
  } cases[] = {
      {"narrow records", sizeof(SP_DEVINSTALL_PARAMS_A), sizeof(SP_DEVINFO_DATA), DI_NEEDREBOOT, nullptr, 0, 0},
      {"a parameter record of another size", sizeof(SP_DEVINSTALL_PARAMS_A) + 4, sizeof(SP_DEVINFO_DATA), 0, nullptr,
       ERROR_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
      {"a device record of another size", sizeof(SP_DEVINSTALL_PARAMS_A), sizeof(SP_DEVINFO_DATA) - 4, 0, nullptr,
       ERROR_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
      {"DI_NOVCP without a file queue", sizeof(SP_DEVINSTALL_PARAMS_A), sizeof(SP_DEVINFO_DATA), DI_NOVCP, nullptr, 0,
       ERROR_INVALID_FLAGS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so changing cbSize leaves the fixture's dev as it was.
    SP_DEVINFO_DATA d = dev;
    d.cbSize = c.device_size;
    SP_DEVINSTALL_PARAMS_A p{};
    p.cbSize = c.params_size;
    SetLastError(0);
    EXPECT_EQ(SetupDiGetDeviceInstallParamsA(set, &d, &p), c.get_error == 0);
    EXPECT_EQ(GetLastError(), c.get_error);
    // cbSize is set again so the set call sees the size under test, whatever the get left in it.
    p.cbSize = c.params_size;
    p.Flags = c.flags;
    p.FileQueue = c.queue;
    SetLastError(0);
    EXPECT_EQ(SetupDiSetDeviceInstallParamsA(set, &d, &p), c.set_error == 0);
    EXPECT_EQ(GetLastError(), c.set_error);
  }
  // Only the first case wrote; every later set failed, so dev keeps DI_NEEDREBOOT.
  EXPECT_EQ(flags(&dev), DWORD(DI_NEEDREBOOT));
}

}  // namespace
