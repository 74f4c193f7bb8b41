// vmlink against the other ways two processes of one machine move data, in
// one run: single-thread memcpy (the limit of any channel that copies), a
// Unix-domain socket pair, loopback TCP, and vmlink between two simulated VMs
// (a GSD VM and an appvm, each its own process with its own driver, and an
// application process in each that uses only the library's exports).
//
//   vmlink_bench [SECONDS] [--rounds N]   the comparison (SECONDS, default
//                                          20, is the measuring time in all)
//   vmlink_bench --profile [COUNT]         vmlink's round trip taken apart,
//                                          and each process's CPU per message
//   vmlink_bench --callgrind DIR CMD...    the four vmlink processes under
//   vmlink_bench --strace DIR CMD...       callgrind, strace -c or perf stat
//   vmlink_bench --perf DIR CMD...         (software counters), running the
//                                          driving application's commands CMD
//
// Every channel runs the same sender and receiver (workload.h); the channels
// take turns cell by cell, in a rotated order each round, so that a change in
// the machine's load falls on all of them alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/vmlink/workload.h"
#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/host/vm_control.h"
#include "sim/xen/shm_device.h"

namespace {

using namespace std::chrono_literals;
using vmbench::now_ns;

const size_t kSizes[] = {64, 4096, 65536, 1048576};
const int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
const uint32_t kPoolBytes = 0x2000000;  // each VM's pool: 32 MiB
const int kServerPort = 5, kClientPort = 4;

// ---- channels ----

class Channel {
 public:
  virtual ~Channel() = default;
  virtual const char *name() const = 0;
  virtual bool throughput(size_t len, double seconds, vmbench::Throughput *t) = 0;
  // Round trips for `seconds`, and at least `least` of them.
  virtual bool round_trips(double seconds, size_t least, std::vector<double> *us) = 0;
};

class MemcpyChannel : public Channel {
 public:
  const char *name() const override { return "memcpy"; }
  bool throughput(size_t len, double seconds, vmbench::Throughput *t) override {
    std::vector<char> src(len, 'a'), dst(len);
    uint64_t t0 = now_ns(), limit = uint64_t(seconds * 1e9), k = 0;
    do {
      for (int i = 0; i < 16; ++i, ++k) copy(dst.data(), src.data(), len);
    } while (now_ns() - t0 < limit);
    t->messages = k;
    t->seconds = double(now_ns() - t0) / 1e9;
    return true;
  }
  // A "round trip" of memcpy is a 64-byte copy there and one back: the
  // copying that a round trip cannot do without. Timed in batches, a copy
  // being shorter than a clock read.
  bool round_trips(double seconds, size_t least, std::vector<double> *us) override {
    const int kBatch = 1000;
    char a[64] = {1}, b[64];
    uint64_t t0 = now_ns(), limit = uint64_t(seconds * 1e9);
    size_t first = us->size();
    do {
      uint64_t t = now_ns();
      for (int i = 0; i < kBatch; ++i) {
        copy(b, a, 64);
        copy(a, b, 64);
      }
      us->push_back(double(now_ns() - t) / 1e3 / kBatch);
    } while (now_ns() - t0 < limit || us->size() - first < least);
    return true;
  }

