// The machine's process list: our own programs running in the machine (each
// registers itself in <machine>/procs when the sim loads in it) and the
// processes the description lists:
//   "processes": [{"pid": 1200, "name": "snapagent.exe", "path": "C:\\...",
//                  "handles": 80, "working_set": 4194304, "system": false,
//                  "access_denied": false, "name_unreadable": false}]
// (a process whose name cannot be read lists its module, but
// GetModuleBaseName fails for it, as for one still starting). A listed
// process ends by TerminateProcess or by "taskkill /F /PID n".
// "process_list_order": "pid_desc" lists the processes by falling id (the
// default is rising). "process_figures": {"guestwatch.exe": {"handles": 513,
// "working_set": 314572801}} overrides the counters of every process of that
// image name, our own included.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>

#include <windows.h>
#include <psapi.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

// The fake address of every process's main module.
HMODULE const kMainModule = reinterpret_cast<HMODULE>(uintptr_t(0x400000));

struct ProcEntry {
  DWORD pid = 0;
  std::string path;  // Windows path of the image; empty for System and Idle
  bool native = false;
  bool system = false;
  bool access_denied = false;
  bool name_unreadable = false;
  json figures = json::object();
};

struct ProcessHandleObject : Object {
  ProcEntry entry;
  DWORD access = 0;
};

// Field 22 of /proc/<pid>/stat: the start time, which tells a registered
// process from a later one that reuses its id.
std::string start_time(int pid) {
  std::vector<std::string> fields = proc_stat_fields(pid);
  return fields.size() > 19 ? fields[19] : std::string();
}

std::string procs_dir(const std::string &dir) {
  std::string d = dir + "/procs";
  mkdir(d.c_str(), 0755);
  return d;
}

int terminate_signal() { return SIGRTMIN + 4; }

void on_terminate(int, siginfo_t *si, void *) {
  fflush(nullptr);
  _exit(si->si_value.sival_int);
}

__attribute__((constructor)) void register_process() {
  if (!in_machine()) return;
  std::string dir = machine_dir();
  json rec = {{"pid", getpid()}, {"image", program_path()}, {"start", start_time(getpid())}};
  write_json(procs_dir(dir) + "/" + std::to_string(getpid()) + ".json", rec);
  struct sigaction sa {};
  sa.sa_sigaction = on_terminate;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(terminate_signal(), &sa, nullptr);
}

std::vector<DWORD> terminated(const std::string &dir) {
  json t = read_json(dir + "/procs/terminated.json", json::array());
  std::vector<DWORD> out;
  for (auto &v : t) out.push_back(v.get<DWORD>());
  return out;
}

// An entry of the description's "processes".
ProcEntry described_process(const json &p) {
  ProcEntry e;
  e.pid = p.value("pid", 0u);
  std::string name = p.value("name", std::string());
  e.path = p.value("path", name);
  e.system = p.value("system", false);
  e.access_denied = p.value("access_denied", false);
  e.name_unreadable = p.value("name_unreadable", false);
  e.figures = {{"handles", p.value("handles", 100u)}, {"working_set", p.value("working_set", uint64_t(4194304))}};
  return e;
}

// The program of ours registered as `pid`, while it runs (a registration
// left behind goes); this process even when it entered the machine after it
// started (a test).
std::optional<ProcEntry> registered_process(const std::string &dir, int pid) {
  std::string file = dir + "/procs/" + std::to_string(pid) + ".json";
  json rec = read_json(file, json::object());
  bool alive = kill(pid, 0) == 0 && rec.value("start", std::string()) == start_time(pid);
  if (!alive) unlink(file.c_str());
  ProcEntry e;
  e.pid = DWORD(pid);
  e.native = true;
  if (alive) e.path = rec.value("image", std::string());
  else if (pid == getpid()) e.path = program_path();
  else return std::nullopt;
  return e;
}

// The counters "process_figures" gives for the entry's image name.
void apply_figures(const json &d, ProcEntry &e) {
  std::string n = lower(base_name(e.path));
  json figures = d.value("process_figures", json::object());
  for (auto &kv : figures.items())
    if (lower(kv.key()) == n) e.figures.update(kv.value());
}

