// A simulated machine with its store, and readers of what the monitor left
// in it: event-log messages, text-log lines and the values a key took.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/xen/xenstored.h"

namespace monitor_test {

const char kProgramPath[] = "C:\\Program Files (x86)\\Hollinpack\\bin\\guestwatch.exe";
const char kLogFile[] = "C:\\Program Files (x86)\\Hollinpack\\pvdriver_monitor.log";
const char kInstallKey[] = "HKLM\\SYSTEM\\Setup\\QuarnexPV";

// The machine every monitor test starts from: the tools installed under the
// 32-bit Program Files folder of a 64-bit Windows Server 2019.
inline sim::json machine(const sim::json &overrides = sim::json::object()) {
  sim::json d = {{"time_scale", 50},
                 {"registry", {{kInstallKey, sim::json::object()}}},
                 {"files", {{"C:\\Program Files (x86)\\Hollinpack\\bin\\version.ini", "ZYRPVDRIVERTOOLS1.3.0.215\r\n"}}}};
  d.merge_patch(overrides);
  return d;
}

// "function: message" of each event-log entry the monitor wrote.
inline std::vector<std::string> log_messages(const sim::host::TempMachine &vm) {
  std::vector<std::string> out;
  for (auto &r : vm.records("eventlog")) {
    if (r.value("source", "") != "GuestWatch" || r["strings"].empty()) continue;
    std::string s = r["strings"][0].get<std::string>();
    // debug|GuestWatch[pid]|function[line]|: message
    size_t f = s.find('|', s.find('|') + 1) + 1;
    size_t bracket = s.find('[', f);
    size_t colon = s.find("|: ", bracket);
    if (f == 0 || bracket == std::string::npos || colon == std::string::npos) continue;
    out.push_back(s.substr(f, bracket - f) + ": " + s.substr(colon + 3));
  }
  return out;
}

inline bool logged(const sim::host::TempMachine &vm, const std::string &entry) {
  for (auto &m : log_messages(vm))
    if (m == entry) return true;
  return false;
}

// The values a key took, in order.
inline std::vector<std::string> values_of(sim::xen::XenStore &store, const std::string &path) {
  std::vector<std::string> out;
  for (auto &c : store.changes_of(path))
    if (c.path == path && c.value) out.push_back(*c.value);
  return out;
}

// Text-log lines without their time stamps.
inline std::vector<std::string> text_log(const sim::host::TempMachine &vm, const std::string &file = kLogFile) {
  std::vector<std::string> out;
  auto content = vm.get_file(file);
  if (!content) return out;
  size_t pos = 0;
  while (pos < content->size()) {
    size_t end = content->find("\r\n", pos);
    if (end == std::string::npos) end = content->size();
    std::string line = content->substr(pos, end - pos);
    size_t sep = line.find(" : ");
    out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
    pos = end + 2;
  }
  return out;
}

// A request as "watch path token", "write path value" or "read path"; empty
// for any other kind.
inline std::string request_text(const sim::xen::Request &r) {
  if (r.bytes.size() < 16) return "";
  std::string payload(r.bytes.begin() + 16, r.bytes.end());
  std::string first = payload.substr(0, payload.find('\0'));
  std::string second = payload.size() > first.size() ? payload.substr(first.size() + 1) : "";
  if (!second.empty() && second.back() == '\0') second.pop_back();
  if (r.type == sim::xen::XS_WATCH) return "watch " + first + " " + second;
  if (r.type == sim::xen::XS_WRITE || r.type == sim::xen::XS_WRITE_ACK) return "write " + first + " " + second;
  if (r.type == sim::xen::XS_READ) return "read " + first;
  return "";
}

// The command lines of the processes started on the machine, in order.
inline std::vector<std::string> started_commands(const sim::host::TempMachine &vm) {
  std::vector<std::string> out;
  for (auto &p : vm.records("processes")) out.push_back(p["command_line"]);
  return out;
}

}  // namespace monitor_test
