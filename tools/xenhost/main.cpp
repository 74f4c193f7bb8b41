// xenhost: the simulated host for people. It creates a machine, serves its
// XenStore, runs our programs inside it, reads and writes keys, sends service
// controls and prints what the machine recorded.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/host/machine.h"
#include "sim/host/service_runner.h"
#include "sim/host/services.h"
#include "sim/host/vm_control.h"
#include "sim/core/registry_store.h"
#include "sim/xen/shm_device.h"
#include "sim/xen/xenstored.h"

namespace {

const char *kUsage =
    "usage: xenhost [-m MACHINE] COMMAND ...\n"
    "  create [DESCRIPTION.json]     create the machine folder (defaults merged with the description)\n"
    "  serve                         serve the machine's XenStore until interrupted; the xenstore\n"
    "                                tools reach it with XENSTORED_PATH=MACHINE/xenstored.socket\n"
    "  run [--bits 32] [--as WINPATH] [--bg] PROGRAM [ARGS...]\n"
    "                                run one of our programs inside the machine\n"
    "  read PATH | write PATH VALUE | rm PATH | ls PATH | dump\n"
    "                                (a relative PATH is the guest's, below /local/domain/1)\n"
    "  watch PATH [COUNT] [SECONDS]  print changes at or below PATH\n"
    "  start SERVICE                 start an installed service of ours in the background; its\n"
    "                                failure actions restart it when it ends without stopping\n"
    "  control SERVICE CODE          send a service control (stop, shutdown or a number)\n"
    "  records [KIND]                print the machine's records (eventlog, processes, power, ...)\n"
    "  shm-pair OTHER                give this machine (a GSD VM, domain 3) and machine OTHER (an appvm,\n"
    "                                domain 7) one shared-memory device between them\n"
    "  vm start|stop|state|quit      a command to the machine's VM process (run --bg vmbridge_vm)\n"
    "MACHINE defaults to $SIM_MACHINE.\n";

// Usage and setup failures return 2, apart from the 1 that a refused store command or a failed
// program gives.
int fail(const std::string &msg) {
  fprintf(stderr, "xenhost: %s\n", msg.c_str());
  return 2;
}

// Connects to host.sock in the machine folder, where the served store answers. Returns -1 when the
// path is too long for sun_path or nothing accepts the connection; the caller closes the
// descriptor it gets.
int connect_host(const std::string &dir) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/host.sock";
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one line from fd (without its newline); false at the end.
bool read_line(int fd, std::string &line, std::string &pending) {
  // A full line already in pending is returned first. recv is only called when no newline remains,
  // and bytes after a newline wait in pending for the next call.
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // End of stream, an error or a receive timeout ends reading; a partial line is never returned.
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
  }
}

