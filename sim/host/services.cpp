#include "sim/host/services.h"

#include <winsvc.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "sim/core/registry_store.h"
#include "sim/win32/sim_win32.h"

namespace sim::host {
namespace {
// <machine>/services/<name>, the base of the files the service's process and
// the host share.
std::string service_files(const std::string &dir, const std::string &name) { return dir + "/services/" + lower(name); }
}  // namespace

std::unique_ptr<Program> start_service(const std::string &dir, const std::string &name) {
  auto image_path = reg::get_sz(dir, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, "ImagePath");
  if (!image_path) return nullptr;
  std::vector<std::string> args = split_command_line(*image_path);
  if (args.empty()) return nullptr;
  std::string image = args[0];
  args.erase(args.begin());
  std::string base = lower(base_name(image));
  if (base.size() > 4 && base.substr(base.size() - 4) == ".exe") base.resize(base.size() - 4);
  // A machine may run another build of the same image:
  //   "native_programs": {"guestwatch": "guestwatch_w2k"}
  json builds = description(dir).value("native_programs", json::object());
  if (builds.contains(base)) base = builds[base].get<std::string>();
  std::string native = native_program(base);
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) return nullptr;
  Program::Options opts;
  opts.windows_path = image;
  opts.env = {{"SIM_SERVICE", name}};
  // Start pending until the service reports: a state that an earlier process
  // left says nothing about this one.
  mkdir((dir + "/services").c_str(), 0755);
  write_json(service_files(dir, name) + ".status", {{"service", name}, {"state", SERVICE_START_PENDING}});
  append_record(dir, "services", {{"op", "start"}, {"name", name}, {"image_path", *image_path}});
  return std::make_unique<Program>(dir, native, args, opts);
}

std::optional<DWORD> service_state(const std::string &dir, const std::string &name) {
  json st = read_json(service_files(dir, name) + ".status", json());
  if (!st.is_object() || !st.contains("state")) return std::nullopt;
  return st["state"].get<DWORD>();
}

bool send_service_control(const std::string &dir, const std::string &name, DWORD code) {
  std::string base = service_files(dir, name);
  std::ifstream pidf(base + ".pid");
  int pid = 0;
  if (!(pidf >> pid) || pid <= 0 || ::kill(pid, 0) != 0) return false;
  {
    FileLock lock(base + ".lock");
    std::ofstream(base + ".control", std::ios::trunc) << code;
  }
  return ::kill(pid, SIGUSR1) == 0;
}

}  // namespace sim::host
