// Event channels and the suspend/resume registrations of the Xen PCI bus
// driver, for a simulated VM.
#include "sim/kernel/evtchn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <xenpci.h>

#include "sim/kernel/kernel.h"

namespace sim::xen {
namespace {

struct Binding {
  PXEN_EVTCHN_SERVICE_ROUTINE routine = nullptr;
  PVOID context = nullptr;
};

// Events on their way to other domains. A notify never waits for its peer,
// as Xen only sets a pending bit, and the peer may be paused: the notifying
// thread sends the event itself without waiting, and queues it for the
// sender thread when the peer's socket is full or events wait before it. An
// event already queued for the same port absorbs the next one.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint16_t, ULONG>> queue;
  std::set<std::pair<uint16_t, ULONG>> queued;
  bool stop = false;
  std::thread sender;
  int fd = -1;  // the notifying threads' socket, under mu
};

struct EvtchnState {
  std::mutex mu;
  std::condition_variable upcall_done;
  std::string dir;
  uint16_t domid = 0;
  int fd = -1;
  std::thread receiver;
  std::map<ULONG, Binding> bound;
  ULONG in_upcall = 0;  // the port whose routine runs now, 0 for none
  Outbox out;
};
EvtchnState &ev() {
  static auto *s = new EvtchnState;
  return *s;
}

struct Registration {
  drv_suspendresume_t *reg;
  int in_flight = 0;
};
struct Registrations {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Registration> list;
};
Registrations &regs() {
  static auto *r = new Registrations;
  return *r;
}

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  return a;
}

// Runs fn on the channel table under its lock; saves it when fn returns true.
template <class F>
auto with_table(F fn) {
  std::string dir = ev().dir;
  FileLock lock(evtchn_table_lock(dir));
  json t = read_json(dir + "/evtchn.json", json::object());
  bool save = false;
  auto r = fn(t, save);
  if (save) write_json(dir + "/evtchn.json", t);
  return r;
}

std::string key(uint32_t n) { return std::to_string(n); }

// The channel table as this process last read it, with the change stamp it
// was read at: a notify, made for every request a VM puts on its ring, looks
// its channel up here while nobody has changed the table.
struct TableCopy {
  std::mutex mu;
  std::string path;
  ChangeStamp stamp;
  json table;
};
TableCopy &table_copy() {
  static auto *c = new TableCopy;
  return *c;
}

// Runs fn on the table without changing it; read again only when it changed.
template <class F>
auto with_current_table(F fn) {
  std::string path = ev().dir + "/evtchn.json";
  TableCopy &c = table_copy();
  std::lock_guard<std::mutex> g(c.mu);
  ChangeStamp now = change_stamp(path);
  if (!now.valid() || now != c.stamp || path != c.path) {
    FileLock lock(evtchn_table_lock(ev().dir));
    c.table = read_json(path, json::object());
    c.stamp = now;
    c.path = path;
  }
  return fn(static_cast<const json &>(c.table));
}

ULONG lowest_free_port(const json &dom) {
  ULONG p = 1;
  while (dom.contains(key(p))) ++p;
  return p;
}

void record(const char *op, ULONG port, long result) {
  append_record("evtchn", {{"op", op}, {"port", port}, {"result", result}, {"vms", virtual_ms()}});
}

void receive_loop() {
  char buf[64];
  for (;;) {
    ssize_t n = recv(ev().fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    buf[n] = 0;
    if (buf[0] == 'q') return;
    ULONG port = ULONG(strtoul(buf, nullptr, 10));
    Binding b;
    {
      std::lock_guard<std::mutex> g(ev().mu);
      auto it = ev().bound.find(port);
      if (it == ev().bound.end()) continue;
      b = it->second;
      ev().in_upcall = port;
    }
    kernel::run_at_dispatch([&] { b.routine(b.context); });
    std::lock_guard<std::mutex> g(ev().mu);
    ev().in_upcall = 0;
    ev().upcall_done.notify_all();
  }
}

bool send_now(int fd, uint16_t domid, ULONG port, bool *full) {
  sockaddr_un a = unix_address(evtchn_socket(ev().dir, domid));
  std::string msg = std::to_string(port);
  bool sent = sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), sizeof(a)) >= 0;
  *full = !sent && errno == EAGAIN;
  return sent;
}

void send_event(uint16_t domid, ULONG port) {
  Outbox &o = ev().out;
  std::lock_guard<std::mutex> g(o.mu);
  if (o.stop || o.queued.count({domid, port})) return;
  bool full = false;
  if (o.queue.empty() && o.fd >= 0) {
    send_now(o.fd, domid, port, &full);
    if (!full) return;  // sent, or the peer has no socket: a lost event, as from the queue
  }
  o.queued.insert({domid, port});
  o.queue.push_back({domid, port});
  o.cv.notify_all();
}

