// The machine clock: one epoch and speed factor per machine, shared by its
// processes through clock.json; the guest's clock offset lives there too.
#include "sim/core/sim_core.h"

#include <time.h>

#include <cstdlib>
#include <map>

namespace sim {
namespace {

// Nanoseconds on the monotonic clock, the scale epoch_mono_ns in clock.json is stored on; machine
// time advances with differences from it.
int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Host wall time in ns since the Unix epoch, used as the machine's start when none is given and as
// the whole clock outside a machine.
int64_t real_unix_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One reading of clock.json. Machine Unix time is start_unix + (mono_ns() - epoch_mono) * scale,
// and the guest clock adds offset; virtual milliseconds leave out start_unix and count from
// epoch_mono.
struct ClockState {
  double scale = 1.0;
  int64_t epoch_mono = 0;
  int64_t start_unix = 0;
  int64_t offset = 0;
  ChangeStamp stamp;  // clock.json's, when this state was read
};

// Guards g_clocks, the per-folder cache of the last state read; the setters erase their folder's
// entry so this process reloads, while other processes notice through the changed stamp.
std::mutex g_clock_mu;
std::map<std::string, ClockState> &g_clocks = *new std::map<std::string, ClockState>();

// First makes clock.json if it is missing (init_clock with 0, 0 takes the scale from
// SIM_TIME_SCALE and the start from host time). It then reads the file under clock.lock, the lock
// every writer here holds, so the stamp taken just before the read matches the content read. Keys
// that are absent default to scale 1 and zero for the rest.
ClockState load_clock(const std::string &dir) {
  std::string path = dir + "/clock.json";
  init_clock(dir, 0, 0);
  FileLock lock(dir + "/clock.lock");
  ClockState c;
  c.stamp = change_stamp(path);
  json j = read_json(path, json::object());
  c.scale = j.value("scale", 1.0);
  c.epoch_mono = j.value("epoch_mono_ns", int64_t(0));
  c.start_unix = j.value("start_unix_ns", int64_t(0));
  c.offset = j.value("offset_ns", int64_t(0));
  return c;
}

// The clock as this process read it last, while clock.json has not changed.
ClockState clock_state(const std::string &dir) {
  ChangeStamp now = change_stamp(dir + "/clock.json");
  std::lock_guard<std::mutex> g(g_clock_mu);
  auto it = g_clocks.find(dir);
  // The cached state is reused only when the current stamp is valid and equal to the one taken at
  // load; an invalid stamp (no counters mapped) makes every call read clock.json again.
  if (it != g_clocks.end() && now.valid() && it->second.stamp == now) return it->second;
  ClockState c = load_clock(dir);
  g_clocks[dir] = c;
  return c;
}

// Outside a machine each call builds a fresh host clock at scale 1 whose epoch is now, so
// host_unix_ns() is real time and virtual_ms() stays near 0.
ClockState clock_state() {
  if (!in_machine()) {
    ClockState c;
    c.start_unix = real_unix_ns();
    c.epoch_mono = mono_ns();
    return c;
  }
  return clock_state(machine_dir());
}

// Elapsed monotonic ns times scale, in ms; example: 3e9 ns passed at scale 2.0 gives 6000 ms.
uint64_t virtual_ms_of(const ClockState &c) { return uint64_t(double(mono_ns() - c.epoch_mono) * c.scale / 1e6); }

// The inverse, real ns to wait for ms of machine time; example: 6000 ms at scale 2.0 gives 3e9 ns.
// init_clock and set_time_scale only store positive scales.
int64_t real_ns_of(const ClockState &c, uint64_t ms) { return int64_t(double(ms) * 1e6 / c.scale); }

// Requested sleep lengths from all threads of the process, in call order, kept until
// clear_sleep_trace.
std::mutex g_trace_mu;
std::vector<DWORD> &g_trace = *new std::vector<DWORD>();

}  // namespace

// Writes clock.json only when no object is there yet, so the first caller's scale and start win
// and later calls do nothing. A scale <= 0 means SIM_TIME_SCALE, falling back to 1.0 when it is
// unset or not a positive number; a start of 0 means host time now. The epoch is the current
// monotonic time, so machine time begins at start_unix_ns.
void init_clock(const std::string &dir, double scale, int64_t start_unix_ns) {
  std::string path = dir + "/clock.json";
  FileLock lock(dir + "/clock.lock");
  if (read_json(path, json()).is_object()) return;
  if (scale <= 0) {
    const char *s = getenv("SIM_TIME_SCALE");
    scale = s ? atof(s) : 1.0;
    if (scale <= 0) scale = 1.0;
  }
  if (start_unix_ns == 0) start_unix_ns = real_unix_ns();
  write_json(path, {{"scale", scale}, {"epoch_mono_ns", mono_ns()}, {"start_unix_ns", start_unix_ns}, {"offset_ns", 0}});
}

double time_scale() { return clock_state().scale; }

uint64_t virtual_ms() { return virtual_ms_of(clock_state()); }

int64_t real_ns_for(uint64_t ms) { return real_ns_of(clock_state(), ms); }

uint64_t virtual_ms(const std::string &dir) { return virtual_ms_of(clock_state(dir)); }

int64_t real_ns_for(const std::string &dir, uint64_t ms) { return real_ns_of(clock_state(dir), ms); }

void sleep_virtual(DWORD ms) {
  {
    std::lock_guard<std::mutex> g(g_trace_mu);
    g_trace.push_back(ms);
  }
  // Example: 1000 ms at scale 4 sleeps 250 ms of real time; when a signal cuts the sleep short,
  // nanosleep writes the remainder into ts and the loop sleeps only what is left.
  int64_t ns = real_ns_for(ms);
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::vector<DWORD> sleep_trace() {
  std::lock_guard<std::mutex> g(g_trace_mu);
  return g_trace;
}

void clear_sleep_trace() {
  std::lock_guard<std::mutex> g(g_trace_mu);
  g_trace.clear();
}

// Machine wall time without the guest's offset; system_filetime adds it.
int64_t host_unix_ns(const std::string &dir) {
  ClockState c = clock_state(dir);
  return c.start_unix + int64_t(double(mono_ns() - c.epoch_mono) * c.scale);
}

int64_t guest_offset_ns(const std::string &dir) { return clock_state(dir).offset; }

int64_t host_unix_ns() {
  ClockState c = clock_state();
  return c.start_unix + int64_t(double(mono_ns() - c.epoch_mono) * c.scale);
}

// 100 ns units between 1601-01-01 and 1970-01-01.
static const uint64_t kUnixEpochFiletime = 116444736000000000ULL;

// Guest clock as a Windows FILETIME in 100 ns units; example: unix_ns 0 gives exactly
// kUnixEpochFiletime.
uint64_t system_filetime() {
  ClockState c = clock_state();
  int64_t unix_ns = c.start_unix + int64_t(double(mono_ns() - c.epoch_mono) * c.scale) + c.offset;
  return kUnixEpochFiletime + uint64_t(unix_ns / 100);
}

// Stores an offset rather than a time: offset = wanted - machine time now, with machine time
// computed from the file under the lock and not from the cache. Later reads of system_filetime
// then give ft plus the machine time elapsed since.
void set_system_filetime(uint64_t ft) {
  std::string dir = machine_dir();
  int64_t wanted_unix_ns = int64_t(ft - kUnixEpochFiletime) * 100;
  {
    FileLock lock(dir + "/clock.lock");
    json j = read_json(dir + "/clock.json", json::object());
    int64_t host = j.value("start_unix_ns", int64_t(0)) +
                   int64_t(double(mono_ns() - j.value("epoch_mono_ns", int64_t(0))) * j.value("scale", 1.0));
    j["offset_ns"] = wanted_unix_ns - host;
    write_json(dir + "/clock.json", j);
  }
  std::lock_guard<std::mutex> g(g_clock_mu);
  g_clocks.erase(dir);
}

void set_time_scale(const std::string &dir, double scale) {
  if (scale <= 0) return;
  {
    FileLock lock(dir + "/clock.lock");
    json j = read_json(dir + "/clock.json", json::object());
    int64_t now = mono_ns();
    // Example: epoch 0, scale 1, now 10e9 gives passed 10e9; a new scale 2 moves the epoch to 10e9
    // - 5e9 = 5e9, so (now - epoch) * 2 is still 10e9 and from then on runs twice as fast. A file
    // without an epoch gives passed 0.
    double passed = double(now - j.value("epoch_mono_ns", now)) * j.value("scale", 1.0);
    // The epoch moves so that the machine's time goes on from where it is.
    j["epoch_mono_ns"] = now - int64_t(passed / scale);
    j["scale"] = scale;
    write_json(dir + "/clock.json", j);
  }
  std::lock_guard<std::mutex> g(g_clock_mu);
  g_clocks.erase(dir);
}

// Outside a machine the bias is 0; inside, it comes from description.json and defaults to 0.
int32_t timezone_bias_minutes() {
  if (!in_machine()) return 0;
  return description().value("timezone_bias_minutes", 0);
}

}  // namespace sim
