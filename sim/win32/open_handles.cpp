// The machine's table of open file handles held by other processes:
//   "open_handles": [{"pid": 1400, "path": "E:\\data\\orders.db"}]
// A volume with a handle open on it (a file on the volume mounted at the
// longest folder of its path, else on its drive's) cannot be locked
// (FSCTL_LOCK_VOLUME fails with ERROR_ACCESS_DENIED) while the holding
// process runs.
#include <windows.h>

#include "sim/win32/sim_win32.h"

namespace sim {

bool volume_in_use(const std::string &key) {
  for (auto &h : description().value("open_handles", json::array())) {
    std::string path = h.value("path", std::string());
    if (!process_terminated(h.value("pid", 0u)) && iequals(volume_of_path(path), key)) return true;
  }
  return false;
}

}  // namespace sim