// A path or value as the host socket carries it: every byte that could end
// the word or the line, or is not printable ASCII, as "\xHH", and the
// backslash doubled, so that any byte stays data of its own command.
std::string escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c > 0x20 && c < 0x7f) {
      out.push_back(char(c));
    } else {
      char hex[5];
      // Five bytes hold the four characters of \xHH and the terminator.
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// How store_command prints a successful answer. Line prints the text after "OK ". Counted prints
// the number of further lines that "OK" announces. Value unescapes the text after "OK " and prints
// it as raw bytes.
enum class Answer { Line, Counted, Value };

// Sends one store command and prints the answer: a line as it came, the
// lines of a multi-line answer ("OK <count>" first), or the bytes of a value.
int store_command(const std::string &dir, const std::string &cmd, Answer answer) {
  int fd = connect_host(dir);
  if (fd < 0) return fail("no store is served for " + dir + " (start `xenhost serve`)");
  std::string out = cmd + "\n", line, pending;
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0 || !read_line(fd, line, pending)) {
    close(fd);
    return fail("the store did not answer");
  }
  // An answer starting with "OK" is success; anything else is printed to stderr and gives 1.
  int rc = line.rfind("OK", 0) == 0 ? 0 : 1;
  if (answer == Answer::Counted && rc == 0) {
    // The count follows "OK ", so "OK 3" prints the next three lines. If fewer arrive, the loop
    // ends early without an error.
    int n = atoi(line.c_str() + 3);
    for (int i = 0; i < n && read_line(fd, line, pending); ++i) printf("%s\n", line.c_str());
  } else if (answer == Answer::Value && rc == 0) {
    std::string value;
    // "OK" alone, or "OK " with nothing after it, prints an empty value.
    if (sim::xen::unescape_host_text(line.size() > 3 ? line.substr(3) : "", value)) {
      fwrite(value.data(), 1, value.size(), stdout);
      putchar('\n');
    } else {
      fprintf(stderr, "the store's answer is not escaped text: %s\n", line.c_str());
      rc = 1;
    }
  } else if (rc == 0) {
    if (line.size() > 3) printf("%s\n", line.c_str() + 3);
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
  close(fd);
  return rc;
}

// Prints each line with any "EVENT " prefix removed. It stops after count lines (count 0 or less
// means no limit), when the connection ends, or, with seconds set, when no line arrives in that
// time. A timeout returns 0 like a normal end.
int watch(const std::string &dir, const std::string &path, int count, int seconds) {
  int fd = connect_host(dir);
  if (fd < 0) return fail("no store is served for " + dir);
  std::string out = "watch " + escaped(path) + "\n", line, pending;
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  if (seconds > 0) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  int seen = 0;
  while ((count <= 0 || seen < count) && read_line(fd, line, pending)) {
    // Only the first line is taken as the store refusing the watch; a later ERR line is printed
    // like an event.
    if (seen == 0 && line.rfind("ERR", 0) == 0) {
      fprintf(stderr, "%s\n", line.c_str());
      close(fd);
      return 1;
    }
    if (line.rfind("EVENT ", 0) == 0) line = line.substr(6);
    printf("%s\n", line.c_str());
    fflush(stdout);
    ++seen;
  }
  close(fd);
  return 0;
}

// Set by SIGINT or SIGTERM; serve checks it every 50 ms.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// xenstore.json keeps the nodes in the store's order (parents first,
// children in the order they were made), which a sorted object would lose.
using OrderedJson = nlohmann::ordered_json;

// A value goes into xenstore.json as a string when it is UTF-8, else as
// {"hex": "..."}: the store holds any bytes, JSON text only UTF-8.
OrderedJson saved_value(const std::string &v) {
  // dump() throws on text that is not valid UTF-8, which selects the hex form; the single byte
  // 0xff saves as {"hex": "ff"}.
  try {
    (void)OrderedJson(v).dump();
    return v;
  } catch (const OrderedJson::exception &) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : v) hex += {digits[c >> 4], digits[c & 15]};
    return OrderedJson{{"hex", hex}};
  }
}

// Reverses saved_value. A string is taken as it is; {"hex": ...} is decoded two digits at a time.
// An odd length, a pair strtol does not consume whole, or any other shape returns false.
bool loaded_value(const OrderedJson &j, std::string &out) {
  if (j.is_string()) {
    out = j.get<std::string>();
    return true;
  }
  if (!j.is_object() || !j.contains("hex") || !j["hex"].is_string()) return false;
  std::string hex = j["hex"].get<std::string>();
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string pair = hex.substr(i, 2);
    long byte = strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(char(byte));
  }
  return true;
}

