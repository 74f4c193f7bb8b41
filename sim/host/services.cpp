#include "sim/host/services.h"

#include <sys/stat.h>

#include "sim/core/registry_store.h"

namespace sim::host {

namespace {
// Splits a command line as the Windows runtime does: quotes group, no escapes.
std::vector<std::string> split(const std::string &cmdline) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : cmdline) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}
}  // namespace

std::unique_ptr<Program> start_service(const std::string &dir, const std::string &name) {
  auto image_path = reg::get_sz(dir, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, "ImagePath");
  if (!image_path) return nullptr;
  std::vector<std::string> args = split(*image_path);
  if (args.empty()) return nullptr;
  std::string image = args[0];
  args.erase(args.begin());
  std::string base = lower(image.substr(image.find_last_of("\\/") + 1));
  if (base.size() > 4 && base.substr(base.size() - 4) == ".exe") base.resize(base.size() - 4);
  std::string native = native_program(base);
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) return nullptr;
  Program::Options opts;
  opts.windows_path = image;
  opts.env = {{"SIM_SERVICE", name}};
  append_record(dir, "services", {{"op", "start"}, {"name", name}, {"image_path", *image_path}});
  return std::make_unique<Program>(dir, native, args, opts);
}

std::optional<DWORD> service_state(const std::string &dir, const std::string &name) {
  json st = read_json(dir + "/services/" + lower(name) + ".status", json());
  if (!st.is_object() || !st.contains("state")) return std::nullopt;
  return st["state"].get<DWORD>();
}

}  // namespace sim::host
