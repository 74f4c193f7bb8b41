// The reports and registry reads, in-process against the machine's registry,
// files and store.
#include <windows.h>
#include <winsock2.h>

#include "monitor/reports/driver_version.h"
#include "monitor/reports/host_memory.h"
#include "monitor/reports/os_info.h"
#include "monitor/service/platform_check.h"
#include "monitor/upgrade/install_state.h"
#include "monitor_fixture.h"
#include "xenstore/xenbus.h"

using namespace monitor_test;
namespace reg = sim::reg;

namespace {

// ProductName and CSDVersion under this key are set for each case in the OS tests and for the
// snapshot flag test.
const char kCurrentVersion[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// IsXenPlatform reads SystemManufacturer under this key; the tests delete and recreate it so each
// case starts with only the value it sets.
const char kBios[] = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";

// Takes ownership of a returned C string: a null pointer becomes "<null>" so it can be compared,
// and the pointer is freed either way (free of null does nothing).
std::string take(char *s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

// Each test gets a fresh temporary machine, entered so the monitor's calls act on it, a store over
// that machine's directory, and an open xenbus handle used by the report functions.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    vm = std::make_unique<sim::host::TempMachine>(machine());
    vm->enter();
    store = std::make_unique<sim::xen::XenStore>(vm->dir());
    h = open_xenbus_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  // Closes the handle first, then drops the store the handle talked to.
  void TearDown() override {
    CloseHandle(h);
    store.reset();
  }
  // "<missing>" tells a key that was never written apart from one written as "".
  std::string key(const std::string &path) { return store->read(path).value_or("<missing>"); }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::unique_ptr<sim::xen::XenStore> store;
  xenbus_handle h = INVALID_HANDLE_VALUE;
};

// The cases show a case-sensitive prefix match: "Xen HVM domU" counts, "xen" does not.
TEST_F(Reports, BiosManufacturer) {
  struct Case {
    const char *name;
    const char *manufacturer;  // nullptr: no value
    BOOL xen;
  } cases[] = {
      {"Xen", "Xen", TRUE},
      {"longer text", "Xen HVM domU", TRUE},
      {"lower case", "xen", FALSE},
      {"another platform", "Microsoft Corporation", FALSE},
      {"no value", nullptr, FALSE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    reg::delete_tree(vm->dir(), kBios);
    reg::create_key(vm->dir(), kBios);
    // The final true stores the text with its NUL, in contrast to the length cases below.
    if (c.manufacturer) reg::set_sz(vm->dir(), kBios, "SystemManufacturer", c.manufacturer, true);
    EXPECT_EQ(IsXenPlatform(), c.xen);
  }
  // Stored without a NUL: a text that fills the whole buffer does not fit,
  // one byte less does and stays terminated.
  struct Length {
    size_t chars;
    BOOL xen;
  } lengths[] = {{255, TRUE}, {256, FALSE}};
  for (auto &l : lengths) {
    SCOPED_TRACE(l.chars);
    reg::delete_tree(vm->dir(), kBios);
    reg::create_key(vm->dir(), kBios);
    // Builds exactly l.chars characters: for 255, "Xen" plus 252 'x'.
    reg::set_sz(vm->dir(), kBios, "SystemManufacturer", "Xen" + std::string(l.chars - 3, 'x'), false);
    EXPECT_EQ(IsXenPlatform(), l.xen);
  }
  // With the whole key gone, the read fails and the answer is FALSE.
  reg::delete_tree(vm->dir(), kBios);
  EXPECT_FALSE(IsXenPlatform());
}

// Each row maps ProductName and CSDVersion to the osinfo and guest_feature texts; old or
// unsupported products also add exactly one log line.
TEST_F(Reports, OsIdentification) {
  struct Case {
    const char *product;
    const char *csd;  // nullptr: no value
    const char *osinfo;
    const char *feature;
    const char *logged;  // nullptr: nothing
  } cases[] = {
      {"Windows Server 2012 R2 Datacenter", nullptr, "Windows Server 2012 R2 Datacenter 64bit", "7", nullptr},
      {"Windows Server 2012 R2 Essentials", nullptr, "Windows Server 2012 Essentials R2 64bit", "7", nullptr},
      {"Windows Server 2012 Standard", nullptr, "Windows Server 2012 Standard 64bit", "7", nullptr},
      {"Windows Server 2008 R2 Enterprise", "Service Pack 1", "Windows Server 2008 Enterprise R2 SP1 64bit", "6",
       nullptr},
      {"Windows Server 2008 R2 Enterprise", nullptr, "Windows Server 2008 R2 Enterprise 64bit", "6", nullptr},
      {"Windows Server 2008 R2 Datacenter", nullptr, "Windows Server 2008 R2 Datacenter 64bit", "7", nullptr},
      {"Windows Server (R) 2008 Enterprise", "Service Pack 2", "Windows Server 2008 Enterprise SP2 64bit", "3",
       nullptr},
      {"Windows Web Server 2008", nullptr, "Windows Server 2008 WEB 64bit", "2", nullptr},
      {"Windows 7 Professional", "Service Pack 1", "Windows 7 SP1 64bit", "2", nullptr},
      {"Windows 10 Pro", nullptr, "Windows 10 64bit", "2", nullptr},
      {"Windows 8.1 Pro", nullptr, "Windows 8.1 64bit", "2", nullptr},
      {"Windows Server 2016 Essentials", nullptr, "Windows Server 2016 Essentials 64bit", "3", nullptr},
      {"Windows Server 2016 Datacenter", nullptr, "Windows Server 2016 Datacenter 64bit", "7", nullptr},
      {"Windows Server 2019 Datacenter", nullptr, "Windows Server 2019 Datacenter 64bit", "3", nullptr},
      {"Windows Server 2019 Standard", nullptr, "Windows Server 2019 Standard 64bit", "3", nullptr},
      {"Windows Server 2003 R2", nullptr, "Other Windows 64bit", "2", "getDSTINfo: Deprecated distribution!"},
      {"Windows XP Professional", nullptr, "Other Windows 64bit", "0", "getDSTINfo: Deprecated distribution!"},
      {"Windows Vista Business", nullptr, "Other Windows 64bit", "2", "getDSTINfo: Unsupport distribution!"},
  };
  // Gives the machine the tools folder; the next test shows that without it osinfo comes out
  // empty.
  vm->put_file("C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini", "x");
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.product) + " / " + (c.csd ? c.csd : "-"));
    reg::delete_tree(vm->dir(), kCurrentVersion);
    reg::create_key(vm->dir(), kCurrentVersion);
    reg::set_sz(vm->dir(), kCurrentVersion, "ProductName", c.product, true);
    if (c.csd) reg::set_sz(vm->dir(), kCurrentVersion, "CSDVersion", c.csd, true);
    // Clears the cached result so acquire_distrib_info reads this case's registry values instead
    // of reusing the last case's.
    g_distribInfoReady = 0;
    g_is64BitOS = 0;
    // Only messages added by this case are compared, so lines from earlier cases do not count.
    size_t before = log_messages(*vm).size();
    acquire_distrib_info(h);
    WriteGuestFeature(h);
    EXPECT_EQ(key("control/zyr/osinfo"), c.osinfo);
    EXPECT_EQ(key("control/zyr/guest_feature"), c.feature);
    auto messages = log_messages(*vm);
    std::vector<std::string> added(messages.begin() + long(before), messages.end());
    EXPECT_EQ(added, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

// Uses a machine of its own with no tools folder, after clearing the cached info, and expects the
// OS-bit failure to be logged three times with an empty osinfo.
TEST_F(Reports, OsInfoWithoutTheToolsFolder) {
  g_distribInfoReady = 0;
  memset(g_distribInfo, 0, sizeof(g_distribInfo));
  sim::host::TempMachine bare(sim::json{{"time_scale", 50}});
  bare.enter();
  sim::xen::XenStore bare_store(bare.dir());
  xenbus_handle b = open_xenbus_device();
  acquire_distrib_info(b);
  CloseHandle(b);
  EXPECT_EQ(bare_store.read("control/zyr/osinfo"), "");
  auto messages = log_messages(bare);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "getDSTINfo: Get OS bit failed!"), 3);
}

// ProductName alone is not enough: the fixture's machine, though named Server 2003 R2, gets no
// flag, while an x86 Server 2003 machine gets "1" and a log line.
TEST_F(Reports, SnapshotPauseFlagOnlyFor32BitServer2003) {
  reg::set_sz(vm->dir(), kCurrentVersion, "ProductName", "Windows Server 2003 R2", true);
  // Reset so a value left by an earlier test does not decide the result.
  g_is64BitOS = 0;
  WriteSnapShotFlag(h);
  EXPECT_EQ(key("control/zyr/snapshot_pause_flag"), "<missing>");
  sim::host::TempMachine x86(machine({{"os", {{"arch", "x86"}, {"name", "Windows Server 2003 Standard"}}}}));
  x86.enter();
  sim::xen::XenStore s(x86.dir());
  xenbus_handle h2 = open_xenbus_device();
  g_is64BitOS = 0;
  WriteSnapShotFlag(h2);
  CloseHandle(h2);
  EXPECT_EQ(s.read("control/zyr/snapshot_pause_flag"), "1");
  EXPECT_TRUE(logged(x86, "WriteSnapShotFlag: win2003 32bit do not support hold/release,should be pause/unpause."));
}

// Same fixture as Reports, grouped separately.
class Memory : public Reports {};

// Figures are in KiB, with remainders dropped. Memory is available:total:used:0:0, and swap is
// total:used:available of the page file. For 8 GiB total and 3 GiB available, that gives
// 3145728:8388608:5242880; for a 10 GiB page file with 6 GiB free, 10485760:4194304:6291456.
TEST_F(Memory, MemoryAndSwapTexts) {
  const uint64_t GiB = uint64_t(1) << 30;
  struct Case {
    const char *name;
    uint64_t total_phys, avail_phys, total_page, avail_page;
    const char *memory, *swap;
  } cases[] = {
      {"8 GiB, 3 GiB available", 8 * GiB, 3 * GiB, 10 * GiB, 6 * GiB, "3145728:8388608:5242880:0:0",
       "10485760:4194304:6291456"},
      {"page file unused", 8 * GiB, 3 * GiB, 2 * GiB, 2 * GiB, "3145728:8388608:5242880:0:0", "2097152:0:2097152"},
      {"all memory available", 4 * GiB, 4 * GiB, 2 * GiB, 3 * GiB, "<null>", "<null>"},
      {"remainders dropped", 2047, 1023, 4095, 1025, "0:1:1:0:0", "3:2:1"},
      {"KiB figures", 1024 * 1024 + 1023, 1024 + 512, 5000, 1024, "1:1024:1023:0:0", "4:3:1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites memory_status in the machine's description, and the calls below report
    // those figures.
    sim::json d = sim::description(vm->dir());
    d["memory_status"] = {{"total_phys", c.total_phys},
                          {"avail_phys", c.avail_phys},
                          {"total_page_file", c.total_page},
                          {"avail_page_file", c.avail_page}};
    sim::write_json(vm->dir() + "/description.json", d);
    EXPECT_EQ(take(GetMemoryUsage()), c.memory);
    EXPECT_EQ(take(GetSwapUsage()), c.swap);
    ASSERT_EQ(WriteMemoryUsage(h), 0);
    // A null text from the getter is stored as "error" rather than leaving the key unwritten.
    EXPECT_EQ(key("control/zyr/memory"), std::string(c.memory) == "<null>" ? "error" : c.memory);
    EXPECT_EQ(key("control/zyr/mem_swap"), std::string(c.swap) == "<null>" ? "error" : c.swap);
  }
  // A failing status query gives null, and both keys become "error".
  vm->fault("memory.status", {0, -1});
  EXPECT_EQ(take(GetMemoryUsage()), "<null>");
  WriteMemoryUsage(h);
  EXPECT_EQ(key("control/zyr/memory"), "error");
  EXPECT_EQ(key("control/zyr/mem_swap"), "error");
  // A null handle is refused with -1.
  EXPECT_EQ(WriteMemoryUsage(nullptr), -1);
}

// Before WSAStartup the name cannot be had and "error" is written; after it, the machine's host
// name is written.
TEST_F(Memory, HostNameNeedsWindowsSockets) {
  WriteHostName(h);
  EXPECT_EQ(key("control/zyr/hostname"), "error");
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  WriteHostName(h);
  WSACleanup();
  EXPECT_EQ(key("control/zyr/hostname"), "GUEST-01");
  EXPECT_EQ(WriteHostName(nullptr), -1);
}

class Versions : public Reports {};

// Sources are taken in order: NewVersion, then VersionInfo, then version.ini. NewVersion wins even
// when empty. The ini line is read with its whitespace removed, and a line too short gives
// "error". The upgrade key is written only from a non-blank pvdriver_version.ini line, stripped.
TEST_F(Versions, SourcesAndTheirOrder) {
  const char *kVersionIni = "C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini";
  const char *kUpgradeIni = "C:\\Program Files (x86)\\tools_upgrade\\pvdriver_version.ini";
  struct Case {
    const char *name;
    bool key;
    const char *new_version;   // nullptr: no value
    const char *version_info;  // nullptr: no value
    const char *ini;           // nullptr: no file
    const char *upgrade_ini;   // nullptr: no file
    const char *reported;
    const char *upgrade;  // "<missing>": not written
  } cases[] = {
      {"NewVersion first", true, "3.1.0", "2.9.0", "ZYRPVDRIVERTOOLS1.3.0.215", nullptr, "3.1.0", "<missing>"},
      {"empty NewVersion still wins", true, "", "2.9.0", "ZYRPVDRIVERTOOLS1.3.0.215", nullptr, "", "<missing>"},
      {"VersionInfo second", true, nullptr, "2.9.0", "ZYRPVDRIVERTOOLS1.3.0.215", nullptr, "2.9.0", "<missing>"},
      {"version.ini third", true, nullptr, nullptr, "ZYRPVDRIVERTOOLS1.3.0.215\r\n", nullptr, "2.1.3.0", "<missing>"},
      {"spaces removed first", true, nullptr, nullptr, " ZYR PVDRIVER TOOLS 1.3.0.215", nullptr, "2.1.3.0",
       "<missing>"},
      {"short line", true, nullptr, nullptr, "ZYRPVDRIVERTOOLS", nullptr, "error", "<missing>"},
      {"two pieces", true, nullptr, nullptr, "ZYRPVDRIVERTOOLS4.5", nullptr, "2.4.5.", "<missing>"},
      {"no version at all", true, nullptr, nullptr, nullptr, nullptr, "error", "<missing>"},
      {"no install key", false, nullptr, nullptr, "ZYRPVDRIVERTOOLS1.3.0.215", nullptr, "2.1.3.0", "<missing>"},
      {"staged upgrade", true, "3.1.0", nullptr, nullptr, "3.2.0.7 \r\n", "3.1.0", "3.2.0.7"},
      {"blank upgrade line", true, "3.1.0", nullptr, nullptr, " \r\n", "3.1.0", "<missing>"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The install key, both files and the upgrade key are reset each case, so one case's source
    // cannot satisfy the next.
    reg::delete_tree(vm->dir(), kInstallKey);
    if (c.key) reg::create_key(vm->dir(), kInstallKey);
    // Values as the installer stores them: without a terminating NUL.
    if (c.new_version) reg::set_sz(vm->dir(), kInstallKey, "NewVersion", c.new_version, false);
    if (c.version_info) reg::set_sz(vm->dir(), kInstallKey, "VersionInfo", c.version_info, false);
    unlink(vm->file(kVersionIni).c_str());
    unlink(vm->file(kUpgradeIni).c_str());
    if (c.ini) vm->put_file(kVersionIni, c.ini);
    if (c.upgrade_ini) vm->put_file(kUpgradeIni, c.upgrade_ini);
    // Without this removal, a value written by the staged-upgrade case would still read back in
    // later cases.
    store->remove("control/zyr/upgrade/version/pvdriver");
    SetPvDriverVer(h);
    EXPECT_EQ(key("control/zyr/pvdriver-version"), c.reported);
    EXPECT_EQ(key("control/zyr/upgrade/version/pvdriver"), c.upgrade);
  }
}

// 259 characters plus the terminator fill the 260 bytes exactly; at 260 the read fails and "" is
// reported.
TEST_F(Versions, VersionTextThatFillsTheBuffer) {
  // NewVersion, stored without a NUL, is read into 260 bytes: 259 characters
  // are reported whole; 260 do not fit, and the read's failure gives "".
  struct Case {
    size_t chars;
    std::string reported;
  } cases[] = {{259, std::string(259, '7')}, {260, ""}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.chars);
    reg::delete_tree(vm->dir(), kInstallKey);
    reg::create_key(vm->dir(), kInstallKey);
    reg::set_sz(vm->dir(), kInstallKey, "NewVersion", std::string(c.chars, '7'), false);
    SetPvDriverVer(h);
    EXPECT_EQ(key("control/zyr/pvdriver-version"), c.reported);
  }
}

// Strips every space, tab, CR and LF in place and returns the same buffer; a null pointer gives
// back null.
TEST_F(Versions, StripWhitespace) {
  struct Case {
    const char *in, *out;
  } cases[] = {{" a\tb\r\nc ", "abc"}, {"", ""}, {" \r\n", ""}, {"1.2", "1.2"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_STREQ(StripWhitespace(buf), c.out);
  }
  EXPECT_EQ(StripWhitespace(nullptr), nullptr);
}

// CompleteRestore stores "1" as REG_SZ of two bytes, with no NUL. IsUpgradeStrategyExist returns 0
// while the strategy key is absent and 1 once it exists, even when empty.
TEST_F(Versions, InstallStateAndUpgradeStrategy) {
  CompleteRestore();
  auto v = reg::get_value(vm->dir(), kInstallKey, "completeRestore");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, DWORD(REG_SZ));
  EXPECT_EQ(v->data.size(), 2u);  // one UTF-16 character, no NUL
  EXPECT_EQ(*reg::get_sz(vm->dir(), kInstallKey, "completeRestore"), "1");
  EXPECT_TRUE(logged(*vm, "CompleteRestore: Change value successed!"));

  EXPECT_EQ(IsUpgradeStrategyExist(h), 0);
  store->write("control/zyr/upgrade/upgrade_strategy", "");
  EXPECT_EQ(IsUpgradeStrategyExist(h), 1);
}

}  // namespace
