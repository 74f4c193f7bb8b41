// An application of a simulated VM that uses vmlink: it carries out its
// command line one step at a time and prints one line per step, for the
// scenarios to read.
//
//   open ID | bind PORT | create | accept MS | connect PORT | send LEN [SEED]
//   recv MS [COUNT] | sendto OWN PEER LEN [SEED] | recvfrom MS [hold] | held
//   (checks and gives back the datagram recvfrom held) | util | uuid | maxsize
//   await NAME (until <machine>/NAME exists) | mark NAME (creates it)
//   threads N COUNT LEN (N threads each send COUNT messages of LEN bytes)
//   flood N COUNT MAX (N threads each send COUNT messages of up to MAX bytes
//   that name their thread and number) | drain N COUNT MS (receives and checks
//   them, every byte, each thread's in order) | dgflood OWN PEER COUNT MAX and
//   dgdrain COUNT MS (the same with datagrams, named by the sending port)
//   close
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sharedmem/library/vmlink.h"

namespace {

HANDLE g_h = INVALID_HANDLE_VALUE;
// A datagram received and not yet given back ("recvfrom MS hold").
void *g_held = nullptr;
int g_held_len = 0;

// A message of LEN bytes that the receiver can check: byte i is (seed + i * 7) mod 251.
void fill(char *p, int len, int seed) {
  for (int i = 0; i < len; ++i) p[i] = char((seed + int64_t(i) * 7) % 251);
}

// The seed of a message filled by fill(), or -1 when it is not one.
int seed_of(const char *p, int len) {
  if (len <= 0) return -1;
  int seed = (unsigned char)p[0];
  for (int i = 0; i < len; ++i) {
    if ((unsigned char)p[i] != (seed + int64_t(i) * 7) % 251) return -1;
  }
  return seed;
}

// A message that names its sender and its number: a 12-byte head (sender,
// number, length), then bytes that depend on all three and on their place.
const int kTagHead = 12;

uint8_t tag_byte(int sender, int number, int64_t i) {
  return uint8_t((int64_t(sender) * 31 + int64_t(number) * 17 + i * 7 + (i >> 9)) % 251);
}

int tagged_length(int sender, int number, int max) {
  return kTagHead + int((uint64_t(sender + 1) * 2654435761u + uint64_t(number) * 40503u) % uint64_t(max - kTagHead));
}

void fill_tagged(char *p, int len, int sender, int number) {
  memcpy(p, &sender, 4);
  memcpy(p + 4, &number, 4);
  memcpy(p + 8, &len, 4);
  for (int64_t i = kTagHead; i < len; ++i) p[i] = char(tag_byte(sender, number, i));
}

// Whether a message of `len` bytes is one fill_tagged made, whole; its sender and number.
bool check_tagged(const char *p, int len, int *sender, int *number) {
  if (len < kTagHead) return false;
  int told = 0;
  memcpy(sender, p, 4);
  memcpy(number, p + 4, 4);
  memcpy(&told, p + 8, 4);
  if (told != len) return false;
  for (int64_t i = kTagHead; i < len; ++i) {
    if (uint8_t(p[i]) != tag_byte(*sender, *number, i)) return false;
  }
  return true;
}

// Counts what a drain received: every message whole, and each sender's
// numbers one after another from 0.
struct Tally {
  std::vector<int> next;
  int got = 0, bad = 0;
  explicit Tally(int senders) : next(size_t(senders), 0) {}
  void take(const char *p, int len, int expected_sender = -1) {
    int sender = -1, number = -1;
    ++got;
    if (!check_tagged(p, len, &sender, &number)) {
      ++bad;
      return;
    }
    if (expected_sender >= 0) sender = sender == expected_sender ? 0 : -1;
    if (sender < 0 || sender >= int(next.size()) || number != next[size_t(sender)]) {
      ++bad;
      return;
    }
    ++next[size_t(sender)];
  }
};

std::string machine_file(const std::string &name) { return std::string(getenv("SIM_MACHINE")) + "/" + name; }

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  va_list a;
  va_start(a, fmt);
  vprintf(fmt, a);
  va_end(a);
  printf("\n");
  fflush(stdout);
}