// Carries queued events to their domains' sockets. A receiver that does not
// read (a paused VM) holds its events back, and only them, until it reads
// again or this VM stops.
void send_loop() {
  Outbox &o = ev().out;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::unique_lock<std::mutex> g(o.mu);
  for (;;) {
    o.cv.wait(g, [&] { return o.stop || !o.queue.empty(); });
    if (o.stop) break;
    std::deque<std::pair<uint16_t, ULONG>> held;
    while (!o.queue.empty() && !o.stop) {
      auto e = o.queue.front();
      o.queue.pop_front();
      // Taken off first: a notify from now on is a new event.
      o.queued.erase(e);
      g.unlock();
      bool full = false;
      if (fd >= 0) send_now(fd, e.first, e.second, &full);
      g.lock();
      if (full && o.queued.insert(e).second) held.push_back(e);
    }
    if (held.empty()) continue;
    o.queue.insert(o.queue.end(), held.begin(), held.end());
    o.cv.wait_for(g, std::chrono::milliseconds(5), [&] { return o.stop; });
  }
  if (fd >= 0) close(fd);
}

}  // namespace

void start_event_channels(const std::string &dir, uint16_t domid) {
  EvtchnState &s = ev();
  if (s.fd >= 0) return;
  s.dir = dir;
  s.domid = domid;
  std::string path = evtchn_socket(dir, domid);
  unlink(path.c_str());
  s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unix_address(path);
  if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(s.fd);
    s.fd = -1;
    return;
  }
  // The domain starts with no channels of its own.
  with_table([&](json &t, bool &save) {
    t[key(domid)] = json::object();
    save = true;
    return 0;
  });
  s.receiver = std::thread(receive_loop);
  {
    std::lock_guard<std::mutex> g(s.out.mu);
    s.out.stop = false;
    s.out.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  s.out.sender = std::thread(send_loop);
}

void stop_event_channels() {
  EvtchnState &s = ev();
  if (s.fd < 0) return;
  // A datagram socket is not woken by shutdown: send the receiver a stop.
  {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(evtchn_socket(s.dir, s.domid));
    sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    close(fd);
  }
  s.receiver.join();
  {
    std::lock_guard<std::mutex> g(s.out.mu);
    s.out.stop = true;
    s.out.queue.clear();
    s.out.queued.clear();
    if (s.out.fd >= 0) close(s.out.fd);
    s.out.fd = -1;
    s.out.cv.notify_all();
  }
  s.out.sender.join();
  close(s.fd);
  s.fd = -1;
  unlink(evtchn_socket(s.dir, s.domid).c_str());
}

namespace {

// Calls every registration's suspend or resume; registrations cannot be
// withdrawn meanwhile. Returns how many reported failure.
int call_registered(bool suspend) {
  int failures = 0;
  std::vector<drv_suspendresume_t *> list;
  {
    std::lock_guard<std::mutex> g(regs().mu);
    for (auto &r : regs().list) {
      ++r.in_flight;
      list.push_back(r.reg);
    }
  }
  for (auto *r : list) {
    int rc = suspend ? r->suspend(r) : r->resume(r);
    append_record("save_restore", {{"op", suspend ? "suspend" : "resume"}, {"key", std::string(r->key)}, {"result", rc}});
    if (rc != 0) ++failures;
  }
  std::lock_guard<std::mutex> g(regs().mu);
  for (auto &r : regs().list) --r.in_flight;
  regs().cv.notify_all();
  return failures;
}

}  // namespace

int suspend_registered_drivers() { return call_registered(true); }

int resume_registered_drivers() { return call_registered(false); }

}  // namespace sim::xen

using namespace sim::xen;

