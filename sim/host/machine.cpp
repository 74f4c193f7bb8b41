// Machine folders: creation from a description, temporary test machines and
// program processes.
#include "sim/host/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/core/registry_store.h"
#include "sim/host/disk_registry.h"
#include "sim/win32/sim_win32.h"

namespace sim::host {

// The xenbus interface registered by create_machine. The device path carries the same GUID in
// lower case.
const char *const kXenbusInterfaceGuid = "{14CE175A-3EE2-4FAE-9252-00DBD84F018E}";
const char *const kXenbusDevicePath = "\\\\?\\root#xenbus#0000#{14ce175a-3ee2-4fae-9252-00dbd84f018e}";

namespace {

// Calls mkdir on each prefix ending at a '/' after the first character, and on the whole path. For
// "/a/b" that is mkdir("/a") then mkdir("/a/b"). Errors such as an existing folder are ignored.
void mkdirs(const std::string &path) {
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    cur.push_back(path[i]);
    if ((path[i] == '/' && i > 0) || i + 1 == path.size()) mkdir(cur.c_str(), 0755);
  }
}

// The whole content of a file; none when it cannot be opened.
std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes depth-first. Because lstat is used, a symlink to a folder is unlinked rather than
// followed. A missing path and failed removals are ignored.
void remove_tree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = path + "/" + n;
      struct stat st {};
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
      else unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

// An unknown type name gives 0, which is REG_NONE.
DWORD type_of(const std::string &t) {
  if (t == "REG_SZ") return 1;
  if (t == "REG_EXPAND_SZ") return 2;
  if (t == "REG_BINARY") return 3;
  if (t == "REG_DWORD") return 4;
  if (t == "REG_MULTI_SZ") return 7;
  if (t == "REG_QWORD") return 11;
  return 0;
}

// A registry value of the description: "text" (REG_SZ with its NUL), a number
// (REG_DWORD), or {"type": "REG_...", "data": text | number | [strings] | "hex:..", "nul": bool}.
void seed_value(const std::string &dir, const std::string &key, const std::string &name, const json &v) {
  if (v.is_string()) {
    reg::set_sz(dir, key, name, v.get<std::string>(), true);
    return;
  }
  if (v.is_number()) {
    reg::set_dword(dir, key, name, v.get<DWORD>());
    return;
  }
  DWORD type = type_of(v.value("type", "REG_SZ"));
  const json &data = v.contains("data") ? v["data"] : json("");
  // Two hex digits make each byte, and an odd trailing digit is dropped, so "hex:0a1" gives the
  // single byte 0x0A.
  if (data.is_string() && data.get<std::string>().rfind("hex:", 0) == 0) {
    std::string h = data.get<std::string>().substr(4);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < h.size(); i += 2) bytes.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    reg::set_value(dir, key, name, type, bytes);
  } else if (type == 7 && data.is_array()) {
    std::wstring all;
    for (auto &s : data) all += from_utf8(s.get<std::string>()) + L'\0';
    all += L'\0';
    reg::set_value(dir, key, name, type, reg::utf16_bytes(all));
  } else if (type == 4) {
    reg::set_dword(dir, key, name, data.get<DWORD>());
  } else if (type == 11) {
    uint64_t q = data.get<uint64_t>();
    std::vector<uint8_t> b(8);
    // Stored little-endian, lowest byte first.
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(q >> (8 * i));
    reg::set_value(dir, key, name, type, b);
  } else {
    // The remaining types, including non-hex REG_BINARY and unknown type names, store the text as
    // UTF-16 with its NUL unless "nul" is false.
    reg::set_sz(dir, key, name, data.get<std::string>(), v.value("nul", true), type);
  }
}

}  // namespace