 private:
  static void copy(char *dst, const char *src, size_t len) {
    memcpy(dst, src, len);
    asm volatile("" : : "r"(dst), "r"(src) : "memory");  // the copy is used
  }
};

// A stream socket as an Endpoint: messages are written whole and read back
// by their known length.
class StreamEndpoint : public vmbench::Endpoint {
 public:
  explicit StreamEndpoint(int fd) : fd_(fd) {}
  ~StreamEndpoint() override { close(fd_); }
  bool send(const void *msg, size_t len) override {
    auto *p = static_cast<const char *>(msg);
    for (size_t at = 0; at < len;) {
      ssize_t n = ::send(fd_, p + at, len - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }
  const char *receive(size_t len) override {
    if (buf_.size() < len) buf_.resize(len);
    for (size_t at = 0; at < len;) {
      ssize_t n = recv(fd_, buf_.data() + at, len - at, 0);
      if (n <= 0) return nullptr;
      at += size_t(n);
    }
    return buf_.data();
  }
  void release() override {}

 private:
  int fd_;
  std::vector<char> buf_;
};

// A socket channel whose receiver is a child process, forked before any
// thread of this process exists.
class SocketChannel : public Channel {
 public:
  SocketChannel(const char *name, int mine, pid_t child) : name_(name), end_(mine), child_(child) {}
  ~SocketChannel() override {
    vmbench::Control q{};
    vmbench::stamp(reinterpret_cast<char *>(&q), vmbench::kControlLen, vmbench::kQuit, 0);
    if (end_.send(&q, vmbench::kControlLen)) end_.receive(vmbench::kControlLen);
    int st = 0;
    waitpid(child_, &st, 0);
  }
  const char *name() const override { return name_; }
  bool throughput(size_t len, double seconds, vmbench::Throughput *t) override {
    return vmbench::measure_throughput(end_, len, seconds, t);
  }
  bool round_trips(double seconds, size_t least, std::vector<double> *us) override {
    return vmbench::measure_round_trips(end_, seconds, least, us);
  }

 private:
  const char *name_;
  StreamEndpoint end_;
  pid_t child_;
};

// The receiving child: serves on fd and ends without running this
// process's destructors (they own the machines' folders).
pid_t fork_server(int fd, int close_in_child) {
  pid_t pid = fork();
  if (pid == 0) {
    if (close_in_child >= 0) close(close_in_child);
    StreamEndpoint e(fd);
    _exit(vmbench::serve(e) ? 0 : 1);
  }
  return pid;
}

std::unique_ptr<Channel> unix_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  pid_t pid = fork_server(sv[1], sv[0]);
  close(sv[1]);
  return std::make_unique<SocketChannel>("unix socket pair", sv[0], pid);
}

std::unique_ptr<Channel> loopback_tcp() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    return nullptr;
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return nullptr;
  int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  // Small messages go out at once on both sides, as a latency-minded
  // application sets it.
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  pid_t pid = fork_server(s, c);
  close(s);
  return std::make_unique<SocketChannel>("loopback TCP", c, pid);
}

// ---- two simulated VMs ----

// One simulated VM: the driver's VM program at real speed, and its command
// socket.
class SimVm {
 public:
  SimVm() : machine(sim::json{{"time_scale", 1.0}}) {}
  ~SimVm() { quit(); }
  bool launch(const std::vector<std::string> &wrap) {
    program = start(wrap, "vmbridge_vm", {});
    return control_.connect(machine.dir(), 120s);
  }
  sim::json cmd(const std::string &c) { return control_.cmd(c); }
  void quit() {
    if (!control_.connected()) return;
    control_.quit();
    program->wait(60s);
  }
  // One of our programs in this VM, under `wrap` (a profiler) when given.
  std::unique_ptr<sim::host::Program> start(const std::vector<std::string> &wrap, const std::string &name,
                                            std::vector<std::string> args) {
    std::string path = sim::host::native_program(name);
    if (!wrap.empty()) {
      // "%n" in the wrapper's arguments: a name of this process's own.
      static int started = 0;
      std::string tag = name + "." + std::to_string(++started);
      args.insert(args.begin(), path);
      for (size_t i = wrap.size() - 1; i >= 1; --i) {
        std::string w = wrap[i];
        if (size_t at = w.find("%n"); at != std::string::npos) w.replace(at, 2, tag);
        args.insert(args.begin(), w);
      }
      path = wrap[0];
    }
    return std::make_unique<sim::host::Program>(machine.dir(), path, args, sim::host::Program::Options{});
  }
  sim::host::TempMachine machine;
  std::unique_ptr<sim::host::Program> program;

