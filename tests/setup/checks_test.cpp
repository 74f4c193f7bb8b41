// The compatibility-mode check and the Xen platform PCI device check.
#include <gtest/gtest.h>
#include <windows.h>

#include "setup/platform_checks.h"
#include "setup/setup_state.h"
#include "setup_fixture.h"

using namespace setup_test;
using sim::json;

namespace {

// The instance name begins with a backslash because the loop below appends it directly to
// kXenPciKey to form the device instance key.
const char kInstance[] = "\\3&267a616a&0&10";
const char kSystemClass[] = "{4d36e97d-e325-11ce-bfc1-08002be10318}";

// A null class_guid or service, or null flags, leaves that value out of the key, so a case can
// model a missing registry value; for example, "no class" expects the query to fail with 2.
json instance(const char *class_guid, const char *service, json flags) {
  json v = json::object();
  if (class_guid) v["ClassGUID"] = class_guid;
  if (service) v["Service"] = service;
  if (!flags.is_null()) v["ConfigFlags"] = flags;
  return v;
}

// Each case has its own registry, and a failing case is checked both for the false result and for
// the line CheckXenPCI logged.
TEST(SetupChecks, XenPci) {
  const std::string long_service = std::string(100, 'X');
  struct Case {
    const char *name;
    json keys;  // instance name -> values; null: no device key
    bool ok;
    const char *log_line;
  } cases[] = {
      {"as installed", {{kInstance, instance(kSystemClass, "XenPCI", 0)}}, true, nullptr},
      {"class in capitals", {{kInstance, instance("{4D36E97D-E325-11CE-BFC1-08002BE10318}", "XenPCI", 0)}}, true,
       nullptr},
      {"service in lower case", {{kInstance, instance(kSystemClass, "xenpci", 0)}}, false,
       "Check XenPCI Service failed with xenpci value."},
      {"another class", {{kInstance, instance("{4d36e97b-e325-11ce-bfc1-08002be10318}", "XenPCI", 0)}}, false,
       "Check XenPCI ClassGUID failed with {4d36e97b-e325-11ce-bfc1-08002be10318} value"},
      {"no ConfigFlags", {{kInstance, instance(kSystemClass, "XenPCI", nullptr)}}, false,
       "Check XenPCI ConfigFlagsData failed with 1 value."},
      {"device not started", {{kInstance, instance(kSystemClass, "XenPCI", 0x400)}}, false,
       "Check XenPCI ConfigFlagsData failed with 1024 value."},
      {"no class", {{kInstance, instance(nullptr, "XenPCI", 0)}}, false, "Query ClassGUID registry value failed with 2"},
      {"a 100-byte service without terminator",
       {{kInstance, {{"ClassGUID", kSystemClass}, {"Service", text_value(long_service)}, {"ConfigFlags", 0}}}}, false,
       nullptr},
      {"no instance", json::object(), false, "RegEnumKeyEx XENPCI_REG failed with 259"},
      {"no device", nullptr, false, "Open registry XENPCI_REG failed with 2"},
  };
  // A null keys leaves out the device key entirely, so opening it fails with 2. An empty object
  // creates the key with no subkeys, so enumerating it fails with 259.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    json registry = json::object();
    if (!c.keys.is_null()) {
      registry[kXenPciKey] = json::object();
      for (auto &kv : c.keys.items()) registry[std::string(kXenPciKey) + kv.key()] = kv.value();
    }
    // Each case gets a fresh machine, so no registry or log state carries over from the previous
    // case.
    sim::host::TempMachine vm(machine({{{"registry", registry}}}));
    InProcess in(vm);
    // bIsWow64 is global state in Setup that persists between cases, so it is set again before
    // every call.
    bIsWow64 = TRUE;
    EXPECT_EQ(CheckXenPCI(), c.ok);
    // Cases with a null log_line check only the result, as with the 100-byte service that has no
    // terminator.
    if (c.log_line) EXPECT_TRUE(logged(vm, c.log_line));
  }
}

// Only the first instance counts, even when a later one is right.
TEST(SetupChecks, XenPciFirstInstanceOnly) {
  // The first instance has ConfigFlags 1, so the check fails even though the second instance is
  // correct.
  sim::host::TempMachine vm(machine(
      {{{"registry", {{std::string(kXenPciKey) + "\\1&first", instance(kSystemClass, "XenPCI", 1)},
                      {std::string(kXenPciKey) + "\\2&second", instance(kSystemClass, "XenPCI", 0)}}}}}));
  InProcess in(vm);
  EXPECT_FALSE(CheckXenPCI());
}

TEST(SetupChecks, CompatibilityMode) {
  struct Case {
    const char *name;
    std::vector<json> desc;
    BOOL wow64;
    int bits;
    int result;
    const char *log_line;
  } cases[] = {
      {"agreeing versions", {}, TRUE, 32, 0, "file_ver=100, api_ver=100"},
      {"Windows 7 mode on Windows 10",
       {{{"registry",
          {{"HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", {{kSetupPath, "~ WIN7RTM"}}}}}}},
       TRUE, 32, 1, "file_ver=100, api_ver=61"},
      {"a mode set for the machine",
       {{{"registry",
          {{"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", {{kSetupPath, "WINXPSP3"}}}}}}},
       TRUE, 32, 1, "file_ver=100, api_ver=51"},
      {"no kernel file", {{{"files", {{"C:\\Windows\\System32\\ntoskrnl.exe", nullptr}}}}}, TRUE, 32, -1,
       "Get Kernel File [ntoskrnl.exe] Version failed"},
      {"32-bit Windows", {{{"os", {{"arch", "x86"}}}}}, FALSE, 32, 0, "file_ver=100, api_ver=100"},
      {"no redirection functions", {{{"absent_exports", {"kernel32.dll!Wow64DisableWow64FsRedirection"}}}}, TRUE, 32,
       -1, "init Wow64 FsRedirection function failed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine(c.desc));
    // bits picks the bitness the in-process run presents.
    InProcess in(vm, c.bits);
    bIsWow64 = c.wow64;
    EXPECT_EQ(CheckCompatibilityMode(), c.result);
    // The expected line is looked for in kLog64 when wow64 is TRUE and in kLog32 otherwise.
    EXPECT_TRUE(logged(vm, c.log_line, c.wow64 ? kLog64 : kLog32));
    // The kernel is read with redirection off, and it is on again afterwards.
    auto switches = vm.records("wow64_redirection");
    // The default of true makes a last record without a "disabled" field fail. When no redirection
    // switch was recorded, nothing is checked.
    if (!switches.empty()) EXPECT_FALSE(switches.back().value("disabled", true));
  }
}

}  // namespace
