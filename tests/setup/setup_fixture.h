// A simulated machine for Setup: the installation media in C:\media (the
// program file, the packages and the upgrade trees), a 64-bit Windows Server
// 2019 with its 32-bit system folder, and readers of what Setup left there.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup/version.h"
#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "tests/support/stock_security.h"

namespace setup_test {

const char kSetupPath[] = "C:\\media\\Setup.exe";
const char kInstallKey[] = "HKLM\\SYSTEM\\Setup\\QuarnexPV";
const char kXenPciKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5853&DEV_0001&SUBSYS_00015853&REV_01";
const char kTree[] = "C:\\media\\UpgradeDir\\windows 2019_64";
const char kRoot[] = "C:\\zyrtools_temp";
const char kStaged[] = "C:\\zyrtools_temp\\pvdriver";
const char kScriptsIni[] = "C:\\Windows\\System32\\GroupPolicy\\Machine\\Scripts\\scripts.ini";
const char kGptIni[] = "C:\\Windows\\System32\\GroupPolicy\\gpt.ini";
const char kLog64[] = "C:\\Program Files (x86)\\hollinpack.log";
const char kLog32[] = "C:\\Program Files\\hollinpack.log";
const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A REG_SZ as the tools write it: without a terminating NUL.
inline sim::json text_value(const std::string &text) {
  return {{"type", "REG_SZ"}, {"data", text}, {"nul", false}};
}

inline sim::json installed(const std::string &flag, const std::string &version) {
  sim::json key = {{"installflag", text_value(flag)}};
  if (!version.empty()) key["NewVersion"] = text_value(version);
  return {{"registry", {{kInstallKey, key}}}};
}

inline sim::json free_space(uint64_t bytes) {
  return {{"volumes", {{"C", {{"total_bytes", 40 * GiB}, {"free_bytes", bytes}, {"available_bytes", bytes}}}}}};
}

inline sim::json xenpci(const sim::json &instance) {
  return {{"registry", {{std::string(kXenPciKey) + "\\3&267a616a&0&10", instance}}}};
}

inline sim::json good_xenpci() {
  return xenpci({{"ClassGUID", "{4d36e97d-e325-11ce-bfc1-08002be10318}"}, {"Service", "XenPCI"}, {"ConfigFlags", 0}});
}

inline sim::json merged(sim::json base, const std::vector<sim::json> &parts) {
  for (auto &p : parts) base.merge_patch(p);
  return base;
}

// The media and the 64-bit Windows Server 2019 every Setup test starts from.
inline sim::json machine(const std::vector<sim::json> &overrides = {}) {
  sim::json d = {
      {"time_scale", 1000},
      {"registry",
       {{"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion",
         {{"ProductName", "Windows Server 2019 Datacenter"}}}}},
      {"files",
       {{"C:\\Windows\\System32\\ntoskrnl.exe", "kernel"},
        {"C:\\Windows\\SysWOW64\\cmd.exe", "32-bit cmd"},
        {"C:\\Windows\\SysWOW64\\msiexec.exe", "32-bit msiexec"},
        {kSetupPath, "setup"},
        {"C:\\media\\PVDriver\\pvdriver-win2016-64bit.exe", "package"},
        {"C:\\media\\PVDriver\\pvdriver-win2019-64bit.exe", "package"},
        {std::string(kTree) + "\\shutdown.bat", "@echo finishing the upgrade\r\n"},
        {std::string(kTree) + "\\bin\\guestwatch.exe", "monitor"}}},
      {"version_resources",
       {{"C:\\Windows\\System32\\ntoskrnl.exe", {{"file_version", "10.0.17763.1"}}},
        {kSetupPath,
         {{"file_version", SETUP_PRODUCT_VERSION},
          {"strings", {{"000904b0", {{"ProductVersion", SETUP_PRODUCT_VERSION}}}}}}}}},
  };
  return merged(merged(d, {free_space(10 * GiB)}), overrides);
}

// Security of the description's "file_security": a folder open to users, as
// one an administrator made by hand or an older Setup left, and one for
// SYSTEM and Administrators only.
inline sim::json open_to_users(const std::string &owner = "Administrators") {
  return {{"owner", owner}, {"dacl", {{{"sid", "Users"}, {"mask", 0x1F01FF}, {"flags", 3}}}}};
}
inline sim::json admins_only() {
  return {{"owner", "SYSTEM"},
          {"dacl",
           {{{"sid", "SYSTEM"}, {"mask", 0x1F01FF}, {"flags", 3}},
            {{"sid", "Administrators"}, {"mask", 0x1F01FF}, {"flags", 3}}}}};
}

inline bool registered(const sim::host::TempMachine &vm) {
  return vm.get_file(kScriptsIni).value_or("").find("CmdLine=C:\\zyrtools_temp\\pvdriver\\shutdown.bat") !=
         std::string::npos;
}

inline sim::host::Program::Options setup_program() { return {kSetupPath, 32, {}}; }

// Waits until a thread of the program stands at the hold of `point` (true),
// or the program has ended without coming there (false).
inline bool held_or_ended(const sim::host::TempMachine &vm, const std::string &point, sim::host::Program &program) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sim::held_at(vm.dir(), point) > 0) return true;
    if (program.wait(std::chrono::milliseconds(5))) return false;
  }
  ADD_FAILURE() << "Setup neither came to " << point << " nor ended";
  return false;
}