std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> out;
  std::string dir = machine_dir();
  json d = description();
  auto dead = terminated(dir);
  for (auto &p : d.value("processes", json::array())) {
    ProcEntry e = described_process(p);
    if (std::find(dead.begin(), dead.end(), e.pid) == dead.end()) out.push_back(e);
  }
  if (DIR *dd = opendir(procs_dir(dir).c_str())) {
    while (dirent *de = readdir(dd)) {
      // Only "<pid>.json": not the terminated list, nor a registration
      // still being written.
      int pid = atoi(de->d_name);
      if (pid <= 0 || std::to_string(pid) + ".json" != de->d_name || pid == getpid()) continue;
      if (auto e = registered_process(dir, pid)) out.push_back(*e);
    }
    closedir(dd);
  }
  out.push_back(*registered_process(dir, getpid()));
  for (auto &e : out) apply_figures(d, e);
  bool desc = d.value("process_list_order", std::string()) == "pid_desc";
  std::sort(out.begin(), out.end(),
            [desc](const ProcEntry &a, const ProcEntry &b) { return desc ? a.pid > b.pid : a.pid < b.pid; });
  return out;
}

// One process of the list, without listing the others.
std::optional<ProcEntry> find_process(DWORD pid) {
  std::string dir = machine_dir();
  json d = description();
  auto dead = terminated(dir);
  std::optional<ProcEntry> e;
  for (auto &p : d.value("processes", json::array()))
    if (p.value("pid", 0u) == pid && std::find(dead.begin(), dead.end(), pid) == dead.end()) {
      e = described_process(p);
      break;
    }
  if (!e && pid <= DWORD(INT_MAX)) e = registered_process(dir, int(pid));
  if (e) apply_figures(d, *e);
  return e;
}

