// Process starts. Outside programs are recorded, not run; our own programs may
// be mapped to their native builds and really run inside the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <windows.h>

#include "sim/win32/sim_win32.h"
#include "sync.h"

extern char **environ;

namespace sim {
namespace {

// A started process: either a real child running a native build (native_pid > 0) or a recorded
// program that ends once virtual time reaches end_ms. The ended flag and exit_code stay latched
// once set.
struct ProcessObject : Waitable {
  DWORD pid = 0;
  int native_pid = -1;   // a real child process, when mapped to a native build
  uint64_t end_ms = 0;   // virtual time at which a recorded program ends
  bool hang = false;     // never ends by itself
  bool ended = false;
  DWORD exit_code = 0;

  // The first time done() sees the native child end, waitpid reaps it, so a second waitpid would
  // fail. The latched flag keeps later calls answering true. A child killed by signal 9 reports
  // 128 + 9 = 137.
  bool done() {
    if (ended) return true;
    if (native_pid > 0) {
      int st = 0;
      if (waitpid(native_pid, &st, WNOHANG) == native_pid) {
        ended = true;
        exit_code = WIFEXITED(st) ? DWORD(WEXITSTATUS(st)) : DWORD(128 + WTERMSIG(st));
      }
      return ended;
    }
    // A hanging program never ends by itself. It ends only through TerminateProcess, which sets
    // ended directly.
    if (!hang && virtual_ms() >= end_ms) ended = true;
    return ended;
  }
  bool try_acquire(DWORD) override { return done(); }
  // Readiness is asked for by polling, because a child's exit or the passing of virtual time is
  // noticed only when done() is called.
  bool needs_poll() override { return true; }
};

// The primary thread of a started process: signalled with the process.
struct ProcessThread : Waitable {
  // It shares the process object, so waiting on the thread handle ends when the process ends and
  // gives the same state.
  std::shared_ptr<ProcessObject> process;
  bool try_acquire(DWORD) override { return process->done(); }
  bool needs_poll() override { return true; }
};

std::mutex g_hooks_mu;
std::vector<ProcessHook> &hooks() {
  // The vector is heap-allocated on first use and never destroyed. Hooks added by static
  // constructors elsewhere, such as the taskkill hook, find it built whatever the order of static
  // initialisation, and it outlives them at exit.
  static auto *h = new std::vector<ProcessHook>();
  return *h;
}

bool is_file(const std::string &winpath) {
  std::string host = host_path(winpath);
  struct stat st {};
  // An empty host path means the Windows path maps nowhere. A directory does not count as a
  // program.
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's full path, searched as Windows does for a bare name: the
// program's own folder, the current folder, System32, the Windows folder.
std::string resolve_image(std::string name) {
  // A base name without a dot gets ".exe": "notepad" becomes "notepad.exe", while "setup.v2" is
  // kept as it is.
  if (base_name(name).find('.') == std::string::npos) name += ".exe";
  bool qualified = name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
                   (name.size() > 1 && name[1] == ':');
  // A path with a separator or a drive letter ("C:x.exe") is not searched. Empty means not found,
  // which create_process reports as ERROR_FILE_NOT_FOUND.
  if (qualified) return is_file(name) ? full_windows_path(name) : std::string();
  std::string own = program_path();
  std::string windows = description().value("windows_dir", std::string("C:\\Windows"));
  for (const std::string &dir : {own.substr(0, own.find_last_of('\\')), current_directory(), windows + "\\System32", windows}) {
    std::string candidate = dir + "\\" + name;
    if (is_file(candidate)) return full_windows_path(candidate);
  }
  return {};
}

// The file that the started program reads its commands from, as its path
// leads there at the start: the batch file cmd.exe runs, or the script of
// "diskpart /s", directly or through cmd.exe. Empty for none.
std::string script_file(const ProcessStart &s) {
  std::string line = s.command_line;
  std::string program = lower(base_name(s.image));
  if (program == "cmd.exe") {
    line = cmd_command(s.command_line);
    std::vector<std::string> words = split_command_line(line);
    program = words.empty() ? std::string() : lower(base_name(words[0]));
    // Under cmd.exe, a command that runs diskpart falls through to the "/s" search on the command
    // after the switch. Otherwise only a batch script counts.
    if (program != "diskpart" && program != "diskpart.exe") {
      // s.script is the lowercased base name, so "go.BAT" matches as "go.bat".
      std::string ext = s.script.size() > 4 ? s.script.substr(s.script.size() - 4) : std::string();
      return ext == ".bat" || ext == ".cmd" ? cmd_script_path(s.command_line) : std::string();
    }
  } else if (program != "diskpart.exe") {
    return {};
  }
  std::vector<std::string> words = split_command_line(line);
  // The search starts after the program name and stops one word early, since "/s" needs a
  // following word. For example, "cmd /c diskpart /s part.txt" gives "part.txt".
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (lower(words[i]) == "/s") return words[i + 1];
  return {};
}

// What that file holds, read by its path as the program would read it; null
// when it cannot be read.
json script_text(const ProcessStart &s) {
  std::string file = script_file(s);
  std::string host = file.empty() ? std::string() : host_path(full_windows_path(file));
  std::ifstream in(host, std::ios::binary);
  // Null here is stored as the record's "script_text" when there is no script or it cannot be
  // opened.
  if (host.empty() || !in) return nullptr;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json program_entry(const ProcessStart &s) {
  json programs = description().value("programs", json::object());
  // The script's entry is tried before the image's, so an entry for "setup.bat" overrides one for
  // "cmd.exe". Keys match case-insensitively. With no entry, an empty object lets every value()
  // default apply.
  for (const std::string &key : {s.script, lower(base_name(s.image))}) {
    if (key.empty()) continue;
    for (auto &kv : programs.items())
      if (lower(kv.key()) == key) return kv.value();
  }
  return json::object();
}

DWORD next_sim_pid() {
  std::string dir = machine_dir();
  // The counter is shared by every process in the machine under a file lock. Ids run 5000, 5004,
  // 5008 and so on, so the thread id pid + 1 never equals another id from this counter.
  FileLock lock(dir + "/pids.lock");
  json j = read_json(dir + "/pids.json", json::object());
  DWORD pid = j.value("next", 5000u);
  j["next"] = pid + 4;
  write_json(dir + "/pids.json", j);
  return pid;
}

int spawn_native(const std::string &name, const ProcessStart &s) {
  const char *bin = getenv("GT_BIN_DIR");
  // A name holding '/' is used as a host path. Otherwise it is looked up in GT_BIN_DIR, or in the
  // built-in default when that variable is unset or empty.
  std::string exe = name.find('/') != std::string::npos ? name : std::string(bin && *bin ? bin : GT_BIN_DIR) + "/" + name;
  std::vector<std::string> args = split_command_line(s.command_line);
  if (!args.empty()) args.erase(args.begin());
  std::vector<std::string> env_s;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    // The inherited values are dropped and replaced below, so the child sees its Windows image
    // path and working folder rather than the parent's.
    if (kv.rfind("SIM_PROGRAM_PATH=", 0) == 0 || kv.rfind("SIM_CWD=", 0) == 0) continue;
    env_s.push_back(kv);
  }
  env_s.push_back("SIM_PROGRAM_PATH=" + s.image);
  env_s.push_back("SIM_CWD=" + s.current_directory);
  std::string log = machine_dir() + "/logs";
  mkdir(log.c_str(), 0755);
  // Each start gets its own log, named after the image and the virtual time, such as
  // "tool.exe-1500.out".
  log += "/" + lower(base_name(s.image)) + "-" + std::to_string(virtual_ms()) + ".out";
  std::vector<char *> argv{const_cast<char *>(exe.c_str())}, envp;
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : env_s) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  // Argument and environment arrays are built before fork, so the child only has to redirect
  // output and exec. O_CLOEXEC closes the log's own descriptor at exec, while the copies made by
  // dup2 on stdout and stderr stay open.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    // A failed exec ends the child with 127, which done() then reports as the exit code.
    _exit(127);
  }
  if (out >= 0) close(out);
  return pid;
}

BOOL create_process(const std::string &app, const std::string &cmdline, const std::string &cwd, DWORD flags, int show,
                    LPPROCESS_INFORMATION pi) {
  std::vector<std::string> tokens = split_command_line(cmdline);
  std::string name = !app.empty() ? app : tokens.empty() ? std::string() : tokens[0];
  if (name.empty()) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("process.create")) {
    set_error(*e);
    return FALSE;
  }
  ProcessStart s;
  s.image = resolve_image(name);
  if (s.image.empty()) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // With no command line, the name alone becomes it, and it is what hooks and the record see.
  s.command_line = cmdline.empty() ? name : cmdline;
  s.current_directory = cwd.empty() ? current_directory() : full_windows_path(cwd);
  s.flags = flags;
  s.show = show;
  // For example, "cmd /c \"C:\\x\\Setup.BAT\" a" gives the script "setup.bat".
  if (lower(base_name(s.image)) == "cmd.exe") s.script = lower(base_name(cmd_script_path(s.command_line)));
  json entry = program_entry(s);
  auto proc = std::make_shared<ProcessObject>();
  std::optional<DWORD> claimed;
  {
    std::lock_guard<std::mutex> g(g_hooks_mu);
    // The first hook that returns a value claims the start. Its value becomes the exit code, and
    // the program is neither run natively nor made to hang.
    for (auto &h : hooks())
      if ((claimed = h(s))) break;
  }
  std::string native = entry.value("native", std::string());
  if (!claimed && !native.empty()) {
    proc->native_pid = spawn_native(native, s);
    // A native process's id is the host pid, not one from the counter.
    proc->pid = DWORD(proc->native_pid);
  } else {
    proc->pid = next_sim_pid();
    proc->exit_code = claimed ? *claimed : entry.value("exit_code", 0u);
    proc->hang = !claimed && entry.value("hang", false);
    // A missing run_ms is 0, so the recorded program counts as ended at the first check.
    proc->end_ms = virtual_ms() + entry.value("run_ms", uint64_t(0));
  }
  append_record("processes", {{"image", s.image},
                              {"command_line", s.command_line},
                              {"script", s.script},
                              {"script_text", script_text(s)},
                              {"cwd", s.current_directory},
                              {"flags", flags},
                              {"show", show},
                              {"sim_pid", proc->pid},
                              {"native", proc->native_pid > 0}});
  auto thread = std::make_shared<ProcessThread>();
  thread->process = proc;
  pi->hProcess = add_handle(proc);
  pi->hThread = add_handle(thread);
  pi->dwProcessId = proc->pid;
  // The thread id is derived from the process id and is not a separate object.
  pi->dwThreadId = proc->pid + 1;
  set_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

void add_process_hook(ProcessHook hook) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  hooks().push_back(std::move(hook));
}