// Overrides apply as a JSON merge patch: nested objects merge field by field and a null removes a
// key. So {"os": {"build": 20348}} changes only the build.
json default_description(const json &overrides) {
  json d = {
      {"os", {{"name", "Windows Server 2019 Datacenter"}, {"major", 10}, {"minor", 0}, {"build", 17763},
              {"product_type", 3}, {"arch", "x64"}}},
      {"bios", {{"manufacturer", "Xen"}}},
      {"cpus", 2},
      {"memory_mb", 4096},
      {"hostname", "GUEST-01"},
      {"drives", {{"C", "fixed"}}},
      {"xenbus", true},
      {"timezone_bias_minutes", 0},
      {"system_programs", {"cmd.exe", "powercfg.exe", "diskpart.exe", "mountvol.exe", "taskkill.exe", "net.exe",
                           "gpupdate.exe", "shutdown.exe", "reg.exe", "sc.exe", "msiexec.exe"}},
      // The guest's domain in the store as this platform's toolstack builds
      // it: the home and the VM's path readable by the guest; its own only
      // what the guest writes: the power request it answers, the hibernation
      // choice, the platform's request and report keys and the usual report
      // subtree.
      {"xenstore",
       {{"vm_path", "/vm/4f1c"},
        {"guest_readable", {"/local/domain/1", "/vm/4f1c"}},
        {"guest_writable", {"control/shutdown", "control/choose_flag", "control/zyr", "data"}}}},
  };
  d.merge_patch(overrides);
  return d;
}

// Whatever is at `dir` is removed and this process's change counters for it are forgotten first,
// so a stamp taken from an earlier folder at the same path is never reused. Registry writes go in
// order: the fixed keys, then OS and BIOS values, then disks, then the description's "registry",
// which therefore has the last word.
void create_machine(const std::string &dir, const json &desc) {
  remove_tree(dir);
  forget_changes(dir);
  mkdirs(dir);
  write_json(dir + "/description.json", desc);
  const json drives = desc.value("drives", json::object()), registry = desc.value("registry", json::object()),
             files = desc.value("files", json::object());
  // Only the first character of each drive name is used, so "C" and "C:" both name drive C.
  for (auto &kv : drives.items()) mkdirs(drive_dir(dir, kv.key()[0]));
  for (const char *sub : {"Windows\\System32", "Windows\\Temp", "Program Files"})
    mkdirs(host_path(dir, std::string("C:\\") + sub));
  // Only 64-bit Windows has a folder for its 32-bit programs.
  if (desc.value("os", json::object()).value("arch", std::string("x64")) != "x86")
    mkdirs(host_path(dir, "C:\\Program Files (x86)"));
  // The Windows tools that product code starts; a test removes one to make
  // its start fail.
  for (auto &tool : desc.value("system_programs", json::array())) {
    std::string host = host_path(dir, "C:\\Windows\\System32\\" + tool.get<std::string>());
    std::ofstream(host, std::ios::binary) << "sim placeholder\n";
  }
  // With the defaults of 0, init_clock takes $SIM_TIME_SCALE and the real time.
  init_clock(dir, desc.value("time_scale", 0.0), desc.value("start_unix_ns", int64_t(0)));
  for (const char *key : {"HKLM\\SYSTEM\\CurrentControlSet\\Services", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          "HKLM\\HARDWARE\\DESCRIPTION\\System"})
    reg::create_key(dir, key);
  // What Windows itself keeps in the registry about the machine; the
  // description's "registry" may say otherwise.
  const json os = desc.value("os", json::object()), bios = desc.value("bios", json::object());
  const std::string current_version = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  if (os.contains("name")) reg::set_sz(dir, current_version, "ProductName", os["name"].get<std::string>(), true);
  if (os.contains("service_pack"))
    reg::set_sz(dir, current_version, "CSDVersion", os["service_pack"].get<std::string>(), true);
  if (bios.contains("manufacturer"))
    reg::set_sz(dir, "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer",
                bios["manufacturer"].get<std::string>(), true);
  seed_disk_registry(dir, desc);
  // A "registry" entry creates its key even when it lists no values.
  for (auto &key : registry.items()) {
    reg::create_key(dir, key.key());
    for (auto &val : key.value().items()) seed_value(dir, key.key(), val.key(), val.value());
  }
  // Each key is a Windows path and its value is the file's whole content; parent folders are made
  // first.
  for (auto &f : files.items()) {
    std::string host = host_path(dir, f.key());
    mkdirs(host.substr(0, host.rfind('/')));
    std::ofstream(host, std::ios::binary) << f.value().get<std::string>();
  }
  // xenbus counts as on when the description leaves it out.
  if (desc.value("xenbus", true)) {
    DeviceInterface x;
    x.guid = kXenbusInterfaceGuid;
    x.path = kXenbusDevicePath;
    x.kind = "xenbus";
    x.endpoint = "xenstore.sock";
    add_device_interface(dir, x);
  }
}

