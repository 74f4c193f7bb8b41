// Windows' sharing rules between the opens of one file, across the processes
// of a machine: an open is refused with ERROR_SHARING_VIOLATION when it asks
// for an access that an earlier open does not share, or shares less than an
// earlier open uses. Only data access takes part (read or execute, write or
// append, delete): an open for attributes or security alone is never refused
// and refuses nothing. Deleting or renaming a file asks for DELETE; copying
// over one asks for write access.
//
// The opens live in <machine>/file_shares.json under file_shares.lock, by
// file identity: {"<dev>:<ino>": [{"pid", "start", "id", "access", "share",
// "path"}]}, "path" being where the file was opened, so that a folder with
// open files below it is known (Windows renames no such folder).
// An open goes when its entry goes, or when its process has ended (a process
// that ends closes its handles): "start" tells a process from a later one
// with the same id.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <windows.h>

#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

const DWORD kReadRights = GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE;
const DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
const DWORD kDeleteRights = DELETE | GENERIC_ALL;
const DWORD kDataRights = kReadRights | kWriteRights | kDeleteRights;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct OpenMode {
  DWORD access;
  DWORD share;
};

bool conflicts(const OpenMode &held, const OpenMode &asked) {
  auto uses = [](const OpenMode &m, DWORD rights) { return (m.access & rights) != 0; };
  return (uses(asked, kReadRights) && !(held.share & FILE_SHARE_READ)) ||
         (uses(asked, kWriteRights) && !(held.share & FILE_SHARE_WRITE)) ||
         (uses(asked, kDeleteRights) && !(held.share & FILE_SHARE_DELETE)) ||
         (uses(held, kReadRights) && !(asked.share & FILE_SHARE_READ)) ||
         (uses(held, kWriteRights) && !(asked.share & FILE_SHARE_WRITE)) ||
         (uses(held, kDeleteRights) && !(asked.share & FILE_SHARE_DELETE));
}

// The file's identity, the same in every process of the machine.
bool file_key(const std::string &host, std::string *key) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return false;
  *key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return true;
}

// When process `pid` started (clock ticks since boot); 0 once it has ended.
uint64_t process_start(int pid) {
  std::vector<std::string> fields = proc_stat_fields(pid);
  if (fields.size() <= 19 || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::stoull(fields[19]);
}

// This process's start, read again in a child that a fork made.
uint64_t own_start() {
  static std::atomic<int> pid{0};
  static std::atomic<uint64_t> start{0};
  if (pid.load() != getpid()) {
    start = process_start(getpid());
    pid = getpid();
  }
  return start;
}

std::string table_path(const std::string &dir) { return dir + "/file_shares.json"; }
std::string table_lock(const std::string &dir) { return dir + "/file_shares.lock"; }

// The opens of one file that are still held: those of ended processes go.
json live_opens(const json &opens) {
  json out = json::array();
  for (auto &o : opens) {
    int pid = o.value("pid", 0);
    uint64_t start = o.value("start", uint64_t(0));
    bool alive = pid == getpid() ? start == own_start() : start != 0 && process_start(pid) == start;
    if (alive) out.push_back(o);
  }
  return out;
}

std::atomic<uint64_t> g_next_id{1};

// The first open of `opens` that does not admit `asked`, set as the error.
bool admitted(const json &opens, const OpenMode &asked) {
  for (auto &o : opens)
    if (conflicts({o.value("access", 0u), o.value("share", 0u)}, asked)) {
      set_error(ERROR_SHARING_VIOLATION);
      return false;
    }
  return true;
}

}  // namespace

struct ShareEntry {
  std::string dir, key;  // empty key: an open that takes no part
  uint64_t id = 0;
  ~ShareEntry() {
    if (key.empty()) return;
    FileLock lock(table_lock(dir));
    json all = read_json(table_path(dir), json::object());
    if (!all.contains(key)) return;
    json kept = json::array();
    for (auto &o : live_opens(all[key]))
      if (!(o.value("pid", 0) == getpid() && o.value("id", uint64_t(0)) == id)) kept.push_back(o);
    if (kept.empty()) all.erase(key);
    else all[key] = kept;
    write_json(table_path(dir), all);
  }
};

namespace {

// An open of the file `key` (empty: a file not there) at `host`.
std::shared_ptr<ShareEntry> open_shared(const std::string &key, const std::string &host, DWORD access, DWORD share) {
  auto entry = std::make_shared<ShareEntry>();
  if (!(access & kDataRights) || key.empty()) return entry;
  entry->key = key;
  entry->dir = machine_dir();
  entry->id = g_next_id++;
  FileLock lock(table_lock(entry->dir));
  json all = read_json(table_path(entry->dir), json::object());
  json opens = live_opens(all.value(entry->key, json::array()));
  if (!admitted(opens, {access, share})) {
    entry->key.clear();
    return nullptr;
  }
  opens.push_back({{"pid", getpid()},
                   {"start", own_start()},
                   {"id", entry->id},
                   {"access", access},
                   {"share", share},
                   {"path", host}});
  all[entry->key] = opens;
  write_json(table_path(entry->dir), all);
  return entry;
}

}  // namespace

std::shared_ptr<ShareEntry> share_open(const std::string &host, DWORD access, DWORD share) {
  std::string key;
  if (!file_key(host, &key)) key.clear();
  return open_shared(key, host, access, share);
}

std::shared_ptr<ShareEntry> share_open(const struct stat &file, const std::string &host, DWORD access, DWORD share) {
  return open_shared(std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino), host, access, share);
}

bool share_allows(const std::string &host, DWORD access) {
  std::string key;
  if (!file_key(host, &key)) return true;
  std::string dir = machine_dir();
  FileLock lock(table_lock(dir));
  json all = read_json(table_path(dir), json::object());
  if (!all.contains(key)) return true;
  return admitted(live_opens(all[key]), {access, kShareAll});
}

bool opens_below(const std::string &host_dir) {
  std::string prefix = host_dir + "/";
  std::string dir = machine_dir();
  FileLock lock(table_lock(dir));
  json all = read_json(table_path(dir), json::object());
  for (auto &kv : all.items())
    for (auto &o : live_opens(kv.value()))
      if (o.value("path", std::string()).compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

}  // namespace sim