// The process a handle names; the pseudo handle of GetCurrentProcess too.
std::optional<ProcEntry> process_of(HANDLE h, DWORD need_access) {
  if (h == GetCurrentProcess()) return find_process(DWORD(getpid()));
  auto p = get<ProcessHandleObject>(h);
  if (!p) {
    set_error(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if (need_access && !(p->access & need_access)) {
    set_error(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return p->entry;
}

// "taskkill /F /PID n" ends the listed process n, unless the description
// gives taskkill.exe an exit code other than 0.
std::optional<DWORD> taskkill(const ProcessStart &s) {
  if (lower(base_name(s.image)) != "taskkill.exe") return std::nullopt;
  std::vector<std::string> args = split_command_line(s.command_line);
  if (args.size() != 4 || lower(args[1]) != "/f" || lower(args[2]) != "/pid") return std::nullopt;
  json programs = description().value("programs", json::object());
  for (auto &kv : programs.items())
    if (lower(kv.key()) == "taskkill.exe" && kv.value().value("exit_code", 0u) != 0) return std::nullopt;
  DWORD pid = DWORD(strtoul(args[3].c_str(), nullptr, 10));
  bool listed = false;
  for (auto &p : description().value("processes", json::array())) listed |= p.value("pid", 0u) == pid;
  if (!listed) return std::nullopt;
  std::string dir = machine_dir();
  {
    FileLock lock(dir + "/procs.lock");
    json t = read_json(procs_dir(dir) + "/terminated.json", json::array());
    if (std::find(t.begin(), t.end(), json(pid)) == t.end()) t.push_back(pid);
    write_json(dir + "/procs/terminated.json", t);
  }
  append_record("processes_terminated", {{"sim_pid", pid}, {"by", "taskkill"}, {"exit_code", 1}});
  return std::nullopt;
}

struct TaskkillHook {
  TaskkillHook() { add_process_hook(taskkill); }
} g_taskkill_hook;

uint64_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

namespace sim {

bool process_terminated(DWORD pid) {
  auto dead = terminated(machine_dir());
  return std::find(dead.begin(), dead.end(), pid) != dead.end();
}

std::optional<DWORD> listed_process_pid(HANDLE h) {
  if (h == GetCurrentProcess()) return DWORD(getpid());
  auto p = get<ProcessHandleObject>(h);
  if (!p) return std::nullopt;
  if (!(p->access & PROCESS_DUP_HANDLE)) {
    set_error(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return p->entry.pid;
}

// TerminateProcess of a handle from OpenProcess: a listed process ends with
// `code`; our own programs are told by a signal that carries the code. Empty
// when the handle is not one of these.
std::optional<BOOL> terminate_listed_process(HANDLE h, UINT code) {
  auto p = get<ProcessHandleObject>(h);
  if (!p) return std::nullopt;
  if (!(p->access & PROCESS_TERMINATE)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (auto e = fault("process.terminate")) {
    set_error(*e);
    return FALSE;
  }
  if (p->entry.pid == DWORD(getpid())) ExitProcess(code);
  std::string dir = machine_dir();
  if (p->entry.native) {
    sigval v{};
    v.sival_int = int(code);
    if (sigqueue(int(p->entry.pid), terminate_signal(), v) != 0) {
      set_error(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  } else {
    FileLock lock(dir + "/procs.lock");
    json t = read_json(procs_dir(dir) + "/terminated.json", json::array());
    t.push_back(p->entry.pid);
    write_json(dir + "/procs/terminated.json", t);
  }
  append_record("processes_terminated", {{"sim_pid", p->entry.pid}, {"image", p->entry.path}, {"exit_code", code}});
  return TRUE;
}

}  // namespace sim

extern "C" {

BOOL WINAPI EnumProcesses(DWORD *ids, DWORD cb, LPDWORD needed) {
  if (!ids || !needed) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("process.enum")) {
    set_error(*e);
    return FALSE;
  }
  auto all = list_processes();
  DWORD n = std::min<DWORD>(DWORD(all.size()), cb / sizeof(DWORD));
  for (DWORD i = 0; i < n; ++i) ids[i] = all[i].pid;
  *needed = n * sizeof(DWORD);
  return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD pid) {
  if (pid == 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto e = fault("process.open")) {
    set_error(*e);
    return nullptr;
  }
  auto entry = find_process(pid);
  if (!entry) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Before Vista the specific rights end at 0xFFF: the newer
  // PROCESS_ALL_ACCESS is refused there.
  if (description().value("/os/major"_json_pointer, 10) < 6 && (access & 0xF000)) {
    set_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (entry->access_denied) {
    set_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto h = std::make_shared<ProcessHandleObject>();
  h->entry = *entry;
  h->access = access;
  set_error(ERROR_SUCCESS);
  return add_handle(h);
}

BOOL WINAPI EnumProcessModules(HANDLE h, HMODULE *mods, DWORD cb, LPDWORD needed) {
  auto p = process_of(h, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!p) return FALSE;
  if (p->system || p->path.empty()) {
    set_error(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  if (needed) *needed = sizeof(HMODULE);
  if (mods && cb >= sizeof(HMODULE)) mods[0] = kMainModule;
  return TRUE;
}

DWORD WINAPI GetModuleBaseNameA(HANDLE h, HMODULE mod, LPSTR buf, DWORD n) {
  auto p = process_of(h, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!p) return 0;
  if ((mod && mod != kMainModule) || p->path.empty() || !buf || n == 0) {
    set_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (p->name_unreadable) {
    set_error(ERROR_PARTIAL_COPY);
    return 0;
  }
  std::string name = base_name(p->path);
  DWORD len = std::min<DWORD>(DWORD(name.size()), n - 1);
  memcpy(buf, name.data(), len);
  buf[len] = 0;
  return len;
}

DWORD WINAPI GetModuleFileNameExA(HANDLE h, HMODULE mod, LPSTR buf, DWORD n) {
  auto p = process_of(h, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!p) return 0;
  if ((mod && mod != kMainModule) || p->path.empty() || p->system || !buf || n == 0) {
    set_error(p->path.empty() || p->system ? ERROR_PARTIAL_COPY : ERROR_INVALID_HANDLE);
    return 0;
  }
  DWORD len = std::min<DWORD>(DWORD(p->path.size()), n - 1);
  memcpy(buf, p->path.data(), len);
  buf[len] = 0;
  return len;
}

BOOL WINAPI GetProcessHandleCount(HANDLE h, PDWORD count) {
  auto p = process_of(h, PROCESS_QUERY_INFORMATION);
  if (!p || !count) return FALSE;
  if (auto e = fault("process.handle_count")) {
    set_error(*e);
    return FALSE;
  }
  if (p->figures.contains("handles")) *count = p->figures["handles"].get<DWORD>();
  else if (p->pid == DWORD(getpid())) *count = DWORD(handle_count());
  else *count = 100;
  return TRUE;
}

BOOL WINAPI GetProcessMemoryInfo(HANDLE h, PPROCESS_MEMORY_COUNTERS pmc, DWORD cb) {
  auto p = process_of(h, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!p) return FALSE;
  if (!pmc || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (auto e = fault("process.memory_info")) {
    set_error(*e);
    return FALSE;
  }
  memset(pmc, 0, sizeof(*pmc));
  pmc->cb = sizeof(*pmc);
  uint64_t ws = p->figures.contains("working_set") ? p->figures["working_set"].get<uint64_t>()
                : p->native                        ? resident_bytes(int(p->pid))
                                                   : 4194304;
  pmc->WorkingSetSize = SIZE_T(ws);
  pmc->PeakWorkingSetSize = SIZE_T(ws);
  pmc->PagefileUsage = SIZE_T(ws);
  pmc->PeakPagefileUsage = SIZE_T(ws);
  return TRUE;
}

}  // extern "C"