// Loads xenstore.json and xenstore-perms.json into the store, then writes xenstored.pid. After
// SIGINT or SIGTERM it saves the tree in store order and the permissions, then removes the pid
// file.
int serve(const std::string &dir) {
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  sim::xen::XenStore store(dir, true);
  // Without a saved tree the store keeps the toolstack's layout.
  std::ifstream saved_file(dir + "/xenstore.json");
  // Parsing with exceptions off gives a discarded value on bad JSON, and the next line turns that
  // into an empty object. A damaged file therefore leaves the default layout.
  OrderedJson saved = saved_file ? OrderedJson::parse(saved_file, nullptr, false) : OrderedJson::object();
  if (!saved.is_object()) saved = OrderedJson::object();
  std::vector<std::pair<std::string, std::string>> tree;
  std::map<std::string, std::string> perms;
  for (auto &kv : saved.items()) {
    std::string value;
    // An entry that fails loaded_value is skipped with a message; the other entries still load.
    if (loaded_value(kv.value(), value)) tree.push_back({kv.key(), value});
    else fprintf(stderr, "xenhost: %s in xenstore.json is neither text nor hex: skipped\n", kv.key().c_str());
  }
  if (!tree.empty()) store.load(tree);
  sim::json saved_perms = sim::read_json(dir + "/xenstore-perms.json", sim::json::object());
  for (auto &kv : saved_perms.items())
    if (kv.value().is_string()) perms[kv.key()] = kv.value().get<std::string>();
  store.load_perms(perms);
  std::ofstream(dir + "/xenstored.pid") << getpid() << "\n";
  fprintf(stderr, "xenhost: serving the store of %s (xenstore tools: XENSTORED_PATH=%s/xenstored.socket)\n", dir.c_str(),
          dir.c_str());
  while (!g_stop) usleep(50000);
  OrderedJson out = OrderedJson::object();
  sim::json out_perms = sim::json::object();
  for (auto &kv : store.dump_in_order()) out[kv.first] = saved_value(kv.second);
  for (auto &kv : store.dump_perms()) out_perms[kv.first] = kv.second;
  // The tree goes to a temporary file that is then renamed over xenstore.json, so the old file is
  // replaced whole rather than rewritten in place.
  std::string tmp = dir + "/xenstore.json.tmp";
  std::ofstream(tmp, std::ios::trunc) << out.dump(1);
  rename(tmp.c_str(), (dir + "/xenstore.json").c_str());
  sim::write_json(dir + "/xenstore-perms.json", out_perms);
  unlink((dir + "/xenstored.pid").c_str());
  return 0;
}

int run(const std::string &dir, std::vector<std::string> args) {
  sim::host::Program::Options opts;
  bool background = false;
  // Leading --bits N, --as WINPATH and --bg options are consumed in any order; the first word
  // without "--" is the program.
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--bits" && args.size() > 1) {
      opts.bits = atoi(args[1].c_str());
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--as" && args.size() > 1) {
      opts.windows_path = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--bg") {
      background = true;
      args.erase(args.begin());
    } else {
      return fail("unknown option " + args[0]);
    }
  }
  if (args.empty()) return fail("run: which program?");
  // A name containing a slash is used as a path; any other name is resolved by native_program.
  std::string prog = args[0].find('/') != std::string::npos ? args[0] : sim::host::native_program(args[0]);
  if (access(prog.c_str(), X_OK) != 0) return fail("no such program: " + prog);
  args.erase(args.begin());
  // With --bg the parent prints the child's pid and returns at once. The child starts a new
  // session with setsid and runs the program.
  if (background) {
    pid_t pid = fork();
    if (pid != 0) {
      printf("%d\n", pid);
      return 0;
    }
    setsid();
  }
  sim::host::Program p(dir, prog, args, opts);
  auto rc = p.wait(std::chrono::hours(24 * 365));
  fputs(p.output().c_str(), stdout);
  // A wait that yields no exit code gives 1.
  return rc.value_or(1);
}

