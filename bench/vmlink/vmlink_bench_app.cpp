// The benchmark's application in a simulated VM; it uses vmlink's exports
// only. In the GSD VM it serves (`serve PORT`): it accepts the appvm's
// connection and answers what arrives (bench/vmlink/workload.h). In the appvm
// it drives (`drive PORT PEER CONTROL`): it connects to the GSD VM's port,
// then carries out the measurements that vmlink_bench asks for, one line at
// a time, on the Unix socket CONTROL:
//
//   tput LEN SECONDS [MOST]  messages of LEN bytes -> ok MESSAGES SECONDS
//   rtt SECONDS [LEAST]      64-byte round trips, at least LEAST -> ok N US...
//   stages COUNT       round trips taken apart  -> ok NAME=US ... (medians)
//   nullreq COUNT      vmlinkGetMaxSize calls   -> ok MEDIAN_US P99_US
//   slowallocs         vmlinkMalloc calls over 5 ms since the last ask -> ok N
//   quit               both sides end           -> ok
#include <windows.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/vmlink/workload.h"
#include "sharedmem/library/vmlink.h"

namespace {

using vmbench::Control;
using vmbench::kControlLen;
using vmbench::now_ns;

// A connected vmlink handle as an Endpoint. Sending copies the caller's
// message into a new block of the own pool; a received message is read where
// it lies in the peer's pool. A stamped pong (the stage profile) carries
// this side's time stamps back to the sender.
class VmlinkEndpoint : public vmbench::Endpoint {
 public:
  explicit VmlinkEndpoint(HANDLE h) : h_(h) {}
  bool send(const void *msg, size_t len) override {
    uint64_t t0 = now_ns();
    void *b = vmlinkMalloc(h_, int(len));
    if (!b) return false;
    uint64_t t1 = now_ns();
    // Longer than any request takes: the pool was full and the library paused.
    if (t1 - t0 > 5000000) ++slow_allocations;
    memcpy(b, msg, len);
    auto *c = static_cast<Control *>(b);
    bool stamped = len == kControlLen && c->kind == vmbench::kPong && c->len == 1;
    if (stamped) {
      c->stamp[1] = received_at_;
      c->stamp[2] = t1;
      c->stamp[3] = t1 - t0;
      c->stamp[4] = (last_send_ns_ << 32) | (last_release_ns_ & 0xFFFFFFFFu);
    }
    if (!vmlinkSend(h_, b, int(len))) {
      vmlinkFreeMem(h_, b);
      return false;
    }
    if (stamped) last_send_ns_ = now_ns() - t1;
    return true;
  }
  const char *receive(size_t len) override {
    void *p = nullptr;
    int n = vmlinkRecv(h_, &p, 0);
    received_at_ = now_ns();
    if (n <= 0) return nullptr;
    if (size_t(n) != len) {
      vmlinkFreeMem(h_, p);
      return nullptr;
    }
    held_ = p;
    return static_cast<const char *>(p);
  }
  uint64_t slow_allocations = 0;
  void release() override {
    if (!held_) return;
    uint64_t t = now_ns();
    vmlinkFreeMem(h_, held_);
    held_ = nullptr;
    last_release_ns_ = now_ns() - t;
  }

