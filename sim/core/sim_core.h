// The simulated machine's core: the machine folder and its locked state files,
// records, injectable faults, the clock, the handle table and path mapping.
// Every module of the sim and the host library build on this; what the
// user-mode modules share among themselves is in sim/win32/sim_win32.h.
#pragma once
#include <winbase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

// ---- the machine folder -------------------------------------------------------

// Folder of the machine this process runs in ($SIM_MACHINE). Ends the process
// with a message when it is not set: a product call outside a machine is a bug.
std::string machine_dir();
bool in_machine();

// Exclusive lock on a file of the machine folder, held for the holder's scope.
// Guards state shared by the processes of one machine.
class FileLock {
 public:
  explicit FileLock(const std::string &path);
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

 private:
  int fd_;
};

json read_json(const std::string &path, const json &fallback);
// Atomic replace; then bumps the file's change counter.
void write_json(const std::string &path, const json &value);

// ---- change counters ----------------------------------------------------------

// Each file of a folder has a change counter that its writers bump once the
// new content is in place (write_json does). The counters live in the
// folder's `.changes` file, which every process maps, so that looking at one
// costs no system call. A process keeps what it read with the stamp it read
// it at and reuses it while the stamp stays; it reads the stamp before the
// file. The stamp carries the folder's incarnation, so that a folder removed
// and made again never matches a stamp taken before.
struct ChangeStamp {
  uint64_t incarnation = 0;  // 0: the folder has no counters, nothing may be reused
  uint64_t count = 0;
  bool valid() const { return incarnation != 0; }
  bool operator==(const ChangeStamp &o) const { return incarnation == o.incarnation && count == o.count; }
  bool operator!=(const ChangeStamp &o) const { return !(*this == o); }
};
ChangeStamp change_stamp(const std::string &path);
// Call after changing `path` by other means than write_json.
void bump_changes(const std::string &path);
// Drops this process's counters of folder `dir` and the folders below it;
// for the host, which removes and re-creates machine folders.
void forget_changes(const std::string &dir);

// The machine description (description.json), read again when it changes.
json description(const std::string &dir);
json description();

// Append-only logs of what the machine did: eventlog, processes, power, ...
void append_record(const std::string &dir, const std::string &kind, json rec);
void append_record(const std::string &kind, json rec);
std::vector<json> read_records(const std::string &dir, const std::string &kind);

// ---- faults ---------------------------------------------------------------------

// A fault rule lets `after` hits of a point pass, then fails `times` hits
// (-1: every later hit) with `error`. A hold rule fails nothing: it holds the
// thread of each such hit at the point until the rule is cleared, so that a
// test acts while a thread of the machine stands at a known step. Rules live
// in faults.json so that they hold for every process of the machine.
struct FaultRule {
  int after = 0;
  int times = 1;
  DWORD error = 31;  // ERROR_GEN_FAILURE
  bool hold = false;
  static FaultRule holding(int after = 0, int times = 1) { return {after, times, 0, true}; }
};
void set_fault(const std::string &dir, const std::string &point, const FaultRule &rule);
void clear_faults(const std::string &dir);
// Removes the rule of one point; the threads its hold held go on.
void clear_fault(const std::string &dir, const std::string &point);
// Threads that the hold rule of `point` has held since it was set.
int held_at(const std::string &dir, const std::string &point);
// Waits (in real time, up to `timeout_ms`) until held_at reaches `count`.
bool wait_held(const std::string &dir, const std::string &point, int count, int64_t timeout_ms);
// Counts a hit of `point`; returns the error to fail with, or nothing. Under
// a hold rule it returns (nothing) once the rule is cleared; a caller must
// hold no lock of the sim when it reaches a point that may hold.
std::optional<DWORD> fault(const char *point);
std::optional<DWORD> fault(const std::string &point);

// ---- clock ------------------------------------------------------------------------

