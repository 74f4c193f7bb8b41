// Machine folder, locked state files, records and faults.
#include "sim/core/sim_core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace sim {

// Exits with status 97 when SIM_MACHINE is unset or empty, so callers never get an empty folder
// back.
std::string machine_dir() {
  const char *d = getenv("SIM_MACHINE");
  if (!d || !*d) {
    fprintf(stderr, "sim: SIM_MACHINE is not set; run the program inside a simulated machine\n");
    _exit(97);
  }
  return d;
}

// The test that does not exit; check it first where running outside a machine is allowed.
bool in_machine() {
  const char *d = getenv("SIM_MACHINE");
  return d && *d;
}

// Takes an exclusive flock on the lock file, made if missing, and holds it until destruction; the
// loop retries a failed flock. Separate open calls exclude each other even inside one process, so
// threads wait for each other too. If the open fails, the object holds no lock and its destructor
// does nothing.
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

// A missing, unreadable or unparsable file gives the fallback; parse is asked not to throw.
json read_json(const std::string &path, const json &fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// Writes a per-process temporary file and renames it over the target, so readers see either the
// old file or the new one whole. It then bumps the name's change counter so that cached readers
// reload.
void write_json(const std::string &path, const json &value) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << value.dump(1);
  }
  rename(tmp.c_str(), path.c_str());
  bump_changes(path);
}

namespace {
// What this process read of each machine's description and of its fault
// rules, with the files' change stamps then.
struct DescriptionCache {
  // Per machine folder, the parsed description and the stamp taken before it was read.
  std::mutex mu;
  std::map<std::string, std::pair<ChangeStamp, json>> by_dir;
};
DescriptionCache &desc_cache() {
  static auto *c = new DescriptionCache();
  return *c;
}
// Per machine folder, the names of the points that had rules at the last reading, with that
// reading's stamp.
struct FaultCache {
  std::mutex mu;
  std::map<std::string, std::pair<ChangeStamp, std::set<std::string>>> points_by_dir;
};
FaultCache &fault_cache() {
  static auto *c = new FaultCache();
  return *c;
}
}  // namespace

// The stamp is taken before the read, so a write landing between the two leaves a cached stamp
// that no longer matches, and the next call reads again. A missing file gives an empty object.
json description(const std::string &dir) {
  std::string path = dir + "/description.json";
  ChangeStamp stamp = change_stamp(path);
  auto &c = desc_cache();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.by_dir.find(dir);
  if (it != c.by_dir.end() && stamp.valid() && it->second.first == stamp) return it->second.second;
  json j = read_json(path, json::object());
  c.by_dir[dir] = {stamp, j};
  return j;
}

json description() { return description(machine_dir()); }

// Appends one JSON line to records/<kind>.jsonl under records/<kind>.lock, adding the caller's pid
// unless the record has one; a failing mkdir on an existing folder is ignored.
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

// Lines that fail to parse are skipped; a missing file gives an empty list.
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

namespace {

// A hold is cleared by another process as often as by this one: look at the
// rules' change counter every millisecond, and read them when it moved.
void wait_until_released(const std::string &dir, const char *point, uint64_t serial) {
  std::string path = dir + "/faults.json";
  ChangeStamp seen;
  for (;;) {
    usleep(1000);
    ChangeStamp now = change_stamp(path);
    if (now.valid() && now == seen) continue;
    seen = now;
    FileLock lock(dir + "/faults.lock");
    json all = read_json(path, json::object());
    // Released once the point has no rule, its rule has no hold, or the hold carries another
    // serial.
    if (!all.contains(point) || !all[point].contains("hold") ||
        all[point]["hold"].value("serial", uint64_t(0)) != serial)
      return;
  }
}

}  // namespace

