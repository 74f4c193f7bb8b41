// Physical drives and volumes as devices, from the machine description:
//   "disks": [{"size_mb": 40960, "vbd": 768, "bus": "vbd"}, ...]   (index = disk number)
//   "volumes": {"C": {..., "extents": [{"disk": 0, "offset_mb": 1, "length_mb": 40000}]}}
// \\.\PhysicalDriveN answers the geometry request; a volume, opened as \\.\X:
// (a drive) or by its name \\?\Volume{guid} (volumes.cpp), answers the
// extents request with Windows' ERROR_MORE_DATA rule, and the media-removal,
// lock, dismount and unlock controls, which are recorded ("volume_controls",
// the volume's key: its letter or its "volumes" key). A volume without
// "extents" lies on disk 0; one whose "device" is a CD-ROM or floppy drive
// (\Device\CdRom0, \Device\Floppy0) has no extents: the request is no
// function of such a device.
// Fault points: disk.open, disk.geometry, volume.open, volume.extents and
// volume.extents.<key> (one volume's), volume.lock, volume.dismount,
// volume.unlock, volume.media_removal.
#include <windows.h>
#include <winioctl.h>

#include <cctype>
#include <cstring>

#include "sim/win32/sim_win32.h"

namespace {

using sim::json;

bool fail(DWORD e) {
  sim::set_error(e);
  return false;
}

bool faulted(const char *point) {
  if (auto e = sim::fault(point)) return fail(*e);
  return true;
}

struct DiskDevice : sim::IoObject {
  int number = 0;
  BOOL ioctl(DWORD code, void *, DWORD, void *out, DWORD nout, DWORD *ret, OVERLAPPED *) override {
    if (code != IOCTL_DISK_GET_DRIVE_GEOMETRY_EX) return fail(ERROR_INVALID_FUNCTION);
    if (!faulted("disk.geometry")) return FALSE;
    const DWORD fixed = DWORD(offsetof(DISK_GEOMETRY_EX, Data));
    if (!out || nout < fixed) return fail(ERROR_INSUFFICIENT_BUFFER);
    json disks = sim::description().value("disks", json::array());
    if (size_t(number) >= disks.size()) return fail(ERROR_FILE_NOT_FOUND);
    json d = disks[size_t(number)];
    uint64_t size = d.contains("size_bytes") ? d["size_bytes"].get<uint64_t>() : d.value("size_mb", uint64_t(0)) << 20;
    DISK_GEOMETRY_EX g;
    memset(&g, 0, sizeof(g));
    g.Geometry.BytesPerSector = 512;
    g.Geometry.SectorsPerTrack = 63;
    g.Geometry.TracksPerCylinder = 255;
    g.Geometry.MediaType = FixedMedia;
    g.Geometry.Cylinders.QuadPart = LONGLONG(size / (512ull * 63 * 255));
    g.DiskSize.QuadPart = LONGLONG(size);
    DWORD n = nout < sizeof(g) ? nout : DWORD(sizeof(g));
    memcpy(out, &g, n);
    if (ret) *ret = n;
    return TRUE;
  }
};

struct VolumeDevice : sim::IoObject {
  std::string key = "C";
  BOOL ioctl(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret, OVERLAPPED *) override {
    switch (code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: return extents(out, nout, ret);
      case IOCTL_STORAGE_MEDIA_REMOVAL:
        if (!in || nin < sizeof(PREVENT_MEDIA_REMOVAL)) return fail(ERROR_INVALID_PARAMETER);
        return control("media_removal", "volume.media_removal", ret);
      case FSCTL_LOCK_VOLUME:
        if (sim::volume_in_use(key)) {
          sim::append_record("volume_controls", {{"volume", key}, {"control", "lock"}, {"ok", false}});
          return fail(ERROR_ACCESS_DENIED);
        }
        return control("lock", "volume.lock", ret);
      case FSCTL_DISMOUNT_VOLUME: return control("dismount", "volume.dismount", ret);
      case FSCTL_UNLOCK_VOLUME: return control("unlock", "volume.unlock", ret);
      default: return fail(ERROR_INVALID_FUNCTION);
    }
  }
  BOOL control(const char *what, const char *point, DWORD *ret) {
    bool ok = faulted(point);
    DWORD error = ok ? 0 : sim::last_error();
    sim::append_record("volume_controls", {{"volume", key}, {"control", what}, {"ok", ok}});
    if (!ok) return fail(error);
    if (ret) *ret = 0;
    return TRUE;
  }
  bool on_disks(const json &vols) const {
    std::string device = vols.contains(key) ? vols[key].value("device", std::string()) : std::string();
    std::string low = sim::lower(device);
    return low.rfind("\\device\\cdrom", 0) != 0 && low.rfind("\\device\\floppy", 0) != 0;
  }
  // A record of one extent fits 32 bytes; a smaller buffer is refused, a
  // larger volume fills the first extent and its count and asks for more.
  BOOL extents(void *out, DWORD nout, DWORD *ret) {
    if (!faulted("volume.extents") || !faulted(("volume.extents." + key).c_str())) return FALSE;
    json vols = sim::description().value("volumes", json::object());
    if (!on_disks(vols)) return fail(ERROR_INVALID_FUNCTION);
    if (!out || nout < sizeof(VOLUME_DISK_EXTENTS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    json list = vols.contains(key) && vols[key].contains("extents") ? vols[key]["extents"]
                                                                     : json::array({{{"disk", 0}}});
    DWORD count = DWORD(list.size());
    size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + size_t(count) * sizeof(DISK_EXTENT);
    auto *v = static_cast<VOLUME_DISK_EXTENTS *>(out);
    memset(out, 0, nout);
    v->NumberOfDiskExtents = count;
    DWORD room = DWORD((nout - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT));
    for (DWORD i = 0; i < count && i < room; ++i) {
      v->Extents[i].DiskNumber = list[i].value("disk", 0u);
      v->Extents[i].StartingOffset.QuadPart = LONGLONG(list[i].value("offset_mb", uint64_t(1)) << 20);
      v->Extents[i].ExtentLength.QuadPart = LONGLONG(list[i].value("length_mb", uint64_t(1024)) << 20);
    }
    if (nout < need) {
      if (ret) *ret = sizeof(VOLUME_DISK_EXTENTS);
      return fail(ERROR_MORE_DATA);
    }
    if (ret) *ret = DWORD(need);
    return TRUE;
  }
};

std::shared_ptr<sim::IoObject> open_disk_path(const std::string &path, DWORD, DWORD, bool *served) {
  std::string rest = sim::lower(path.substr(4));
  const std::string drive = "physicaldrive";
  if (rest.compare(0, drive.size(), drive) == 0 && rest.size() > drive.size()) {
    std::string digits = rest.substr(drive.size());
    for (char c : digits)
      if (!std::isdigit(static_cast<unsigned char>(c))) return nullptr;
    *served = true;
    if (!faulted("disk.open")) return nullptr;
    size_t number = std::stoul(digits);
    if (digits.size() > 4 || number >= sim::description().value("disks", json::array()).size()) {
      fail(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    auto d = std::make_shared<DiskDevice>();
    d->number = int(number);
    return d;
  }
  if (rest.size() == 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    *served = true;
    if (!faulted("volume.open")) return nullptr;
    char letter = char(std::toupper(static_cast<unsigned char>(rest[0])));
    std::string root = std::string(1, letter) + ":\\";
    UINT type = GetDriveTypeA(root.c_str());
    if (type == DRIVE_NO_ROOT_DIR) {
      fail(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    auto v = std::make_shared<VolumeDevice>();
    v->key = std::string(1, letter);
    return v;
  }
  if (rest.compare(0, 7, "volume{") == 0) {
    *served = true;
    if (!faulted("volume.open")) return nullptr;
    // The volume itself; with a final backslash it would be its root folder.
    std::string key = path.back() == '\\' ? std::string() : sim::volume_by_name(path);
    if (key.empty()) {
      fail(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    auto v = std::make_shared<VolumeDevice>();
    v->key = key;
    return v;
  }
  return nullptr;
}

struct Registrar {
  Registrar() { sim::register_device_path_opener(open_disk_path); }
} g_registrar;

}  // namespace

extern "C" {

DWORD WINAPI GetLogicalDriveStringsA(DWORD size, LPSTR buf) {
  WCHAR wide[128];
  DWORD n = GetLogicalDriveStringsW(128, wide);
  if (n == 0 || n > 127) return n;
  if (!buf || size < n + 1) return n + 1;
  for (DWORD i = 0; i <= n; ++i) buf[i] = char(wide[i]);
  return n;
}

}  // extern "C"