// Accounts of the Windows XP machine: the administrator who runs Setup,
// another administrator, a plain user, and a domain account that is an
// administrator through a domain group (not listed in the local group itself).
const char kXpAdministrator[] = "S-1-5-21-1085031214-1563985344-725345543-500";
const char kXpOtherAdministrator[] = "S-1-5-21-1085031214-1563985344-725345543-1004";
const char kXpUser[] = "S-1-5-21-1085031214-1563985344-725345543-1005";
const char kXpDomainAdministrator[] = "S-1-5-21-3623811015-3361044348-30300820-1107";

// Windows XP with the tools installed, Setup run by its Administrator account,
// which owns the folders it makes.
inline sim::json xp_machine(const std::vector<sim::json> &overrides = {}) {
  std::vector<sim::json> parts = {
      {{"os",
        {{"name", "Microsoft Windows XP Professional"}, {"major", 5}, {"minor", 1}, {"build", 2600}, {"arch", "x86"}}},
       {"version_resources", {{"C:\\Windows\\System32\\ntoskrnl.exe", {{"file_version", "5.1.2600.5512"}}}}},
       {"default_owner", kXpAdministrator},
       {"user", kXpAdministrator},
       {"accounts",
        {{kXpAdministrator, {{"name", "Administrator"}, {"groups", {"Administrators"}}}},
         {kXpOtherAdministrator, {{"name", "alice"}, {"groups", {"Users", "Administrators"}}}},
         {kXpUser, {{"name", "bob"}, {"groups", {"Users"}}}}}},
       {"files", {{"C:\\media\\UpgradeDir\\windows xp_32\\shutdown.bat", "@echo xp\r\n"}}}},
      installed("true", "2.5.0.100")};
  parts.insert(parts.end(), overrides.begin(), overrides.end());
  return machine(parts);
}

// Windows 2000 on x86 with its stock security: everyone may rename or
// replace what C:\ holds, Program Files included.
inline sim::json win2000_machine(const std::vector<sim::json> &overrides = {}) {
  std::vector<sim::json> parts = {
      {{"os", {{"name", "Microsoft Windows 2000"}, {"major", 5}, {"minor", 0}, {"build", 2195}, {"arch", "x86"}}},
       {"version_resources", {{"C:\\Windows\\System32\\ntoskrnl.exe", {{"file_version", "5.0.2195.1"}}}}}}};
  parts.insert(parts.end(), overrides.begin(), overrides.end());
  return machine(parts);
}