// Replaces any rule on the point and starts its hits at 0; a hold serial is built from two
// random_device draws.
void set_fault(const std::string &dir, const std::string &point, const FaultRule &rule) {
  FileLock lock(dir + "/faults.lock");
  json all = read_json(dir + "/faults.json", json::object());
  all[point] = {{"after", rule.after}, {"times", rule.times}, {"error", rule.error}, {"hits", 0}};
  if (rule.hold) {
    // A held thread goes on when its rule is gone or is another rule, also
    // one set again on the same point.
    std::random_device random;
    all[point]["hold"] = {{"serial", (uint64_t(random()) << 32) | random()}, {"held", 0}};
  }
  write_json(dir + "/faults.json", all);
}

// Deleting the file bypasses write_json, so the counter is bumped by hand; cached readers then
// find no rules.
void clear_faults(const std::string &dir) {
  FileLock lock(dir + "/faults.lock");
  unlink((dir + "/faults.json").c_str());
  bump_changes(dir + "/faults.json");
}

void clear_fault(const std::string &dir, const std::string &point) {
  FileLock lock(dir + "/faults.lock");
  json all = read_json(dir + "/faults.json", json::object());
  if (all.erase(point)) write_json(dir + "/faults.json", all);
}

// Counts the hits that entered the hold; shown code only ever raises it while the rule stands.
int held_at(const std::string &dir, const std::string &point) {
  FileLock lock(dir + "/faults.lock");
  json all = read_json(dir + "/faults.json", json::object());
  if (!all.contains(point) || !all[point].contains("hold")) return 0;
  return all[point]["hold"].value("held", 0);
}

// Polls every millisecond until count hits have entered the hold or the deadline passes; the
// timeout runs on the host's steady clock, not machine time.
bool wait_held(const std::string &dir, const std::string &point, int count, int64_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (held_at(dir, point) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

std::optional<DWORD> fault(const char *point) {
  if (!in_machine()) return std::nullopt;
  std::string dir = machine_dir();
  std::string path = dir + "/faults.json";
  auto &c = fault_cache();
  ChangeStamp stamp = change_stamp(path);
  {
    // A point with no rule at the last reading passes while the rules stay.
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.points_by_dir.find(dir);
    if (stamp.valid() && it != c.points_by_dir.end() && it->second.first == stamp && !it->second.second.count(point))
      return std::nullopt;
  }
  std::optional<uint64_t> held;  // the serial of the hold rule that holds this hit
  {
    FileLock lock(dir + "/faults.lock");
    // The stamp is taken again under faults.lock, just before the read, so the cached point set
    // matches the rules actually read.
    stamp = change_stamp(path);
    json all = read_json(path, json::object());
    {
      std::set<std::string> points;
      for (auto &kv : all.items()) points.insert(kv.key());
      std::lock_guard<std::mutex> g(c.mu);
      c.points_by_dir[dir] = {stamp, std::move(points)};
    }
    if (!all.contains(point)) return std::nullopt;
    json &r = all[point];
    // Each hit is counted and written back, whether it fails or not.
    int hits = r.value("hits", 0) + 1;
    r["hits"] = hits;
    int after = r.value("after", 0);
    int times = r.value("times", 1);
    // Example: after 2 and times 1 let hits 1 and 2 pass, fail hit 3 and let hit 4 pass; times -1
    // fails every hit after the second.
    bool fail = hits > after && (times < 0 || hits <= after + times);
    // A failing hit on a hold rule returns no error: it raises held, waits after the lock is
    // released, and then passes.
    if (fail && r.contains("hold")) {
      held = r["hold"].value("serial", uint64_t(0));
      r["hold"]["held"] = r["hold"].value("held", 0) + 1;
    }
    write_json(path, all);
    if (!fail) return std::nullopt;
    if (!held) return static_cast<DWORD>(r.value("error", 31u));
  }
  // The wait happens outside faults.lock so that other processes can clear or replace the rule.
  wait_until_released(dir, point, *held);
  return std::nullopt;
}

std::optional<DWORD> fault(const std::string &point) { return fault(point.c_str()); }

}  // namespace sim
