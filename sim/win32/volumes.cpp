// DOS device names and volume mount points:
//   "dos_devices": {"D:": "\\Device\\CdRom0"}                 what a letter names
//   "device_volumes": {"\\Device\\CdRom0": "\\\\?\\Volume{...}\\"}  the volume on a device
// A name defined with DefineDosDevice lives in this process; a mount point
// set with SetVolumeMountPoint is recorded ("mount_points") and kept in
// <machine>/mount_points.json.
#include <map>

#include <windows.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

std::mutex g_mu;
std::map<std::string, std::vector<std::string>> &defined() {  // upper-case name -> targets, last first
  static auto *m = new std::map<std::string, std::vector<std::string>>();
  return *m;
}

std::string upper(std::string s) {
  for (auto &c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string target_of(const std::string &name) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = defined().find(upper(name));
    if (it != defined().end() && !it->second.empty()) return it->second.front();
  }
  json names = description().value("dos_devices", json::object());
  for (auto &kv : names.items())
    if (iequals(kv.key(), name)) return kv.value().get<std::string>();
  return {};
}

}  // namespace

extern "C" {

BOOL WINAPI DefineDosDeviceA(DWORD flags, LPCSTR name, LPCSTR target) {
  if (!name || !*name) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("dosdevice.define")) {
    set_error(*e);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_mu);
  auto &targets = defined()[upper(name)];
  if (flags & DDD_REMOVE_DEFINITION) {
    for (auto it = targets.begin(); it != targets.end(); ++it)
      if (!(flags & DDD_EXACT_MATCH_ON_REMOVE) || (target && *it == target)) {
        targets.erase(it);
        append_record("dos_devices", {{"op", "remove"}, {"name", name}});
        return TRUE;
      }
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!target) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  targets.insert(targets.begin(), target);
  append_record("dos_devices",
                {{"op", "define"}, {"name", name}, {"target", target}, {"raw", (flags & DDD_RAW_TARGET_PATH) != 0}});
  return TRUE;
}

DWORD WINAPI QueryDosDeviceA(LPCSTR name, LPSTR buf, DWORD size) {
  std::string t = name ? target_of(name) : std::string();
  if (t.empty()) {
    set_error(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The target and a second NUL ending the list.
  if (!buf || size < t.size() + 2) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buf, t.c_str(), t.size() + 1);
  buf[t.size() + 1] = 0;
  return DWORD(t.size() + 2);
}

BOOL WINAPI GetVolumeNameForVolumeMountPointA(LPCSTR mount_point, LPSTR buf, DWORD size) {
  std::string mp = mount_point ? mount_point : "";
  if (mp.size() < 2 || mp[1] != ':') {
    set_error(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string device = target_of(mp.substr(0, 2));
  std::string volume;
  json volumes = description().value("device_volumes", json::object());
  for (auto &kv : volumes.items())
    if (!device.empty() && iequals(kv.key(), device)) volume = kv.value().get<std::string>();
  if (volume.empty()) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!buf || size <= volume.size()) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buf, volume.c_str(), volume.size() + 1);
  return TRUE;
}

BOOL WINAPI SetVolumeMountPointA(LPCSTR mount_point, LPCSTR volume) {
  if (!mount_point || !volume || strncmp(volume, "\\\\?\\Volume{", 11) != 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("volume.set_mount_point")) {
    set_error(*e);
    return FALSE;
  }
  std::string dir = machine_dir();
  FileLock lock(dir + "/mount_points.lock");
  json all = read_json(dir + "/mount_points.json", json::object());
  all[mount_point] = volume;
  write_json(dir + "/mount_points.json", all);
  append_record("mount_points", {{"mount_point", mount_point}, {"volume", volume}});
  return TRUE;
}

}  // extern "C"