 private:
  sim::host::VmControl control_;
};

bool wait_for(const std::function<bool()> &pred, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// vmlink between a GSD VM (domain 3) and an appvm (domain 7): the GSD VM's
// application serves, the appvm's drives, taking its orders on a Unix socket.
class VmlinkChannel : public Channel {
 public:
  explicit VmlinkChannel(std::vector<std::string> wrap = {}) : wrap_(std::move(wrap)) {}
  ~VmlinkChannel() override {
    if (ctl_ >= 0) {
      std::string ignored;
      ask("quit", &ignored);
      close(ctl_);
    }
    for (auto *p : {client_.get(), server_.get()}) {
      if (p && !p->wait(120s)) fprintf(stderr, "vmlink_bench: an application did not end:\n%s", p->output().c_str());
    }
    if (!ctl_path_.empty()) unlink(ctl_path_.c_str());
    app_.quit();
    gsd_.quit();
  }
  const char *name() const override { return "vmlink"; }

  bool start() {
    sim::xen::ShmPairConfig c;
    c.bar4_len = c.bar5_len = kPoolBytes;
    shm_ = std::make_unique<sim::xen::ShmPair>(gsd_.machine.dir() + "/pair", c);
    shm_->attach_pair(gsd_.machine.dir(), 3, app_.machine.dir(), 7);
    for (SimVm *v : {&gsd_, &app_}) {
      sim::reg::create_key(v->machine.dir(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters");
      if (!v->launch(wrap_)) return fail("a VM did not start");
      if (v->cmd("start")["status"] != "0x00000000") return fail("the device did not start");
    }
    for (SimVm *v : {&gsd_, &app_}) {
      if (!wait_for([&] { return v->cmd("state").value("ready", 0) == 1; }, 180s)) {
        return fail("the event channel did not come up");
      }
    }
    server_ = gsd_.start(wrap_, "vmlink_bench_app", {"serve", std::to_string(kServerPort)});
    if (!wait_for([&] { return server_->output().find("ready") != std::string::npos || !server_->running(); }, 180s) ||
        !server_->running()) {
      return fail("the serving application did not start:\n" + server_->output());
    }
    ctl_path_ = gsd_.machine.dir() + "/bench.ctl";
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", ctl_path_.c_str());
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0) {
      return fail("no control socket");
    }
    client_ = app_.start(wrap_, "vmlink_bench_app",
                         {"drive", std::to_string(kClientPort), std::to_string(kServerPort), ctl_path_});
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, 600000) == 1) ctl_ = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    if (ctl_ < 0) return fail("the driving application did not connect:\n" + client_->output());
    return true;
  }

  // Sends one command line to the driving application: its answer after "ok ".
  bool ask(const std::string &line, std::string *answer) {
    std::string out = line + "\n";
    if (write(ctl_, out.data(), out.size()) != ssize_t(out.size())) return false;
    answer->clear();
    char c;
    while (read(ctl_, &c, 1) == 1 && c != '\n') *answer += c;
    if (answer->compare(0, 3, "ok ") == 0 || *answer == "ok") {
      answer->erase(0, std::min<size_t>(3, answer->size()));
      return true;
    }
    fprintf(stderr, "vmlink_bench: %s: %s\n", line.c_str(), answer->c_str());
    return false;
  }
  bool throughput(size_t len, double seconds, vmbench::Throughput *t) override {
    std::string a;
    if (!ask("tput " + std::to_string(len) + " " + std::to_string(seconds), &a)) return false;
    return sscanf(a.c_str(), "%" SCNu64 " %lf", &t->messages, &t->seconds) == 2;
  }
  bool round_trips(double seconds, size_t least, std::vector<double> *us) override {
    std::string a;
    if (!ask("rtt " + std::to_string(seconds) + " " + std::to_string(least), &a)) return false;
    std::istringstream in(a);
    size_t n = 0;
    in >> n;
    for (double v; n-- && in >> v;) us->push_back(v);
    return true;
  }
  // The pids of the two VMs and the two applications.
  std::vector<std::pair<std::string, int>> processes() const {
    return {{"GSD VM (driver)", gsd_.program->pid()},
            {"appvm (driver)", app_.program->pid()},
            {"GSD application", server_->pid()},
            {"appvm application", client_->pid()}};
  }

 private:
  bool fail(const std::string &why) {
    fprintf(stderr, "vmlink_bench: %s\n", why.c_str());
    return false;
  }
  std::vector<std::string> wrap_;
  SimVm gsd_, app_;
  std::unique_ptr<sim::xen::ShmPair> shm_;
  std::unique_ptr<sim::host::Program> server_, client_;
  std::string ctl_path_;
  int ctl_ = -1;
};

// ---- the comparison ----

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string size_name(size_t len) {
  if (len >= 1048576) return std::to_string(len / 1048576) + " MiB";
  if (len >= 1024) return std::to_string(len / 1024) + " KiB";
  return std::to_string(len) + " B";
}

double median(std::vector<double> v) { return vmbench::quantile(std::move(v), 0.5); }

struct Results {
  // [channel][size]: MB/s and messages/s of each round.
  std::vector<std::vector<std::vector<double>>> mbps, mps;
  std::vector<std::vector<double>> rtt_us;  // [channel]: every round trip
};

void print_results(const std::vector<Channel *> &ch, const Results &r) {
  const int kUnix = 1, kTcp = 2, kVmlink = 3;
  auto mb = [&](int c, int s) { return median(r.mbps[size_t(c)][size_t(s)]); };
  printf("\nthroughput, MB/s (10^6 bytes/s), median of the rounds\n  %-18s", "");
  for (int s = 0; s < kSizeCount; ++s) printf("%14s", size_name(kSizes[s]).c_str());
  printf("\n");
  for (size_t c = 0; c < ch.size(); ++c) {
    printf("  %-18s", ch[c]->name());
    for (int s = 0; s < kSizeCount; ++s) printf("%14.2f", mb(int(c), s));
    printf("\n");
  }
  printf("messages per second\n");
  for (size_t c = 0; c < ch.size(); ++c) {
    printf("  %-18s", ch[c]->name());
    for (int s = 0; s < kSizeCount; ++s) printf("%14.0f", median(r.mps[c][size_t(s)]));
    printf("\n");
  }
  for (int base : {0, kUnix}) {
    printf("ratio to %s\n", ch[size_t(base)]->name());
    for (size_t c = 1; c < ch.size(); ++c) {
      if (int(c) == base) continue;
      printf("  %-18s", ch[c]->name());
      for (int s = 0; s < kSizeCount; ++s) printf("%14.4f", mb(int(c), s) / mb(base, s));
      printf("\n");
    }
  }
  printf("\n64-byte round trip, us       median         p99   median/memcpy   median/socket pair\n");
  std::vector<double> med(ch.size()), p99(ch.size());
  for (size_t c = 0; c < ch.size(); ++c) {
    med[c] = median(r.rtt_us[c]);
    p99[c] = vmbench::quantile(r.rtt_us[c], 0.99);
  }
  for (size_t c = 0; c < ch.size(); ++c) {
    printf("  %-18s %11.3f %11.3f %15.1f %20.3f   (%zu round trips)\n", ch[c]->name(), med[c], p99[c],
           med[c] / med[0], med[c] / med[kUnix], r.rtt_us[c].size());
  }
  if (ch.size() <= size_t(kVmlink)) return;
  int k64 = 2;
  double of_memcpy = mb(kVmlink, k64) / mb(0, k64), of_pair = mb(kVmlink, k64) / mb(kUnix, k64);
  printf("\naims\n");
  printf("  64 KiB at 50 %% of memcpy or more:   %.2f %%  %s\n", 100 * of_memcpy, of_memcpy >= 0.5 ? "met" : "not met");
  printf("  64 KiB at twice the socket pair:    %.3fx   %s\n", of_pair, of_pair >= 2 ? "met" : "not met");
  printf("  64-byte round trip below TCP's:     %.1f us against %.1f us  %s\n", med[kVmlink], med[kTcp],
         med[kVmlink] < med[kTcp] ? "met" : "not met");
}

int compare(double seconds, int rounds) {
  // The socket children are forked before anything else starts.
  MemcpyChannel mem;
  std::unique_ptr<Channel> up = unix_pair(), tcp = loopback_tcp();
  if (!up || !tcp) {
    fprintf(stderr, "vmlink_bench: the socket channels could not be set up\n");
    return 1;
  }
  auto vml = std::make_unique<VmlinkChannel>();
  uint64_t t_setup = now_ns();
  if (!vml->start()) return 1;
  std::vector<Channel *> ch{&mem, up.get(), tcp.get(), vml.get()};
  const int kPhases = kSizeCount + 1;
  double cell = seconds / double(rounds * kPhases * int(ch.size()));
  // Round trips of each channel, all rounds together: the p99 then rests on
  // its 20 slowest, not on a handful. A round-trip cell runs longer than its
  // time when it has not reached its share.
  const size_t kRoundTrips = 2000;
  size_t rtt_least = (kRoundTrips + size_t(rounds) - 1) / size_t(rounds);
  printf("vmlink_bench: %d rounds, %.3f s a cell, channels alternating; VMs up in %.1f s; pools of %u MiB\n",
         rounds, cell, double(now_ns() - t_setup) / 1e9, unsigned(kPoolBytes >> 20));
  printf("  load average at the start: %s (%u processors)\n", load_average().c_str(),
         std::thread::hardware_concurrency());
  fflush(stdout);
  Results r;
  r.mbps.assign(ch.size(), std::vector<std::vector<double>>(kSizeCount));
  r.mps = r.mbps;
  r.rtt_us.assign(ch.size(), {});
  for (int round = 0; round < rounds; ++round) {
    for (int phase = 0; phase < kPhases; ++phase) {
      for (size_t i = 0; i < ch.size(); ++i) {
        size_t c = (i + size_t(round)) % ch.size();
        bool ok;
        if (phase < kSizeCount) {
          vmbench::Throughput t;
          ok = ch[c]->throughput(kSizes[phase], cell, &t);
          if (ok) {
            r.mps[c][size_t(phase)].push_back(double(t.messages) / t.seconds);
            r.mbps[c][size_t(phase)].push_back(double(t.messages) * double(kSizes[phase]) / t.seconds / 1e6);
          }
        } else {
          ok = ch[c]->round_trips(cell, rtt_least, &r.rtt_us[c]);
        }
        if (!ok) {
          fprintf(stderr, "vmlink_bench: %s failed in round %d\n", ch[c]->name(), round + 1);
          return 1;
        }
      }
    }
  }
  print_results(ch, r);
  printf("  load average at the end: %s\n", load_average().c_str());
  return 0;
}

// ---- the profile ----

// CPU seconds of a process, its ended threads included (in clock ticks).
double cpu_seconds(int pid) {
  std::vector<std::string> f = sim::proc_stat_fields(pid);
  if (f.size() <= 12) return 0;
  // utime and stime, fields 14 and 15.
  unsigned long long ut = strtoull(f[11].c_str(), nullptr, 10), st = strtoull(f[12].c_str(), nullptr, 10);
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

int profile(int count) {
  VmlinkChannel vml;
  if (!vml.start()) return 1;
  std::string a;
  printf("vmlink_bench --profile: %d round trips of 64 bytes (load average %s)\n", count, load_average().c_str());
  if (!vml.ask("stages " + std::to_string(count), &a)) return 1;
  printf("  medians, us:\n");
  std::istringstream in(a);
  for (std::string kv; in >> kv;) {
    size_t eq = kv.find('=');
    printf("    %-16s %10s\n", kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  if (!vml.ask("nullreq " + std::to_string(count), &a)) return 1;
  printf("  one control request (vmlinkGetMaxSize), median and p99, us: %s\n", a.c_str());
  // CPU of each process per message, over a stretch of each workload.
  struct Work {
    const char *what;
    std::string cmd;
  };
  for (const Work &w : {Work{"64-byte round trip", "rtt 3"}, Work{"64-byte message", "tput 64 3"},
                        Work{"64 KiB message", "tput 65536 3"}, Work{"1 MiB message", "tput 1048576 3"}}) {
    auto procs = vml.processes();
    std::vector<double> before;
    for (auto &p : procs) before.push_back(cpu_seconds(p.second));
    uint64_t t0 = now_ns();
    if (!vml.ask(w.cmd, &a)) return 1;
    double wall = double(now_ns() - t0) / 1e9;
    double n = 0;
    if (w.cmd.rfind("rtt", 0) == 0) n = atof(a.c_str()) + 20;  // the warm-up ones count too
    else n = atof(a.c_str()) + 1;
    printf("  CPU per %s (%.0f in %.2f s), us:", w.what, n, wall);
    double total = 0;
    for (size_t i = 0; i < procs.size(); ++i) {
      double us = (cpu_seconds(procs[i].second) - before[i]) / n * 1e6;
      total += us;
      printf("  %s %.1f,", procs[i].first.c_str(), us);
    }
    printf("  in all %.1f\n", total);
    if (!vml.ask("slowallocs", &a)) return 1;
    if (atoi(a.c_str()) > 0) printf("    vmlinkMalloc calls that waited for room in the pool (over 5 ms): %s\n", a.c_str());
  }
  return 0;
}

// The vmlink processes under a tool (callgrind, strace) that writes into dir.
int wrapped(const std::vector<std::string> &wrap, const std::string &dir, const std::vector<std::string> &cmds) {
  VmlinkChannel vml(wrap);
  if (!vml.start()) return 1;
  // Which output file is which process's, for callgrind_per_message.py.
  std::ofstream roles(dir + "/processes.txt");
  for (auto &pid : vml.processes()) {
    printf("%s: pid %d\n", pid.first.c_str(), pid.second);
    roles << pid.second << " " << pid.first << "\n";
  }
  roles.close();
  for (auto &c : cmds) {
    std::string a;
    if (!vml.ask(c, &a)) return 1;
    printf("%s -> %.200s\n", c.c_str(), a.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--profile") return profile(args.size() > 1 ? atoi(args[1].c_str()) : 3000);
  if (args.size() >= 2) {
    const std::string &dir = args[1];
    std::map<std::string, std::vector<std::string>> tools{
        {"--callgrind",
         {"/usr/bin/valgrind", "--tool=callgrind", "--quiet", "--callgrind-out-file=" + dir + "/callgrind.out.%p"}},
        {"--strace", {"/usr/bin/strace", "-f", "-c", "-o", dir + "/strace.%n"}},
        {"--perf",
         {"/usr/bin/perf", "stat", "-e", "context-switches,cpu-migrations,task-clock", "-o", dir + "/perf.%n", "--"}},
    };
    auto tool = tools.find(args[0]);
    if (tool != tools.end()) return wrapped(tool->second, dir, std::vector<std::string>(args.begin() + 2, args.end()));
  }
  const char *env = getenv("VMLINK_BENCH_SECONDS");
  double seconds = env && *env ? atof(env) : 20.0;
  int rounds = 3;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) rounds = atoi(args[++i].c_str());
    else seconds = atof(args[i].c_str());
  }
  if (seconds <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: vmlink_bench [SECONDS] [--rounds N] | --profile [COUNT] | --callgrind|--strace|--perf DIR CMD...\n");
    return 2;
  }
  return compare(seconds, rounds);
}