// Windows Server 2003 R2 x64 with the tools installed and its stock
// security: Power Users may change Program Files (x86) and what it holds.
inline sim::json server2003_machine(const std::vector<sim::json> &overrides = {}) {
  std::vector<sim::json> parts = {
      {{"os",
        {{"name", "Windows Server 2003 R2 Enterprise x64 Edition"},
         {"major", 5},
         {"minor", 2},
         {"build", 3790},
         {"arch", "x64"}}},
       {"registry",
        {{"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion",
          {{"ProductName", "Windows Server 2003 R2 Enterprise x64 Edition"}}}}},
       {"version_resources", {{"C:\\Windows\\System32\\ntoskrnl.exe", {{"file_version", "5.2.3790.3959"}}}}},
       {"files", {{"C:\\media\\UpgradeDir\\windows 2003_64\\shutdown.bat", "@echo server 2003\r\n"}}}},
      installed("true", "2.5.0.100")};
  parts.insert(parts.end(), overrides.begin(), overrides.end());
  return machine(parts);
}

// Setup, run as the 32-bit program it is; its exit code.
inline int run_setup(const sim::host::TempMachine &vm, const std::vector<std::string> &args, int bits = 32) {
  sim::host::Program p(vm.dir(), sim::host::native_program("Setup"), args, {kSetupPath, bits, {}});
  auto code = p.wait(std::chrono::seconds(120));
  EXPECT_TRUE(code.has_value()) << "Setup did not end";
  return code ? *code : -1;
}

// The installer log's messages, without their time stamps.
inline std::vector<std::string> log_lines(const sim::host::TempMachine &vm, const char *log = kLog64) {
  std::vector<std::string> out;
  std::string text = vm.get_file(log).value_or("");
  const std::string marker = " : [Setup] ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t m = line.find(marker);
    out.push_back(m == std::string::npos ? line : line.substr(m + marker.size()));
    at = end + 2;
  }
  return out;
}

inline ::testing::AssertionResult logged(const sim::host::TempMachine &vm, const std::string &line,
                                         const char *log = kLog64) {
  std::vector<std::string> lines = log_lines(vm, log);
  for (auto &l : lines)
    if (l == line) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "no line \"" << line << "\" in " << log << ":";
  for (auto &l : lines) failure << "\n  " << l;
  return failure;
}

// Where Setup moved roots it did not make aside, in order, from its log.
inline std::vector<std::string> moved_aside(const sim::host::TempMachine &vm, const char *log = kLog64) {
  const std::string prefix = "[upgrade] C:\\zyrtools_temp was not made by Setup, moved aside to ";
  std::vector<std::string> out;
  for (auto &line : log_lines(vm, log))
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// The English texts of the message boxes shown, in order.
inline std::vector<std::string> boxes(const sim::host::TempMachine &vm) {
  std::vector<std::string> out;
  for (auto &r : vm.records("message_boxes")) out.push_back(r.value("text", ""));
  return out;
}

inline std::vector<std::string> started(const sim::host::TempMachine &vm) {
  std::vector<std::string> out;
  for (auto &r : vm.records("processes")) out.push_back(r.value("command_line", ""));
  return out;
}

// Runs product code of Setup in this process, as a 32-bit program of the
// machine started from C:\media.
class InProcess {
 public:
  explicit InProcess(const sim::host::TempMachine &vm, int bits = 32) {
    vm.enter();
    setenv("SIM_PROGRAM_PATH", kSetupPath, 1);
    setenv("SIM_PROCESS_BITS", std::to_string(bits).c_str(), 1);
  }
  ~InProcess() {
    unsetenv("SIM_PROGRAM_PATH");
    unsetenv("SIM_PROCESS_BITS");
  }
};

}  // namespace setup_test
