// kernel32 free-space queries over the volumes of the machine description:
//   "volumes": {"C": {"total_bytes": N, "free_bytes": N, "available_bytes": N,
//                     "bytes_per_sector": 512, "sectors_per_cluster": 8, "ready": true}}
// available_bytes is what the calling user may still use (a disk quota makes
// it smaller than free_bytes). A fixed drive without an entry is 64 GiB with
// 32 GiB free; a CD-ROM drive without one has no medium (not ready).
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "sim/win32/sim_win32.h"

using sim::json;

namespace {

struct Volume {
  uint64_t total = 0, free = 0, available = 0;
  DWORD bytes_per_sector = 512, sectors_per_cluster = 8;
};

bool fail(DWORD e) {
  sim::set_error(e);
  return false;
}

// The volume that holds `path` (NULL: the current directory's drive).
bool find_volume(LPCSTR path, Volume *out) {
  if (auto e = sim::fault("disk.free_space")) return fail(*e);
  std::string p = path ? path : sim::current_directory().substr(0, 3);
  if (p.size() < 2 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])))
    return fail(ERROR_PATH_NOT_FOUND);
  std::string letter(1, char(std::toupper(static_cast<unsigned char>(p[0]))));
  UINT type = GetDriveTypeA((letter + ":\\").c_str());
  if (type == DRIVE_NO_ROOT_DIR) return fail(ERROR_PATH_NOT_FOUND);
  json vols = sim::description().value("volumes", json::object());
  json vol = vols.contains(letter) ? vols[letter] : json();
  if (vol.is_null() && type == DRIVE_CDROM) return fail(ERROR_NOT_READY);
  if (vol.is_null()) vol = json::object();
  if (!vol.value("ready", true)) return fail(ERROR_NOT_READY);
  // A path below the root must name an existing folder of the drive.
  if (p.size() > 3) {
    struct stat st {};
    std::string host = sim::host_path(p);
    if (host.empty() || stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND);
  }
  out->total = vol.value("total_bytes", uint64_t(64) << 30);
  out->free = std::min(vol.value("free_bytes", uint64_t(32) << 30), out->total);
  out->available = std::min(vol.value("available_bytes", out->free), out->free);
  out->bytes_per_sector = vol.value("bytes_per_sector", DWORD(512));
  out->sectors_per_cluster = vol.value("sectors_per_cluster", DWORD(8));
  if (!out->bytes_per_sector || !out->sectors_per_cluster) return fail(ERROR_INVALID_PARAMETER);
  return true;
}

DWORD clusters(uint64_t bytes, uint64_t cluster) { return DWORD(std::min<uint64_t>(bytes / cluster, 0xFFFFFFFFu)); }

}  // namespace

extern "C" {

BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER available, PULARGE_INTEGER total,
                                PULARGE_INTEGER total_free) {
  Volume v;
  if (!find_volume(dir, &v)) return FALSE;
  if (available) available->QuadPart = v.available;
  if (total) total->QuadPart = v.total;
  if (total_free) total_free->QuadPart = v.free;
  return TRUE;
}

// The classic figures count the clusters the caller may use, each count
// capped at 32 bits as the old interface is.
BOOL WINAPI GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                              LPDWORD free_clusters, LPDWORD total_clusters) {
  Volume v;
  if (!find_volume(root, &v)) return FALSE;
  uint64_t cluster = uint64_t(v.bytes_per_sector) * v.sectors_per_cluster;
  if (sectors_per_cluster) *sectors_per_cluster = v.sectors_per_cluster;
  if (bytes_per_sector) *bytes_per_sector = v.bytes_per_sector;
  if (free_clusters) *free_clusters = clusters(v.available, cluster);
  if (total_clusters) *total_clusters = clusters(v.total, cluster);
  return TRUE;
}

}  // extern "C"

// Looked up by name by programs that still run where it is missing.
SIM_EXPORT("kernel32.dll", GetDiskFreeSpaceExA);