// Only the registry's volatile keys are dropped here.
void reboot_machine(const std::string &dir) { reg::drop_volatile_keys(dir); }

// mkdtemp rewrites the XXXXXX in place, hence the writable copy. An empty or unset $TMPDIR falls
// back to /tmp, and a failure aborts the process.
TempMachine::TempMachine(const json &overrides) {
  const char *tmp = getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/simvm-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  dir_ = buf.data();
  create_machine(dir_, default_description(overrides));
}

namespace {
// Reports from machines already destroyed, kept until take_sanitizer_reports hands them over. The
// mutex guards them between destructors and takers on different threads.
std::mutex g_reports_mu;
std::vector<std::string> g_reports;

// The sanitizers of the machine's processes write their reports here
// (log_path), since nobody reads those processes' output.
std::string sanitizer_log_base(const std::string &dir) { return dir + "/logs/sanitizer"; }

// Sanitizers add the process id to log_path, so every file starting with "sanitizer." is a report.
// Each is deleted, and kept under a header with its name only when non-empty. Files are read
// before the lock is taken.
void collect_sanitizer_reports(const std::string &dir) {
  DIR *d = opendir((dir + "/logs").c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("sanitizer.", 0) != 0) continue;
    std::string report = read_file(dir + "/logs/" + n).value_or("");
    if (!report.empty()) found.push_back("== " + n + "\n" + report);
    unlink((dir + "/logs/" + n).c_str());
  }
  closedir(d);
  std::lock_guard<std::mutex> g(g_reports_mu);
  g_reports.insert(g_reports.end(), found.begin(), found.end());
}

}  // namespace

std::vector<std::string> take_sanitizer_reports() {
  std::lock_guard<std::mutex> g(g_reports_mu);
  std::vector<std::string> out;
  // swap hands over every report and leaves g_reports empty.
  out.swap(g_reports);
  return out;
}

TempMachine::~TempMachine() {
  // Reports are collected before removal, so they are kept even when the folder goes.
  // SIM_KEEP_MACHINES keeps the folder, but the counters are forgotten either way.
  collect_sanitizer_reports(dir_);
  if (!getenv("SIM_KEEP_MACHINES")) remove_tree(dir_);
  forget_changes(dir_);
}

// Overwrites SIM_MACHINE, so sim calls this process makes afterwards use this machine.
void TempMachine::enter() const { setenv("SIM_MACHINE", dir_.c_str(), 1); }

void TempMachine::put_file(const std::string &winpath, const std::string &content) const {
  std::string host = host_path(dir_, winpath);
  mkdirs(host.substr(0, host.rfind('/')));
  std::ofstream(host, std::ios::binary) << content;
}

std::optional<std::string> TempMachine::get_file(const std::string &winpath) const {
  return read_file(host_path(dir_, winpath));
}

// A non-empty $GT_BIN_DIR overrides the build-time GT_BIN_DIR.
std::string native_program(const std::string &name) {
  const char *bin = getenv("GT_BIN_DIR");
  return std::string(bin && *bin ? bin : GT_BIN_DIR) + "/" + name;
}

