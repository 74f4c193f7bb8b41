// Change counters of the files of a folder, shared by the machine's processes
// through the folder's mapped `.changes` file: one word of incarnation, then
// one counter per slot. Files share a slot when their names hash alike, which
// only makes a reader read again when it need not.
#include "sim/core/sim_core.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <map>

namespace sim {
namespace {

const size_t kWords = 512;  // one page: the incarnation and 511 counters
const char kChangesFile[] = "/.changes";

struct Folders {
  std::mutex mu;
  std::map<std::string, uint64_t *> mapped;  // folder -> its counters; mappings are never undone
};
Folders &folders() {
  static auto *f = new Folders();
  return *f;
}

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

size_t slot_of(const std::string &path) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a of the file's name
  for (size_t i = path.rfind('/') + 1; i < path.size(); ++i) h = (h ^ uint8_t(path[i])) * 1099511628211ULL;
  return 1 + size_t(h % (kWords - 1));
}

uint64_t fresh_incarnation() {
  uint64_t v = 0;
  while (v == 0)
    if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) v = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
  return v;
}

// The folder's counters. A reader makes them on first use: written whole under
// a temporary name and linked into place, so that no process maps a file
// still short. A writer only bumps counters that exist: a reader that makes
// them later reads the file after the writer replaced it.
uint64_t *counters(const std::string &folder, bool make) {
  auto &f = folders();
  std::lock_guard<std::mutex> g(f.mu);
  auto it = f.mapped.find(folder);
  if (it != f.mapped.end()) return it->second;
  std::string path = folder + kChangesFile;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (!make) return nullptr;
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid());
    int t = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t < 0) return nullptr;  // no such folder (yet)
    uint64_t page[kWords] = {fresh_incarnation()};
    bool whole = write(t, page, sizeof page) == ssize_t(sizeof page);
    close(t);
    if (whole) (void)link(tmp.c_str(), path.c_str());  // loses to another process's file: fine
    unlink(tmp.c_str());
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
  }
  void *m = mmap(nullptr, kWords * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto *words = static_cast<uint64_t *>(m);
  f.mapped[folder] = words;
  return words;
}

}  // namespace

ChangeStamp change_stamp(const std::string &path) {
  ChangeStamp s;
  uint64_t *w = counters(folder_of(path), true);
  if (!w) return s;
  s.incarnation = __atomic_load_n(&w[0], __ATOMIC_ACQUIRE);
  s.count = __atomic_load_n(&w[slot_of(path)], __ATOMIC_ACQUIRE);
  return s;
}

void bump_changes(const std::string &path) {
  if (uint64_t *w = counters(folder_of(path), false)) __atomic_add_fetch(&w[slot_of(path)], 1, __ATOMIC_SEQ_CST);
}

void forget_changes(const std::string &dir) {
  auto &f = folders();
  std::lock_guard<std::mutex> g(f.mu);
  for (auto it = f.mapped.begin(); it != f.mapped.end();) {
    bool below = it->first == dir || (it->first.size() > dir.size() && it->first.compare(0, dir.size(), dir) == 0 &&
                                      it->first[dir.size()] == '/');
    it = below ? f.mapped.erase(it) : std::next(it);
  }
}

}  // namespace sim