// One clock per machine, running `scale` times faster than real time. Virtual
// milliseconds since the machine's epoch drive tick counts, sleeps and waits.
uint64_t virtual_ms();
double time_scale();
// Real nanoseconds that `virtual_ms` take.
int64_t real_ns_for(uint64_t virtual_ms);
// The same for machine `dir`, for the host, which runs in no machine.
uint64_t virtual_ms(const std::string &dir);
int64_t real_ns_for(const std::string &dir, uint64_t virtual_ms);
void sleep_virtual(DWORD ms);
// Machine system time (UTC) in 100 ns units since 1601, offset included.
uint64_t system_filetime();
// Host time in ns since 1970: the machine clock without the guest's offset.
int64_t host_unix_ns();
int64_t host_unix_ns(const std::string &dir);
// The guest clock's offset from the host's, in ns (what SetSystemTime moved).
int64_t guest_offset_ns(const std::string &dir);
// Starts the clock of a new machine; scale 0 takes $SIM_TIME_SCALE (or 1),
// start 0 the real time. Does nothing when the machine has a clock.
void init_clock(const std::string &dir, double scale, int64_t start_unix_ns);
// From now on the clock of machine `dir` runs `scale` times faster than real
// time, on from the time it shows; the machine's processes follow at their
// next reading of it. A sleep or wait already begun keeps its real length.
void set_time_scale(const std::string &dir, double scale);
void set_system_filetime(uint64_t ft);
// Local-time bias in minutes (UTC = local + bias), from the description.
int32_t timezone_bias_minutes();

// Per-process trace of Sleep calls, for tests that count pauses.
std::vector<DWORD> sleep_trace();
void clear_sleep_trace();

// ---- handles ----------------------------------------------------------------------

struct Object {
  virtual ~Object() = default;
  // Called when the last handle goes; the object may live on in waiters.
  virtual void on_close() {}
  // A module's HMODULE is its base address on Windows, no handle of the
  // process: handle_count leaves it out.
  virtual bool is_module() const { return false; }
};

HANDLE add_handle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> get_object(HANDLE h);
template <class T>
std::shared_ptr<T> get(HANDLE h) {
  return std::dynamic_pointer_cast<T>(get_object(h));
}
bool remove_handle(HANDLE h);
size_t handle_count();  // live handles of this process (modules aside), for leak checks

// ---- errors -----------------------------------------------------------------------

void set_error(DWORD e);
DWORD last_error();

// ---- strings ----------------------------------------------------------------------

// Windows' ANSI code page in the sim is Latin-1: one byte per character, '?'
// for characters outside it.
std::string to_ansi(const std::wstring &w);
std::wstring from_ansi(const std::string &s);
std::string to_utf8(const std::wstring &w);
std::wstring from_utf8(const std::string &s);
std::string lower(std::string s);
bool iequals(const std::string &a, const std::string &b);

// ---- paths ------------------------------------------------------------------------

// The folder of drive `letter` in the machine (c for C:).
std::string drive_dir(const std::string &dir, char letter);
// Normalised Windows form of `path` ("C:\a\b"): separators, ".", "..", and the
// process's current directory for relative paths.
std::string full_windows_path(const std::string &path);
// Linux path of a Windows path in the machine; components that exist are
// matched without regard to case. Empty when the drive does not exist.
std::string host_path(const std::string &dir, const std::string &winpath);
std::string host_path(const std::string &winpath);
// The path a 32-bit process on 64-bit Windows actually names: System32 is
// SysWOW64 while the thread's WOW64 redirection is on (core/wow64_paths.cpp).
std::string wow64_redirect(const std::string &winpath);
bool is_wow64_process();  // a 32-bit process on a 64-bit machine
bool wow64_redirection_off();  // this thread's switch
void set_wow64_redirection_off(bool off);
bool is_device_path(const std::string &path);  // \\?\ or \\.\ prefix
// The last component of `path`, after its last \ or /.
std::string base_name(const std::string &path);

// The program's own Windows path ($SIM_PROGRAM_PATH).
std::string program_path();
std::string current_directory();
void set_current_directory(const std::string &winpath);

// ---- host processes ---------------------------------------------------------------

// The fields of /proc/<pid>/stat after the command name: field N of proc(5)
// at index N - 3 (0: the state, 19: the start time in clock ticks). Empty
// when there is no such process.
std::vector<std::string> proc_stat_fields(int pid);

}  // namespace sim