std::string cmd_command(const std::string &cmdline) {
  std::string low = lower(cmdline);
  size_t sw = std::string::npos;
  for (const char *flag : {"/c", "/k"}) {
    for (size_t at = low.find(flag); at != std::string::npos; at = low.find(flag, at + 1)) {
      bool word_start = at > 0 && (low[at - 1] == ' ' || low[at - 1] == '\t');
      bool word_end = at + 2 == low.size() || low[at + 2] == ' ' || low[at + 2] == '\t';
      // The earliest switch standing as its own word wins, and it cannot start the line. In "cmd
      // /c echo /k", "/c" is taken.
      if (word_start && word_end && at < sw) sw = at;
    }
  }
  if (sw == std::string::npos) return {};
  std::string rest = cmdline.substr(sw + 2);
  rest.erase(0, rest.find_first_not_of(" \t"));
  // cmd keeps the quotes of exactly one quoted name without special
  // characters; otherwise it drops the first quote and the last one.
  size_t quotes = size_t(std::count(rest.begin(), rest.end(), '"'));
  // For example, "\"a b.bat\" x" keeps its quotes, while "\"\"a b.bat\" \"x\"\"" loses the outer
  // pair and becomes "\"a b.bat\" \"x\"".
  bool plain = quotes == 2 && rest.find_first_of("&<>()@^|") == std::string::npos;
  if (!rest.empty() && rest[0] == '"' && !plain) {
    size_t last = rest.rfind('"');
    rest = rest.substr(1, last - 1) + rest.substr(last + 1);
  }
  return rest;
}