extern "C" {

LONG EvtChn_AllocUnbound_Export(USHORT remote_domid) {
  if (sim::fault("evtchn.alloc_unbound") || ev().fd < 0) {
    record("alloc_unbound", 0, 0);
    return 0;
  }
  LONG port = with_table([&](sim::json &t, bool &save) {
    sim::json &mine = t[key(ev().domid)];
    ULONG p = lowest_free_port(mine);
    mine[key(p)] = {{"state", "unbound"}, {"remote_dom", remote_domid}};
    save = true;
    return LONG(p);
  });
  record("alloc_unbound", ULONG(port), port);
  return port;
}

LONG EvtChn_Bind_Interdomain_Export(USHORT remote_domid, USHORT remote_port) {
  if (sim::fault("evtchn.bind_interdomain") || ev().fd < 0) {
    record("bind_interdomain", remote_port, 0);
    return 0;
  }
  uint16_t me = ev().domid;
  LONG port = with_table([&](sim::json &t, bool &save) -> LONG {
    if (!t.contains(key(remote_domid)) || !t[key(remote_domid)].contains(key(remote_port))) return -1;
    sim::json &remote = t[key(remote_domid)][key(remote_port)];
    // Only a port left unbound for this domain can be bound.
    if (remote.value("state", "") != "unbound" || remote.value("remote_dom", -1) != me) return -1;
    sim::json &mine = t[key(me)];
    ULONG p = lowest_free_port(mine);
    mine[key(p)] = {{"state", "interdomain"}, {"remote_dom", remote_domid}, {"remote_port", remote_port}};
    remote = {{"state", "interdomain"}, {"remote_dom", me}, {"remote_port", p}};
    save = true;
    return LONG(p);
  });
  record("bind_interdomain", remote_port, port);
  return port;
}

NTSTATUS EvtChn_ClearBit_Export(ULONG) { return STATUS_SUCCESS; }

NTSTATUS EvtChn_Bind_Export(ULONG port, PXEN_EVTCHN_SERVICE_ROUTINE routine, PVOID context, ULONG) {
  {
    std::lock_guard<std::mutex> g(ev().mu);
    ev().bound[port] = Binding{routine, context};
  }
  record("bind", port, 0);
  return STATUS_SUCCESS;
}

NTSTATUS EvtChn_Notify_Export(ULONG port) {
  if (ev().fd < 0) return STATUS_INVALID_PARAMETER;
  uint16_t me = ev().domid;
  auto target = with_current_table([&](const sim::json &t) -> std::pair<int, ULONG> {
    auto mine = t.find(key(me));
    if (mine == t.end() || !mine->contains(key(port))) return {-1, 0};
    const sim::json &e = (*mine)[key(port)];
    if (e.value("state", "") != "interdomain") return {-1, 0};
    return {e.value("remote_dom", -1), e.value("remote_port", 0u)};
  });
  record("notify", port, target.first);
  if (target.first < 0) return STATUS_INVALID_PARAMETER;
  send_event(uint16_t(target.first), target.second);
  return STATUS_SUCCESS;
}

// Returns once the port's routine no longer runs, as disconnecting an
// interrupt does: the caller may free what the routine uses.
NTSTATUS EvtChn_Unbind_Export(ULONG port) {
  {
    std::unique_lock<std::mutex> g(ev().mu);
    ev().bound.erase(port);
    if (std::this_thread::get_id() != ev().receiver.get_id()) {
      ev().upcall_done.wait(g, [&] { return ev().in_upcall != port; });
    }
  }
  record("unbind", port, 0);
  return STATUS_SUCCESS;
}

NTSTATUS EvtChn_Close_Export(ULONG port) {
  if (ev().fd < 0) return STATUS_INVALID_PARAMETER;
  uint16_t me = ev().domid;
  bool closed = with_table([&](sim::json &t, bool &save) {
    sim::json &mine = t[key(me)];
    if (!mine.contains(key(port))) return false;
    sim::json e = mine[key(port)];
    mine.erase(key(port));
    // The other end of an interdomain channel falls back to unbound.
    if (e.value("state", "") == "interdomain") {
      std::string rd = key(e.value("remote_dom", 0u)), rp = key(e.value("remote_port", 0u));
      if (t.contains(rd) && t[rd].contains(rp)) t[rd][rp] = {{"state", "unbound"}, {"remote_dom", me}};
    }
    save = true;
    return true;
  });
  record("close", port, closed ? 0 : -1);
  return closed ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

int vmbridge_register_drv_suspendresume(drv_suspendresume_t *reg) {
  if (sim::fault("xenpci.register_suspendresume")) return -1;
  std::lock_guard<std::mutex> g(regs().mu);
  regs().list.push_back(Registration{reg, 0});
  sim::append_record("save_restore", {{"op", "register"}, {"key", std::string(reg->key)}});
  return 0;
}

int vmbridge_unregister_drv_suspendresume(const char *k) {
  // A hold point only (a withdrawal does not fail): a driver's final power-down
  // stands here, between what it did with interrupts still enabled and the
  // rest of its D0 exit.
  sim::fault("xenpci.unregister_suspendresume");
  std::unique_lock<std::mutex> g(regs().mu);
  for (auto it = regs().list.begin(); it != regs().list.end(); ++it) {
    if (strncmp(it->reg->key, k, sizeof(it->reg->key)) != 0) continue;
    drv_suspendresume_t *reg = it->reg;
    regs().cv.wait(g, [&] {
      for (auto &r : regs().list) {
        if (r.reg == reg) return r.in_flight == 0;
      }
      return true;
    });
    for (auto jt = regs().list.begin(); jt != regs().list.end(); ++jt) {
      if (jt->reg == reg) {
        regs().list.erase(jt);
        break;
      }
    }
    sim::append_record("save_restore", {{"op", "unregister"}, {"key", std::string(k)}});
    return 0;
  }
  return -1;
}

}  // extern "C"
