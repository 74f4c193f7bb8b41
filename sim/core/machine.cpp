// Machine folder, locked state files, records and faults.
#include "sim/core/sim_core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace sim {

std::string machine_dir() {
  const char *d = getenv("SIM_MACHINE");
  if (!d || !*d) {
    fprintf(stderr, "sim: SIM_MACHINE is not set; run the program inside a simulated machine\n");
    _exit(97);
  }
  return d;
}

bool in_machine() {
  const char *d = getenv("SIM_MACHINE");
  return d && *d;
}

FileLock::FileLock(const std::string &path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0) {
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

json read_json(const std::string &path, const json &fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? fallback : j;
}

void write_json(const std::string &path, const json &value) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << value.dump(1);
  }
  rename(tmp.c_str(), path.c_str());
}

namespace {
struct DescriptionCache {
  std::mutex mu;
  // Keyed by the file's inode and time: write_json replaces the file, and two
  // replacements can share a coarse time stamp.
  std::map<std::string, std::tuple<ino_t, timespec, json>> by_dir;
};
DescriptionCache &desc_cache() {
  static auto *c = new DescriptionCache();
  return *c;
}
}  // namespace

json description(const std::string &dir) {
  std::string path = dir + "/description.json";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return json::object();
  auto &c = desc_cache();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.by_dir.find(dir);
  if (it != c.by_dir.end() && std::get<0>(it->second) == st.st_ino &&
      std::get<1>(it->second).tv_sec == st.st_mtim.tv_sec && std::get<1>(it->second).tv_nsec == st.st_mtim.tv_nsec)
    return std::get<2>(it->second);
  json j = read_json(path, json::object());
  c.by_dir[dir] = {st.st_ino, st.st_mtim, j};
  return j;
}

json description() { return description(machine_dir()); }

void append_record(const std::string &dir, const std::string &kind, json rec) {
  std::string recdir = dir + "/records";
  mkdir(recdir.c_str(), 0755);
  if (!rec.contains("pid")) rec["pid"] = getpid();
  FileLock lock(recdir + "/" + kind + ".lock");
  FILE *f = fopen((recdir + "/" + kind + ".jsonl").c_str(), "a");
  if (!f) return;
  std::string line = rec.dump() + "\n";
  fwrite(line.data(), 1, line.size(), f);
  fclose(f);
}

void append_record(const std::string &kind, json rec) { append_record(machine_dir(), kind, std::move(rec)); }

std::vector<json> read_records(const std::string &dir, const std::string &kind) {
  std::vector<json> out;
  std::string recdir = dir + "/records";
  FileLock lock(recdir + "/" + kind + ".lock");
  std::ifstream in(recdir + "/" + kind + ".jsonl");
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// ---- faults ----

void set_fault(const std::string &dir, const std::string &point, const FaultRule &rule) {
  FileLock lock(dir + "/faults.lock");
  json all = read_json(dir + "/faults.json", json::object());
  all[point] = {{"after", rule.after}, {"times", rule.times}, {"error", rule.error}, {"hits", 0}};
  write_json(dir + "/faults.json", all);
}

void clear_faults(const std::string &dir) {
  FileLock lock(dir + "/faults.lock");
  unlink((dir + "/faults.json").c_str());
}

std::optional<DWORD> fault(const char *point) {
  if (!in_machine()) return std::nullopt;
  std::string dir = machine_dir();
  std::string path = dir + "/faults.json";
  if (access(path.c_str(), F_OK) != 0) return std::nullopt;
  FileLock lock(dir + "/faults.lock");
  json all = read_json(path, json::object());
  if (!all.contains(point)) return std::nullopt;
  json &r = all[point];
  int hits = r.value("hits", 0) + 1;
  r["hits"] = hits;
  int after = r.value("after", 0);
  int times = r.value("times", 1);
  bool fail = hits > after && (times < 0 || hits <= after + times);
  write_json(path, all);
  if (!fail) return std::nullopt;
  return static_cast<DWORD>(r.value("error", 31u));
}

}  // namespace sim
