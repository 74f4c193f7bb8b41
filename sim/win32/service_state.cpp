// The running state of services that are not our own processes, and what
// "net start" does to it:
//   "service_states": {"ZYRGrade": "stopped"}   (a service not listed is stopped)
//   "net_start_runs": ["ZYRGrade"]             ("net start ZYRGrade" makes it run)
// A state that a start changed lives in <machine>/services/states.json.
#include <sys/stat.h>

#include <windows.h>
#include <winsvc.h>

#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

std::string states_file() {
  std::string d = machine_dir() + "/services";
  mkdir(d.c_str(), 0755);
  return d + "/states.json";
}

std::optional<DWORD> net_start(const ProcessStart &s) {
  if (lower(base_name(s.image)) != "net.exe") return std::nullopt;
  std::vector<std::string> args = split_command_line(s.command_line);
  if (args.size() != 3 || lower(args[1]) != "start") return std::nullopt;
  for (auto &n : description().value("net_start_runs", json::array()))
    if (n.is_string() && iequals(n.get<std::string>(), args[2])) {
      FileLock lock(states_file() + ".lock");
      json states = read_json(states_file(), json::object());
      states[lower(args[2])] = "running";
      write_json(states_file(), states);
      return std::nullopt;  // the exit code is the description's
    }
  return std::nullopt;
}

struct NetStartHook {
  NetStartHook() { add_process_hook(net_start); }
} g_net_start_hook;

}  // namespace

DWORD service_state(const std::string &name) {
  json started = read_json(states_file(), json::object());
  std::string state = started.value(lower(name), std::string());
  if (state.empty()) {
    json states = description().value("service_states", json::object());
    for (auto &kv : states.items())
      if (iequals(kv.key(), name)) state = kv.value().get<std::string>();
  }
  return state == "running" ? SERVICE_RUNNING : SERVICE_STOPPED;
}

}  // namespace sim