 private:
  HANDLE h_;
  void *held_ = nullptr;
  uint64_t received_at_ = 0, last_send_ns_ = 0, last_release_ns_ = 0;
};

HANDLE open_bound(int port) {
  HANDLE h = vmlinkDevOpen(1);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "vmlinkDevOpen failed\n");
    return h;
  }
  if (vmlinkBindPort(h, port) != 1) {
    fprintf(stderr, "vmlinkBindPort %d failed\n", port);
    vmlinkDevClose(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

int connect_control(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool read_line(int fd, std::string *line) {
  line->clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

bool write_all(int fd, const std::string &s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string us_text(double us) {
  char b[32];
  snprintf(b, sizeof(b), "%.2f", us);
  return b;
}

// Round trips with every step timed: where a 64-byte message's time goes.
std::string stage_profile(HANDLE h, VmlinkEndpoint &e, int count) {
  const char *names[] = {"send_malloc", "send_tx",   "ping_one_way", "peer_turnaround", "peer_malloc",
                         "pong_one_way", "recv_free", "peer_tx",      "peer_free",       "round_trip"};
  const int kSteps = sizeof(names) / sizeof(names[0]);
  std::vector<std::vector<double>> us(kSteps);
  for (int seq = 1; seq <= count; ++seq) {
    Control ping{};
    vmbench::stamp(reinterpret_cast<char *>(&ping), kControlLen, vmbench::kPing, uint64_t(seq), 1);
    uint64_t t0 = now_ns();
    auto *b = static_cast<Control *>(vmlinkMalloc(h, int(kControlLen)));
    if (!b) return "fail malloc";
    uint64_t t1 = now_ns();
    memcpy(b, &ping, kControlLen);
    b->stamp[0] = t1;
    if (!vmlinkSend(h, b, int(kControlLen))) return "fail send";
    uint64_t t2 = now_ns();
    const char *m = e.receive(kControlLen);
    uint64_t t3 = now_ns();
    if (!m || !vmbench::intact(m, kControlLen, vmbench::kPong, uint64_t(seq))) return "fail pong";
    Control pong = vmbench::read_control(m);
    e.release();
    uint64_t t4 = now_ns();
    if (seq <= 20) continue;  // warm-up
    double v[kSteps] = {double(t1 - t0),
                        double(t2 - t1),
                        double(pong.stamp[1] - t1),
                        double(pong.stamp[2] - pong.stamp[1]),
                        double(pong.stamp[3]),
                        double(t3 - pong.stamp[2]),
                        double(t4 - t3),
                        double(pong.stamp[4] >> 32),
                        double(pong.stamp[4] & 0xFFFFFFFFu),
                        double(t3 - t0)};
    for (int i = 0; i < kSteps; ++i) us[size_t(i)].push_back(v[i] / 1e3);
  }
  std::string r = "ok";
  for (int i = 0; i < kSteps; ++i) r += std::string(" ") + names[i] + "=" + us_text(vmbench::quantile(us[size_t(i)], 0.5));
  return r;
}

std::string null_requests(HANDLE h, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    uint64_t t = now_ns();
    if (vmlinkGetMaxSize(h, 0) <= 0) return "fail GetMaxSize";
    us.push_back(double(now_ns() - t) / 1e3);
  }
  return "ok " + us_text(vmbench::quantile(us, 0.5)) + " " + us_text(vmbench::quantile(us, 0.99));
}

std::string carry_out(HANDLE h, VmlinkEndpoint &e, const std::string &line, bool *quit) {
  char cmd[16] = {0};
  double a = 0, b = 0, most = 0;
  int n = sscanf(line.c_str(), "%15s %lf %lf %lf", cmd, &a, &b, &most);
  std::string c = n >= 1 ? cmd : "";
  if (c == "tput" && (n == 3 || n == 4)) {
    vmbench::Throughput t;
    if (!vmbench::measure_throughput(e, size_t(a), b, &t, n == 4 ? uint64_t(most) : UINT64_MAX)) return "fail tput";
    char r[64];
    snprintf(r, sizeof(r), "ok %" PRIu64 " %.6f", t.messages, t.seconds);
    return r;
  }
  if (c == "rtt" && (n == 2 || n == 3)) {
    std::vector<double> us;
    if (!vmbench::measure_round_trips(e, a, n == 3 ? size_t(b) : 0, &us)) return "fail rtt";
    std::string r = "ok " + std::to_string(us.size());
    for (double v : us) r += " " + us_text(v);
    return r;
  }
  if (c == "stages" && n == 2) return stage_profile(h, e, int(a));
  if (c == "nullreq" && n == 2) return null_requests(h, int(a));
  if (c == "slowallocs") {
    std::string r = "ok " + std::to_string(e.slow_allocations);
    e.slow_allocations = 0;
    return r;
  }
  if (c == "quit") {
    *quit = true;
    Control q{};
    vmbench::stamp(reinterpret_cast<char *>(&q), kControlLen, vmbench::kQuit, 0);
    if (!e.send(&q, kControlLen)) return "fail quit";
    const char *m = e.receive(kControlLen);
    bool bye = m && vmbench::intact(m, kControlLen, vmbench::kQuit, 0);
    e.release();
    return bye ? "ok" : "fail bye";
  }
  return "fail unknown " + line;
}

}  // namespace

int main(int argc, char **argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve" && argc == 3) {
    HANDLE h = open_bound(atoi(argv[2]));
    if (h == INVALID_HANDLE_VALUE) return 1;
    printf("ready\n");
    fflush(stdout);
    if (vmlinkAccept(h) != 1) {
      fprintf(stderr, "vmlinkAccept failed\n");
      return 1;
    }
    VmlinkEndpoint e(h);
    bool ok = vmbench::serve(e);
    // The sender gives back the last answer, then goes: this handle stays
    // until then (a receive ends when the peer has gone), so that the block
    // comes back to an open port.
    void *p = nullptr;
    if (ok && vmlinkRecv(h, &p, 60000) > 0) vmlinkFreeMem(h, p);
    vmlinkDevClose(h);
    printf("served %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
  }
  if (role == "drive" && argc == 5) {
    HANDLE h = open_bound(atoi(argv[2]));
    if (h == INVALID_HANDLE_VALUE) return 1;
    if (vmlinkConnect(h, atoi(argv[3])) != 0) {
      fprintf(stderr, "vmlinkConnect failed\n");
      return 1;
    }
    int ctl = connect_control(argv[4]);
    if (ctl < 0) {
      fprintf(stderr, "no control socket %s\n", argv[4]);
      return 1;
    }
    VmlinkEndpoint e(h);
    bool quit = false;
    std::string line;
    while (!quit && read_line(ctl, &line)) {
      if (!write_all(ctl, carry_out(h, e, line, &quit) + "\n")) break;
    }
    close(ctl);
    vmlinkDevClose(h);
    return 0;
  }
  fprintf(stderr, "usage: vmlink_bench_app serve PORT | drive PORT PEER CONTROL\n");
  return 2;
}