int send_one(int len, int seed) {
  auto *p = static_cast<char *>(vmlinkMalloc(g_h, len));
  if (!p) return 0;
  fill(p, len, seed);
  int r = vmlinkSend(g_h, p, len);
  if (!r) vmlinkFreeMem(g_h, p);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto arg = [&]() { return i + 1 < argc ? atoi(argv[++i]) : 0; };
    if (cmd == "open") {
      g_h = vmlinkDevOpen(unsigned(arg()));
      say("open %d", g_h == INVALID_HANDLE_VALUE ? -1 : 1);
    } else if (cmd == "bind") {
      say("bind %d", vmlinkBindPort(g_h, arg()));
    } else if (cmd == "create") {
      say("create %d", vmlinkCreatePort(g_h));
    } else if (cmd == "accept") {
      say("accept %d", vmlinkAcceptTimeout(g_h, unsigned(arg())));
    } else if (cmd == "connect") {
      say("connect %d", vmlinkConnect(g_h, arg()));
    } else if (cmd == "send") {
      int len = arg();
      int seed = (i + 1 < argc && isdigit((unsigned char)argv[i + 1][0])) ? arg() : 1;
      say("send %d", send_one(len, seed));
    } else if (cmd == "recv") {
      int ms = arg();
      int count = (i + 1 < argc && isdigit((unsigned char)argv[i + 1][0])) ? arg() : 1;
      for (int k = 0; k < count; ++k) {
        void *p = nullptr;
        int n = vmlinkRecv(g_h, &p, ms);
        if (n <= 0) {
          say("recv %d", n);
          continue;
        }
        int seed = seed_of(static_cast<char *>(p), n);
        say("recv %d seed %d free %d", n, seed, vmlinkFreeMem(g_h, p));
      }
    } else if (cmd == "sendto") {
      int own = arg(), peer = arg(), len = arg();
      int seed = (i + 1 < argc && isdigit((unsigned char)argv[i + 1][0])) ? arg() : 3;
      auto *p = static_cast<char *>(vmlinkMalloc(g_h, len));
      int r = 0;
      if (p) {
        fill(p, len, seed);
        r = vmlinkSendTo(g_h, own, peer, p, len);
      }
      say("sendto %d", r);
    } else if (cmd == "recvfrom") {
      int ms = arg(), port = -1;
      bool hold = i + 1 < argc && std::string(argv[i + 1]) == "hold";
      if (hold) ++i;
      void *p = nullptr;
      int n = vmlinkRecvFrom(g_h, &port, &p, ms);
      if (n > 0 && hold) {
        g_held = p;
        g_held_len = n;
        say("recvfrom %d port %d seed %d held", n, port, seed_of(static_cast<char *>(p), n));
      } else if (n > 0) {
        int seed = seed_of(static_cast<char *>(p), n);
        say("recvfrom %d port %d seed %d free %d", n, port, seed, vmlinkFreeMem(g_h, p));
      } else {
        say("recvfrom %d", n);
      }
    } else if (cmd == "held") {
      int seed = g_held ? seed_of(static_cast<char *>(g_held), g_held_len) : -1;
      say("held seed %d free %d", seed, g_held ? vmlinkFreeMem(g_h, g_held) : 0);
      g_held = nullptr;
    } else if (cmd == "util") {
      mem_util_info_t u{};
      int r = zyrGetMemUtilInfo(g_h, &u);
      say("util %d size %" PRIu64 " used %" PRIu64, r, uint64_t(u.pool_size), uint64_t(u.pool_used));
    } else if (cmd == "uuid") {
      char buf[128] = {0};
      int r = zyrGetLoaclDomUuid(g_h, buf, sizeof(buf));
      say("uuid %d %s", r, buf);
    } else if (cmd == "maxsize") {
      say("maxsize %d %d", vmlinkGetMaxSize(g_h, 0), vmlinkGetMaxSize(g_h, 1));
    } else if (cmd == "await") {
      std::string f = machine_file(argv[++i]);
      while (access(f.c_str(), F_OK) != 0) usleep(2000);
    } else if (cmd == "mark") {
      int fd = open(machine_file(argv[++i]).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
    } else if (cmd == "threads") {
      int n = arg(), count = arg(), len = arg();
      std::vector<std::thread> ts;
      std::vector<int> ok(size_t(n), 0);
      for (int t = 0; t < n; ++t) {
        ts.emplace_back([&, t] {
          for (int k = 0; k < count; ++k) ok[size_t(t)] += send_one(len, 10 + t);
        });
      }
      for (auto &t : ts) t.join();
      int sum = 0;
      for (int v : ok) sum += v;
      say("threads %d", sum);
    } else if (cmd == "flood") {
      int n = arg(), count = arg(), max = arg();
      std::vector<std::thread> ts;
      std::vector<int> ok(size_t(n), 0);
      for (int t = 0; t < n; ++t) {
        ts.emplace_back([&, t] {
          for (int k = 0; k < count; ++k) {
            int len = tagged_length(t, k, max);
            // Waits while the pool is exhausted, as long as it takes.
            auto *p = static_cast<char *>(vmlinkMalloc(g_h, len));
            if (!p) continue;
            fill_tagged(p, len, t, k);
            if (vmlinkSend(g_h, p, len)) ++ok[size_t(t)];
            else vmlinkFreeMem(g_h, p);
          }
        });
      }
      for (auto &t : ts) t.join();
      int sum = 0;
      for (int v : ok) sum += v;
      say("flood %d", sum);
    } else if (cmd == "drain") {
      int n = arg(), count = arg(), ms = arg();
      Tally tally(n);
      while (tally.got < n * count) {
        void *p = nullptr;
        int len = vmlinkRecv(g_h, &p, ms);
        if (len <= 0) break;
        tally.take(static_cast<char *>(p), len);
        if (!vmlinkFreeMem(g_h, p)) ++tally.bad;
      }
      say("drain %d bad %d", tally.got, tally.bad);
    } else if (cmd == "dgflood") {
      int own = arg(), peer = arg(), count = arg(), max = arg(), ok = 0;
      for (int k = 0; k < count; ++k) {
        int len = tagged_length(own, k, max);
        auto *p = static_cast<char *>(vmlinkMalloc(g_h, len));
        if (!p) continue;
        fill_tagged(p, len, own, k);
        if (vmlinkSendTo(g_h, own, peer, p, len)) ++ok;
        else vmlinkFreeMem(g_h, p);
      }
      say("dgflood %d", ok);
    } else if (cmd == "dgdrain") {
      int count = arg(), ms = arg();
      Tally tally(1);
      while (tally.got < count) {
        void *p = nullptr;
        int port = -1;
        int len = vmlinkRecvFrom(g_h, &port, &p, ms);
        if (len <= 0) break;
        tally.take(static_cast<char *>(p), len, port);
        if (!vmlinkFreeMem(g_h, p)) ++tally.bad;
      }
      say("dgdrain %d bad %d", tally.got, tally.bad);
    } else if (cmd == "close") {
      vmlinkDevClose(g_h);
      g_h = INVALID_HANDLE_VALUE;
      say("close");
    } else {
      say("unknown %s", cmd.c_str());
      return 2;
    }
  }
  return 0;
}