namespace {

// The environment a program starts with: ours, with `set` replacing or adding
// variables; `append` adds an option to a colon-separated list.
class ChildEnvironment {
 public:
  ChildEnvironment() {
    for (char **e = environ; *e; ++e) vars_.emplace_back(*e);
  }
  void set(const std::string &name, const std::string &value) { entry(name) = name + "=" + value; }
  void append(const std::string &name, const std::string &option) {
    std::string &v = entry(name);
    // A colon is added only when the entry already has a value, since a bare "name=" is
    // name.size() + 1 long. So ASAN_OPTIONS=a=1 becomes ASAN_OPTIONS=a=1:log_path=..., and an
    // absent variable becomes ASAN_OPTIONS=log_path=....
    v += v.size() > name.size() + 1 ? ":" + option : option;
  }
  // The pointers point into vars_, so they stay valid only while this object lives unchanged.
  std::vector<char *> envp() {
    std::vector<char *> out;
    for (auto &v : vars_) out.push_back(v.data());
    out.push_back(nullptr);
    return out;
  }

 private:
  // The "name=value" entry of `name`, added empty when absent.
  std::string &entry(const std::string &name) {
    std::string prefix = name + "=";
    for (auto &v : vars_)
      if (v.rfind(prefix, 0) == 0) return v;
    // The returned reference can be invalidated by a later call that adds an entry, so set and
    // append use it at once.
    vars_.push_back(prefix);
    return vars_.back();
  }
  std::vector<std::string> vars_;
};

}  // namespace

Program::Program(const std::string &machine_dir, const std::string &native_path, const std::vector<std::string> &args,
                 const Options &opts) {
  mkdirs(machine_dir + "/logs");
  // Named after the program's file name plus a steady-clock count (for example
  // logs/tool-123456789.out), so repeated runs keep separate output.
  out_path_ = machine_dir + "/logs/" + native_path.substr(native_path.rfind('/') + 1) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".out";
  // Everything the child needs is built here: the caller may run other
  // threads, and a child of a threaded process may only make
  // async-signal-safe calls before exec (an allocator lock held by another
  // thread at the fork would never be released in the child).
  std::vector<std::string> argv_s{native_path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  ChildEnvironment env;
  env.set("SIM_MACHINE", machine_dir);
  if (!opts.windows_path.empty()) env.set("SIM_PROGRAM_PATH", opts.windows_path);
  env.set("SIM_PROCESS_BITS", std::to_string(opts.bits));
  // log_path is appended, so sanitizer options already set in our environment are kept.
  for (const char *var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    env.append(var, "log_path=" + sanitizer_log_base(machine_dir));
  // opts.env is applied last, so it can replace anything set above, SIM_MACHINE included.
  for (auto &kv : opts.env) env.set(kv.first, kv.second);
  std::vector<char *> envp = env.envp();
  // O_CLOEXEC keeps this descriptor out of the exec'd program, while the dup2 copies on 1 and 2
  // stay open. If open fails, the child inherits our stdout and stderr.
  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // On failure the child uses only write and _exit, so no atexit handlers or copied stdio
    // buffers run. 127 is the usual code for a command that could not be run.
    execve(native_path.c_str(), argv.data(), envp.data());
    static const char kFailed[] = "execve failed\n";
    ssize_t ignored = write(2, kFailed, sizeof(kFailed) - 1);
    (void)ignored;
    _exit(127);
  }
  // If fork failed, pid_ is -1 and running() reports false.
  if (out >= 0) close(out);
}

Program::~Program() {
  // A child still running is killed and reaped, so it leaves no zombie.
  if (running()) kill();
}

// Polls every 5 ms, and a zero timeout checks once. The status is cached because a child can be
// reaped only once. A normal exit gives its code and a signal gives 128 plus its number, so
// SIGKILL gives 137.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The zero-timeout wait reaps a child that has ended.
bool Program::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Program::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Waits up to 10 s for the reap. signal does nothing once the child has ended.
void Program::kill() {
  signal(SIGKILL);
  wait(std::chrono::seconds(10));
}

// Reads the whole file on each call; an unreadable file gives "".
std::string Program::output() const { return read_file(out_path_).value_or(""); }

}  // namespace sim::host
