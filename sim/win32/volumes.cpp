// DOS device names and volume mount points:
//   "dos_devices": {"D:": "\\Device\\CdRom0"}                 what a letter names
//   "device_volumes": {"\\Device\\CdRom0": "\\\\?\\Volume{...}\\"}  the volume on a device
// A name defined with DefineDosDevice lives in this process; a mount point
// set with SetVolumeMountPoint is recorded ("mount_points") and kept in
// <machine>/mount_points.json.
//
// Volumes by name: every fixed drive is a volume, keyed by its letter; an
// entry of "volumes" whose key is not a single letter is a volume without a
// drive letter, mounted in the folders its "mount_folders" lists or nowhere
// (a boot files' partition):
//   "volumes": {"data": {"mount_folders": ["C:\\data"], "extents": [...],
//                        "device": "\\Device\\HarddiskVolume3", "guid": "..."}}
// A volume's name is \\?\Volume{guid}\ ("guid" or one made from the key);
// FindFirstVolume lists them, GetVolumePathName, GetVolumeNameForVolumeMountPoint
// and GetVolumePathNamesForVolumeName go between paths and names, and
// QueryDosDevice("Volume{guid}") answers the volume's "device" (a drive's
// volume without one: its letter's "dos_devices" target). A volume may lie on
// several disks ("extents" of a spanned or mirrored volume).
#include <algorithm>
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

json volume_entry(const std::string &key) {
  json vols = description().value("volumes", json::object());
  return vols.contains(key) && vols[key].is_object() ? vols[key] : json::object();
}

// "Volume{guid}" of a volume key.
std::string volume_id(const std::string &key) {
  std::string guid = volume_entry(key).value("guid", std::string());
  if (guid.empty()) {
    uint64_t h = 1469598103934665603ull;
    for (char c : upper(key)) h = (h ^ uint8_t(c)) * 1099511628211ull;
    char text[40];
    snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", unsigned(h >> 32), unsigned(h >> 16) & 0xFFFF,
             unsigned(h) & 0xFFFF, unsigned(key.size()) & 0xFFFF, static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
    guid = text;
  }
  return "Volume{" + guid + "}";
}

// "\\\\?\\Volume{guid}\\", as FindFirstVolume gives it.
std::string volume_name(const std::string &key) { return "\\\\?\\" + volume_id(key) + "\\"; }

bool is_letter_key(const std::string &key) { return key.size() == 1 && isalpha(static_cast<unsigned char>(key[0])); }

// A mount folder as Windows gives it back: backslashes, one at the end.
std::string folder_path(std::string f) {
  for (auto &c : f)
    if (c == '/') c = '\\';
  if (f.empty() || f.back() != '\\') f += '\\';
  return f;
}

std::vector<std::string> mount_folders(const std::string &key) {
  std::vector<std::string> out;
  for (auto &f : volume_entry(key).value("mount_folders", json::array())) out.push_back(folder_path(f.get<std::string>()));
  return out;
}

bool copy_name(const std::string &name, LPSTR buf, DWORD size) {
  if (!buf || size <= name.size()) {
    set_error(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  return true;
}

struct VolumeFind : Object {
  std::vector<std::string> keys;
  size_t next = 0;
};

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

namespace sim {

std::vector<std::string> machine_volumes() {
  std::vector<std::string> out;
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    char root[4] = {char('A' + i), ':', '\\', 0};
    if ((drives & (1u << i)) && GetDriveTypeA(root) == DRIVE_FIXED) out.push_back(std::string(1, root[0]));
  }
  json volumes = description().value("volumes", json::object());
  for (auto &kv : volumes.items())
    if (!is_letter_key(kv.key())) out.push_back(kv.key());
  return out;
}

std::string volume_by_name(const std::string &name) {
  std::string id = name;
  if (id.size() >= 4 && id[0] == '\\' && id[1] == '\\' && (id[2] == '?' || id[2] == '.') && id[3] == '\\') id = id.substr(4);
  if (!id.empty() && id.back() == '\\') id.pop_back();
  for (auto &key : machine_volumes())
    if (iequals(volume_id(key), id)) return key;
  return {};
}

std::string volume_device(const std::string &key) {
  if (key.empty()) return {};
  std::string device = volume_entry(key).value("device", std::string());
  if (device.empty() && is_letter_key(key)) device = target_of(key + ":");
  return device;
}

std::string volume_of_path(const std::string &path, std::string *mount_point) {
  std::string p = folder_path(path);
  std::string best, where;
  for (auto &key : machine_volumes()) {
    if (is_letter_key(key)) continue;
    for (auto &f : mount_folders(key))
      if (f.size() > where.size() && p.size() >= f.size() && iequals(p.substr(0, f.size()), f)) {
        best = key;
        where = f;
      }
  }
  if (best.empty() && p.size() >= 3 && p[1] == ':' && isalpha(static_cast<unsigned char>(p[0]))) {
    char root[4] = {char(toupper(static_cast<unsigned char>(p[0]))), ':', '\\', 0};
    if (GetDriveTypeA(root) != DRIVE_NO_ROOT_DIR) {
      best = std::string(1, root[0]);
      where = root;
    }
  }
  if (mount_point) *mount_point = where;
  return best;
}

}  // namespace sim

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
  if (t.empty() && name && strncmp(name, "Volume{", 7) == 0) t = volume_device(volume_by_name(name));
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
  // A volume of the machine mounted exactly there.
  std::string where;
  std::string key = volume_of_path(mp, &where);
  auto listed = machine_volumes();
  if (!key.empty() && iequals(where, folder_path(mp)) && std::find(listed.begin(), listed.end(), key) != listed.end())
    return copy_name(volume_name(key), buf, size) ? TRUE : FALSE;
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

BOOL WINAPI GetVolumePathNameA(LPCSTR path, LPSTR buf, DWORD size) {
  std::string where;
  if (!path || volume_of_path(path, &where).empty()) {
    set_error(ERROR_INVALID_NAME);
    return FALSE;
  }
  return copy_name(where, buf, size) ? TRUE : FALSE;
}

BOOL WINAPI GetVolumePathNamesForVolumeNameA(LPCSTR name, LPSTR buf, DWORD size, PDWORD needed) {
  std::string key = name ? volume_by_name(name) : std::string();
  if (key.empty()) {
    set_error(ERROR_INVALID_NAME);
    return FALSE;
  }
  // Each path and its NUL, then one more NUL.
  std::string all;
  if (is_letter_key(key)) all += key + ":\\" + '\0';
  for (auto &f : mount_folders(key)) all += f + '\0';
  all += '\0';
  if (needed) *needed = DWORD(all.size());
  if (!buf || size < all.size()) {
    set_error(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(buf, all.data(), all.size());
  return TRUE;
}

HANDLE WINAPI FindFirstVolumeA(LPSTR buf, DWORD size) {
  auto find = std::make_shared<VolumeFind>();
  find->keys = machine_volumes();
  if (find->keys.empty()) {
    set_error(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  if (!copy_name(volume_name(find->keys[0]), buf, size)) return INVALID_HANDLE_VALUE;
  find->next = 1;
  return add_handle(find);
}

BOOL WINAPI FindNextVolumeA(HANDLE h, LPSTR buf, DWORD size) {
  auto find = get<VolumeFind>(h);
  if (!find) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->keys.size()) {
    set_error(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  if (!copy_name(volume_name(find->keys[find->next]), buf, size)) return FALSE;
  ++find->next;
  return TRUE;
}

BOOL WINAPI FindVolumeClose(HANDLE h) {
  if (!get<VolumeFind>(h) || !remove_handle(h)) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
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