std::string cmd_script_path(const std::string &cmdline) {
  std::string rest = cmd_command(cmdline);
  if (!rest.empty() && rest[0] == '"') {
    size_t end = rest.find('"', 1);
    // An unclosed quote takes the rest of the command as the path.
    return rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return rest.substr(0, rest.find_first_of(" \t"));
}

std::vector<std::string> split_command_line(const std::string &cmdline) {
  std::vector<std::string> out;
  std::string cur;
  // Quotes only toggle blank splitting and are dropped. Backslashes are kept as they are. `any`
  // lets "" yield an empty argument: a "b c" "" gives [a, b c, ""].
  bool quoted = false, any = false;
  for (char c : cmdline) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

}  // namespace sim

using namespace sim;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                           LPVOID, LPCSTR cwd, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
  if (!si || !pi) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // -1 records that the caller set no show mode.
  int show = (si->dwFlags & STARTF_USESHOWWINDOW) ? si->wShowWindow : -1;
  return create_process(app ? app : "", cmdline ? cmdline : "", cwd ? cwd : "", flags, show, pi);
}

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                           LPVOID, LPCWSTR cwd, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  if (!si || !pi) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int show = (si->dwFlags & STARTF_USESHOWWINDOW) ? si->wShowWindow : -1;
  // Wide arguments are converted to UTF-8, so both entry points share create_process.
  return create_process(app ? to_utf8(app) : "", cmdline ? to_utf8(cmdline) : "", cwd ? to_utf8(cwd) : "", flags, show,
                        pi);
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  if (h == GetCurrentProcess()) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  auto p = get<ProcessObject>(h);
  if (!p) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // done() can change the latched state and reap a child, so it runs under the shared sync mutex.
  std::lock_guard<std::mutex> g(sync_mutex());
  *code = p->done() ? p->exit_code : STILL_ACTIVE;
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
  if (h == GetCurrentProcess()) ExitProcess(code);
  // Handles from OpenProcess are ended by the process list. It returns empty for any other handle,
  // which falls through to the started processes.
  if (auto listed = terminate_listed_process(h, code)) return *listed;
  auto p = get<ProcessObject>(h);
  if (!p) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sync_mutex());
  // A process that has already ended cannot be terminated again and reports access denied.
  if (p->done()) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (p->native_pid > 0) {
    kill(p->native_pid, SIGKILL);
    // The child is reaped here, so done() never sees its signal status. The caller's code is
    // reported instead of 137.
    waitpid(p->native_pid, nullptr, 0);
  }
  p->ended = true;
  p->exit_code = code;
  append_record("processes_terminated", {{"sim_pid", p->pid}, {"exit_code", code}});
  // Waiters on the process or thread handle are woken to notice the end.
  sync_changed();
  return TRUE;
}

}  // extern "C"