int start(const std::string &dir, const std::string &service) {
  // The background process says over `started` whether the service started,
  // so that a service that cannot start fails the command.
  int started[2];
  // The pipe's O_CLOEXEC keeps the started program from holding the write end open, so the
  // parent's read can see end of file.
  if (pipe2(started, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
  if (pid != 0) {
    close(started[1]);
    char c;
    // read returns 0 when the child exits without writing, which happens when the runner did not
    // start; the child has then already printed why through fail.
    bool ok = read(started[0], &c, 1) == 1;
    close(started[0]);
    if (!ok) return 2;  // the background process said why
    printf("%d\n", pid);
    return 0;
  }
  close(started[0]);
  setsid();
  // The service runs with its recovery: its failure actions restart it.
  sim::host::ServiceRunner runner(dir, service);
  if (!runner.started()) return fail("service " + service + " is not installed, or its program is not one of ours");
  // The byte is written only once runner.started() holds; the child then stays to wait on the
  // service.
  if (write(started[1], "1", 1) != 1) return 1;
  close(started[1]);
  return runner.wait(std::chrono::hours(24 * 365)).value_or(1);
}

int control(const std::string &dir, const std::string &service, const std::string &code_text) {
  DWORD code;
  // "stop" maps to 1 and "shutdown" to 5. Any other text goes through strtoul with base 0, so
  // "0x80" and "128" give the same code and unparseable text gives 0.
  if (code_text == "stop") code = 1;
  else if (code_text == "shutdown") code = 5;
  else code = DWORD(strtoul(code_text.c_str(), nullptr, 0));
  if (!sim::host::send_service_control(dir, service, code)) return fail("service " + service + " does not run");
  return 0;
}

int records(const std::string &dir, const std::string &kind) {
  std::vector<std::string> kinds;
  // With no kind given, each *.jsonl file under records/ names a kind, printed in sorted order;
  // records/power.jsonl gives "power". A missing folder prints nothing and still returns 0.
  if (!kind.empty()) {
    kinds.push_back(kind);
  } else if (DIR *d = opendir((dir + "/records").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The length test excludes a file named just ".jsonl", which would give an empty kind.
      if (n.size() > 6 && n.substr(n.size() - 6) == ".jsonl") kinds.push_back(n.substr(0, n.size() - 6));
    }
    closedir(d);
    std::sort(kinds.begin(), kinds.end());
  }
  for (auto &k : kinds) {
    auto recs = sim::read_records(dir, k);
    printf("== %s (%zu)\n", k.c_str(), recs.size());
    for (auto &r : recs) {
      // Event log records print as source, type, id and their strings joined by spaces; other
      // kinds print as one JSON line each.
      if (k == "eventlog") {
        std::string strings;
        for (auto &s : r["strings"]) strings += s.get<std::string>() + " ";
        printf("  [%s type %d id %u] %s\n", r.value("source", "").c_str(), r.value("type", 0), r.value("id", 0u),
               strings.c_str());
      } else {
        printf("  %s\n", r.dump().c_str());
      }
    }
  }
  return 0;
}

int shm_pair(const std::string &dir, std::string other) {
  if (other.empty()) return fail("shm-pair: which other machine?");
  // A relative path for the other machine is made absolute against the current folder, as main
  // does for this machine's folder.
  if (other[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) other = std::string(cwd) + "/" + other;
  }
  // Pools of 32 MiB: room for four of the largest blocks.
  sim::xen::ShmPairConfig config;
  config.bar4_len = config.bar5_len = 0x2000000;
  sim::xen::ShmPair pair(dir + "/shm-pair", config);
  // This machine is attached as domain 3 and the other as domain 7, matching the usage text.
  pair.attach_pair(dir, 3, other, 7);
  // What the driver's installation leaves in each VM's registry.
  for (const std::string &m : {dir, other}) {
    sim::reg::create_key(m, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
  }
  return 0;
}

// Whether a store command has the PATH (and for write the VALUE) it needs,
// and one request could carry them; if not, says why.
bool key_arguments_fit(const std::string &cmd, const std::vector<std::string> &args, const std::string &value) {
  // write needs PATH and VALUE; read, rm, ls and watch need only PATH.
  size_t needed = cmd == "write" ? 2 : 1;
  if (args.size() < needed) {
    fprintf(stderr, "xenhost: %s needs %s (xenhost -h)\n", cmd.c_str(), needed == 2 ? "PATH VALUE" : "PATH");
    return false;
  }
  if (args[0].empty()) {
    fprintf(stderr, "xenhost: %s: an empty path names no key\n", cmd.c_str());
    return false;
  }
  // The request size is checked here, so an oversized path or value is refused before any
  // connection is made.
  size_t payload = sim::xen::host_request_size(args[0], value);
  if (payload > sim::xen::kPayloadMax) {
    fprintf(stderr, "xenhost: %s: the request would carry %zu bytes, more than the %lu a request may carry\n",
            cmd.c_str(), payload, (unsigned long)sim::xen::kPayloadMax);
    return false;
  }
  return true;
}

int vm_command(const std::string &dir, const std::string &command) {
  if (command.empty()) return fail("vm: which command?");
  sim::host::VmControl vm;
  // A zero wait means the VM process must already be running.
  if (!vm.connect(dir, std::chrono::milliseconds(0))) return fail("the machine's VM process does not run");
  std::string answer = vm.raw(command);
  if (answer.empty()) return fail("vm: no answer");
  printf("%s\n", answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = getenv("SIM_MACHINE") ? getenv("SIM_MACHINE") : "";
  // -m overrides $SIM_MACHINE, but only when it comes as the first two arguments.
  if (args.size() >= 2 && args[0] == "-m") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // No arguments is a usage error (stderr, 2); -h or --help asks for the text (stdout, 0).
    fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (dir.empty()) return fail("no machine: give -m MACHINE or set SIM_MACHINE");
  if (dir[0] != '/') {
    char cwd[4096];
    // The machine folder is made absolute before it is handed to any command.
    if (getcwd(cwd, sizeof(cwd))) dir = std::string(cwd) + "/" + dir;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  // A missing argument reads as an empty string. Later checks report it or treat it as a default:
  // watch's COUNT and SECONDS become 0, meaning no limit.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (cmd == "create") {
    sim::json desc = sim::json::object();
    if (!arg(0).empty()) {
      std::ifstream in(arg(0));
      if (!in) return fail("cannot read " + arg(0));
      // The parsed description is merged into the defaults; without a file the defaults alone
      // create the machine.
      desc = sim::json::parse(in, nullptr, false);
      if (desc.is_discarded()) return fail(arg(0) + " is not JSON");
    }
    sim::host::create_machine(dir, sim::host::default_description(desc));
    return 0;
  }
  if (cmd == "serve") return serve(dir);
  if (cmd == "run") return run(dir, args);
  // A write's value is the rest of its arguments, joined by spaces.
  std::string value;
  if (cmd == "write")
    for (size_t i = 1; i < args.size(); ++i) value += (i > 1 ? " " : "") + args[i];
  // These checks run before any connection, and watch goes through them with an empty value, so a
  // missing path or an oversized request gives 1.
  if ((cmd == "read" || cmd == "write" || cmd == "rm" || cmd == "ls" || cmd == "watch") &&
      !key_arguments_fit(cmd, args, value))
    return 1;
  if (cmd == "read") return store_command(dir, "read " + escaped(arg(0)), Answer::Value);
  if (cmd == "write") return store_command(dir, "write " + escaped(arg(0)) + " " + escaped(value), Answer::Line);
  if (cmd == "rm") return store_command(dir, "rm " + escaped(arg(0)), Answer::Line);
  if (cmd == "ls") return store_command(dir, "ls " + escaped(arg(0)), Answer::Counted);
  if (cmd == "dump") return store_command(dir, "dump", Answer::Counted);
  if (cmd == "watch") return watch(dir, arg(0), atoi(arg(1).c_str()), atoi(arg(2).c_str()));
  if (cmd == "start") return start(dir, arg(0));
  if (cmd == "control") return control(dir, arg(0), arg(1));
  if (cmd == "records") return records(dir, arg(0));
  if (cmd == "shm-pair") return shm_pair(dir, arg(0));
  if (cmd == "vm") return vm_command(dir, arg(0));
  // An unknown command prints the usage to stderr and returns 2.
  fputs(kUsage, stderr);
  return 2;
}
