// Windows' sharing rules between the opens of one file within a process: an
// open is refused with ERROR_SHARING_VIOLATION when it asks for an access
// that an earlier open does not share, or shares less than an earlier open
// uses. Deleting or renaming a file asks for DELETE; copying over one asks
// for write access.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <windows.h>

#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

const DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
const DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
const DWORD kDeleteRights = DELETE | GENERIC_ALL;

struct OpenMode {
  DWORD access;
  DWORD share;
};

using FileId = std::pair<dev_t, ino_t>;

std::mutex g_mu;
std::map<FileId, std::vector<std::pair<const void *, OpenMode>>> &opens() {
  static auto *m = new std::map<FileId, std::vector<std::pair<const void *, OpenMode>>>();
  return *m;
}

bool conflicts(const OpenMode &held, const OpenMode &asked) {
  auto uses = [](const OpenMode &m, DWORD rights) { return (m.access & rights) != 0; };
  return (uses(asked, kReadRights) && !(held.share & FILE_SHARE_READ)) ||
         (uses(asked, kWriteRights) && !(held.share & FILE_SHARE_WRITE)) ||
         (uses(asked, kDeleteRights) && !(held.share & FILE_SHARE_DELETE)) ||
         (uses(held, kReadRights) && !(asked.share & FILE_SHARE_READ)) ||
         (uses(held, kWriteRights) && !(asked.share & FILE_SHARE_WRITE)) ||
         (uses(held, kDeleteRights) && !(asked.share & FILE_SHARE_DELETE));
}

bool file_id(const std::string &host, FileId *id) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return false;
  *id = FileId(st.st_dev, st.st_ino);
  return true;
}

}  // namespace

struct ShareEntry {
  FileId id;
  ~ShareEntry() {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = opens().find(id);
    if (it == opens().end()) return;
    auto &v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [this](const auto &e) { return e.first == this; }), v.end());
    if (v.empty()) opens().erase(it);
  }
};

std::shared_ptr<ShareEntry> share_open(const std::string &host, DWORD access, DWORD share) {
  FileId id;
  if (!file_id(host, &id)) return std::make_shared<ShareEntry>();
  std::lock_guard<std::mutex> g(g_mu);
  auto &v = opens()[id];
  for (auto &held : v)
    if (conflicts(held.second, {access, share})) {
      if (v.empty()) opens().erase(id);
      set_error(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
  auto entry = std::make_shared<ShareEntry>();
  entry->id = id;
  v.push_back({entry.get(), {access, share}});
  return entry;
}

bool share_allows(const std::string &host, DWORD access) {
  FileId id;
  if (!file_id(host, &id)) return true;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = opens().find(id);
  if (it == opens().end()) return true;
  for (auto &held : it->second)
    if (conflicts(held.second, {access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE})) {
      set_error(ERROR_SHARING_VIOLATION);
      return false;
    }
  return true;
}

}  // namespace sim
