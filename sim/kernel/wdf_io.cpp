// Queues, requests and file objects, and the serving of a device's
// interfaces to client processes: each client handle is a connection on a
// socket of the machine folder; its create, control requests and cleanup run
// on kernel threads in the client's context, as they would in the client's
// own thread on Windows.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>

#include "sim/kernel/wdf_internal.h"
#include "sim/win32/device_wire.h"
#include "sim/win32/sim_win32.h"

namespace sim::kernel {

struct Connection : ClientContext {
  int fd = -1;
  DWORD client_pid = 0;
  Device *device = nullptr;
  FileObject *file = nullptr;
  // The file object while the handle is open: set when its create succeeds,
  // cleared at its cleanup.
  std::atomic<FileObject *> open_file{nullptr};
  bool cleaned = false;
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, uint64_t> replies;
  uint32_t next_id = 1;
  std::atomic<bool> alive{true};
  // The kernel threads that run the handle's requests. A request goes to a
  // thread that waits for work; a new thread starts only when none waits,
  // since a request may wait long in the driver (a receive) and the next must
  // not queue behind it. A thread that finds two others waiting ends, so an
  // idle handle keeps at most two. Started, reaped and stopped by the reader
  // alone: a thread never joined keeps its stack, and a handle that lives for
  // many requests would run the machine out of mappings.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<std::function<void()>> tasks;  // under work_mu, as the two below
  int waiting_workers = 0;
  bool stopping = false;
  // The thread that reads the client's messages; under the device's conn_mu.
  std::thread reader_thread;

  void work() {
    std::unique_lock<std::mutex> g(work_mu);
    for (;;) {
      if (!tasks.empty()) {
        std::function<void()> t = std::move(tasks.front());
        tasks.pop_front();
        g.unlock();
        t();
        g.lock();
        continue;
      }
      if (stopping || waiting_workers >= 2) return;
      ++waiting_workers;
      work_cv.wait(g, [&] { return !tasks.empty() || stopping; });
      --waiting_workers;
    }
  }

  template <class F>
  void start_worker(F f) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard<std::mutex> g(work_mu);
    tasks.emplace_back(std::move(f));
    // Each queued task has a waiting thread of its own, or a new one.
    if (tasks.size() <= size_t(waiting_workers)) {
      work_cv.notify_one();
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, done] {
                         work();
                         done->store(true);
                       }),
                       done});
  }

  // The requests already read still run; then every thread ends.
  void stop_workers() {
    {
      std::lock_guard<std::mutex> g(work_mu);
      stopping = true;
      work_cv.notify_all();
    }
    for (auto &w : workers) w.thread.join();
    workers.clear();
  }

  DWORD pid() const override { return client_pid; }
  // The connection ends with requests in the driver only when the client's
  // process goes: a closed handle keeps it until its last request is
  // completed (sim/win32/device_client.cpp), and only the driver ends the
  // waits of that request.
  bool alerted() const override { return !alive.load(); }

  bool send(const std::vector<uint8_t> &m) {
    if (!alive.load()) return false;
    std::lock_guard<std::mutex> g(write_mu);
    return fd >= 0 && ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
  }

  // Sends a request to the client and waits for its answer.
  bool ask(wire::Header h, const std::string &payload, uint64_t *answer) {
    {
      std::lock_guard<std::mutex> g(mu);
      h.id = next_id++;
    }
    if (!send(wire::pack(h, payload.data(), payload.size()))) return false;
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return replies.count(h.id) || !alive.load(); });
    auto it = replies.find(h.id);
    if (it == replies.end()) return false;
    *answer = it->second;
    replies.erase(it);
    return true;
  }

  uint64_t map_into_client(const std::string &path, uint64_t offset, uint64_t len) override {
    wire::Header h;
    h.type = wire::kMap;
    h.a = offset;
    h.b = len;
    uint64_t addr = 0;
    return ask(h, path, &addr) ? addr : 0;
  }

  void unmap_from_client(uint64_t addr, uint64_t len) override {
    wire::Header h;
    h.type = wire::kUnmap;
    h.a = addr;
    h.b = len;
    uint64_t ignored = 0;
    ask(h, "", &ignored);
  }
};

namespace {

std::mutex &live_mu() {
  static auto *m = new std::mutex;
  return *m;
}
std::set<Request *> &live_requests() {
  static auto *s = new std::set<Request *>;
  return *s;
}

struct ForwardHook {
  std::mutex mu;
  std::shared_ptr<std::function<void(WDFREQUEST, WDFQUEUE)>> fn;
};
ForwardHook &forward_hook() {
  static auto *h = new ForwardHook;
  return *h;
}

Request *checked_request(WDFREQUEST h) {
  auto *r = static_cast<Request *>(reinterpret_cast<WdfObject *>(h));
  std::lock_guard<std::mutex> g(live_mu());
  if (!live_requests().count(r)) KeBugCheckEx(0x10D, 0x5, (ULONG_PTR)h, 0, 0);  // a stale request handle
  return r;
}

// The close of a file object whose handle has closed and whose last request
// has finished, and the object's end.
void close_file(FileObject *fo) {
  WDFFILEOBJECT fh = handle_of<WDFFILEOBJECT>(fo);
  Device *d = fo->device;
  if (d->init.file.EvtFileClose) d->init.file.EvtFileClose(fh);
  fo->run_cleanup(handle_of<WDFOBJECT>(fo));
  delete fo;
}

Request *new_request(Request::Kind kind, const std::shared_ptr<Connection> &conn) {
  auto *r = new Request;
  r->kind = kind;
  r->conn = conn;
  std::lock_guard<std::mutex> g(live_mu());
  r->file = conn ? conn->file : nullptr;
  if (kind == Request::DeviceControl && r->file) ++r->file->requests;
  live_requests().insert(r);
  return r;
}

void forget_request(Request *r) {
  FileObject *closing = nullptr;
  {
    std::lock_guard<std::mutex> g(live_mu());
    live_requests().erase(r);
    if (r->kind == Request::DeviceControl && r->file && --r->file->requests == 0 && r->file->handle_closed) {
      closing = r->file;
    }
  }
  delete r;
  if (closing) close_file(closing);
}

void finish_file(const std::shared_ptr<Connection> &c);
void release_owned(Request *r);

void do_create(const std::shared_ptr<Connection> &c) {
  ClientScope scope(c.get());
  Device *d = c->device;
  auto *fo = new FileObject;
  fo->device = d;
  fo->conn = c;
  if (d->init.has_file_attrs) fo->set_context(&d->init.file_attrs);
  c->file = fo;
  Request *r = new_request(Request::Create, c);
  WDFREQUEST rh = handle_of<WDFREQUEST>(r);
  if (d->init.file.EvtDeviceFileCreate) {
    d->init.file.EvtDeviceFileCreate(handle_of<WDFDEVICE>(d), rh, handle_of<WDFFILEOBJECT>(fo));
  } else {
    WdfRequestComplete(rh, STATUS_SUCCESS);
  }
}

// Presents a request to the default queue's dispatch routine, or holds it
// while a power-managed queue is stopped; reports it pending to its client
// when the routine returned without completing it.
void report_pending(const std::shared_ptr<Connection> &c, Request *r) {
  if (r->pending_reported) return;
  r->pending_reported = true;
  wire::Header p;
  p.type = wire::kPending;
  p.id = r->id;
  c->send(wire::pack(p));
}

void present(const std::shared_ptr<Connection> &c, Request *r) {
  ClientScope scope(c.get());
  WDFREQUEST rh = handle_of<WDFREQUEST>(r);
  Device *d = c->device;
  Queue *q = d->default_queue;
  if (!r->file || !q || !q->config.EvtIoDeviceControl) {
    WdfRequestComplete(rh, STATUS_INVALID_DEVICE_REQUEST);
    forget_request(r);
    return;
  }
  if (q->power_managed) {
    std::lock_guard<std::mutex> g(d->power_mu);
    if (!d->queues_running) {
      std::lock_guard<std::mutex> rg(r->mu);
      r->pending_sent = true;  // whoever completes it frees it
      report_pending(c, r);
      d->held.push_back(r);
      return;
    }
    d->owned.insert(r);
  }
  {
    // Freed by this routine's end, not by a completion inside the dispatch.
    std::lock_guard<std::mutex> rg(r->mu);
    r->pending_sent = false;
    r->dispatching = true;
  }
  size_t nout = r->out.size(), nin = r->in.size();
  // A hold point only: a test stands a request here, presented but not yet
  // in the driver, while its handle closes.
  sim::fault("wdf.dispatch");
  q->config.EvtIoDeviceControl(handle_of<WDFQUEUE>(q), rh, nout, nin, r->code);
  bool done;
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->dispatching = false;
    r->pending_sent = !r->completed;
    done = r->completed;
    if (!done) report_pending(c, r);
  }
  if (done) forget_request(r);
}

void do_ioctl(const std::shared_ptr<Connection> &c, const wire::Header &h, std::vector<uint8_t> in,
              std::vector<uint8_t> out) {
  Request *r = new_request(Request::DeviceControl, c);
  r->id = h.id;
  r->code = h.code;
  r->in = std::move(in);
  r->out = std::move(out);
  present(c, r);
}

// The driver no longer holds `r` from the power-managed queue.
void release_owned(Request *r) {
  Device *d = r->conn ? r->conn->device : nullptr;
  if (!d) return;
  std::lock_guard<std::mutex> g(d->power_mu);
  if (d->owned.erase(r)) d->power_cv.notify_all();
}

// Cleanup and close of the connection's file object; requests of the file
// still held in queues are cancelled as the framework does.
void finish_file(const std::shared_ptr<Connection> &c) {
  if (c->cleaned || !c->file) return;
  c->cleaned = true;
  ClientScope scope(c.get());
  Device *d = c->device;
  FileObject *fo = c->file;
  c->open_file.store(nullptr);
  WDFFILEOBJECT fh = handle_of<WDFFILEOBJECT>(fo);
  if (d->init.file.EvtFileCleanup) d->init.file.EvtFileCleanup(fh);
  for (Queue *q : d->queues) cancel_queued(q, fo);
  std::vector<Request *> held;
  {
    std::lock_guard<std::mutex> g(d->power_mu);
    for (auto it = d->held.begin(); it != d->held.end();) {
      if ((*it)->file == fo) {
        held.push_back(*it);
        it = d->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Request *r : held) WdfRequestComplete(handle_of<WDFREQUEST>(r), STATUS_CANCELLED);
  // A request of the handle that the driver returned from without completing
  // or queueing it is lost: its client would wait for it for ever.
  std::vector<Request *> lost;
  {
    std::lock_guard<std::mutex> g(live_mu());
    for (Request *r : live_requests()) {
      std::lock_guard<std::mutex> rg(r->mu);
      if (r->file == fo && !r->completed && !r->queue && !r->dispatching) {
        append_record("request_leak", {{"code", r->code}, {"pid", c->client_pid}});
        lost.push_back(r);
      }
    }
  }
  // Reported once; a power transition does not wait for them as well.
  for (Request *r : lost) release_owned(r);
  // Closed now, or by the end of the last request that still uses the file
  // object (a request in the driver's hands as the handle closes).
  bool now = false;
  {
    std::lock_guard<std::mutex> g(live_mu());
    c->file = nullptr;
    fo->handle_closed = true;
    now = fo->requests == 0;
  }
  if (now) close_file(fo);
}

void reader(std::shared_ptr<Connection> c) {
  std::vector<uint8_t> buf(sizeof(wire::Header) + wire::kMaxPayload);
  for (;;) {
    ssize_t n = recv(c->fd, buf.data(), buf.size(), 0);
    if (n < ssize_t(sizeof(wire::Header))) break;
    wire::Header h;
    memcpy(&h, buf.data(), sizeof(h));
    const uint8_t *payload = buf.data() + sizeof(h);
    size_t plen = size_t(n) - sizeof(h);
    switch (h.type) {
      case wire::kOpen:
        c->start_worker([c] { do_create(c); });
        break;
      case wire::kIoctl: {
        if (size_t(h.nin) + h.nout != plen) break;
        std::vector<uint8_t> in(payload, payload + h.nin), out(payload + h.nin, payload + plen);
        c->start_worker([c, h, in = std::move(in), out = std::move(out)]() mutable {
          do_ioctl(c, h, std::move(in), std::move(out));
        });
        break;
      }
      case wire::kCleanup:
        c->start_worker([c] {
          finish_file(c);
          wire::Header done;
          done.type = wire::kClosed;
          c->send(wire::pack(done));
        });
        break;
      case wire::kMapped:
      case wire::kUnmapped: {
        std::lock_guard<std::mutex> g(c->mu);
        c->replies[h.id] = h.a;
        c->cv.notify_all();
        break;
      }
      default:
        break;
    }
  }
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->alive = false;
    c->cv.notify_all();
  }
  c->stop_workers();
  // A client that went away without closing its handle is cleaned up now.
  finish_file(c);
  unregister_client(c.get());
  // Under the device's lock and the writers': a removal shuts down the
  // connections it finds open and a late completion writes to its client;
  // neither may reach a number that is already closed and reused.
  Device *d = c->device;
  std::lock_guard<std::mutex> g(d->conn_mu);
  {
    std::lock_guard<std::mutex> w(c->write_mu);
    close(c->fd);
    c->fd = -1;
  }
  // The handle is gone: so is its connection, and this thread is joined now,
  // not kept until the device's removal.
  auto &open = d->connections;
  open.erase(std::remove(open.begin(), open.end(), c), open.end());
  d->ended_readers.push_back(std::move(c->reader_thread));
  d->conn_cv.notify_all();
}

// Joins the reader threads of the handles that are gone, until the device's
// removal has seen the last of them end.
void reap_readers(Device *d) {
  std::unique_lock<std::mutex> g(d->conn_mu);
  for (;;) {
    d->conn_cv.wait(g, [&] { return d->reaper_quit || !d->ended_readers.empty(); });
    std::vector<std::thread> ended;
    ended.swap(d->ended_readers);
    g.unlock();
    for (auto &t : ended) t.join();
    g.lock();
    if (d->reaper_quit && d->ended_readers.empty()) return;
  }
}

void listener(Device *d, Interface *i) {
  for (;;) {
    int fd = accept4(i->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->device = d;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c->client_pid = DWORD(cred.pid);
    register_client(c.get());
    std::lock_guard<std::mutex> g(d->conn_mu);
    d->connections.push_back(c);
    c->reader_thread = std::thread(reader, c);
    if (!d->reaper.joinable()) d->reaper = std::thread(reap_readers, d);
  }
}

}  // namespace

void cancel_queued(Queue *q, FileObject *file) {
  std::vector<WDFREQUEST> taken;
  {
    std::lock_guard<std::mutex> g(q->mu);
    for (auto it = q->waiting.begin(); it != q->waiting.end();) {
      if (!file || checked_request(*it)->file == file) {
        taken.push_back(*it);
        it = q->waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (WDFREQUEST r : taken) {
    checked_request(r)->queue = nullptr;
    WdfRequestComplete(r, STATUS_CANCELLED);
  }
}

void report_completion(Request *r) {
  auto &c = r->conn;
  if (!c) return;
  wire::Header h;
  h.id = r->id;
  h.status = r->status;
  h.a = r->information;
  if (r->kind == Request::Create) {
    h.type = wire::kOpened;
    if (NT_SUCCESS(r->status)) c->open_file.store(c->file);
    if (!NT_SUCCESS(r->status) && c->file) {
      // A failed create leaves no file object behind: no cleanup, no close.
      delete c->file;
      c->file = nullptr;
      c->cleaned = true;
    }
    c->send(wire::pack(h));
    return;
  }
  h.type = wire::kComplete;
  h.nout = uint32_t(r->out.size());
  c->send(wire::pack(h, r->out.data(), r->out.size()));
}

void publish_interfaces(Device *d) {
  std::string dir = machine_dir();
  for (size_t n = 0; n < d->interfaces.size(); ++n) {
    Interface *i = d->interfaces[n].get();
    if (i->listen_fd < 0) {
      i->endpoint = interface_socket(d->slot, n);
      std::string path = dir + "/" + i->endpoint;
      unlink(path.c_str());
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0) close(fd);
        append_record("pnp", {{"event", "interface_failed"}, {"slot", d->slot}, {"guid", i->guid}});
        continue;
      }
      i->listen_fd = fd;
      i->listener = std::thread(listener, d, i);
    }
    char inst[16];
    snprintf(inst, sizeof(inst), "%04d", d->slot);
    i->path = "\\\\?\\pci#ven_5853&dev_c147#" + std::string(inst) + "#" + lower(i->guid) +
              (i->reference.empty() ? "" : "\\" + i->reference);
    DeviceInterface di;
    di.guid = i->guid;
    di.path = i->path;
    di.kind = "kdevice";
    di.endpoint = i->endpoint;
    di.present = true;
    di.extra = {{"reference", i->reference}, {"sddl", d->init.sddl}, {"slot", d->slot}};
    add_device_interface(dir, di);
  }
}

void withdraw_interfaces(Device *d, bool remove) {
  std::string dir = machine_dir();
  for (auto &i : d->interfaces) {
    if (i->listen_fd >= 0) {
      shutdown(i->listen_fd, SHUT_RDWR);
      i->listener.join();
      close(i->listen_fd);
      i->listen_fd = -1;
      unlink((dir + "/" + i->endpoint).c_str());
    }
    if (i->path.empty()) continue;
    if (remove) {
      remove_device_interface(dir, i->path);
      continue;
    }
    // Kept, and no longer present: an entry added again replaces the one with its path.
    for (auto di : device_interfaces(dir)) {
      if (di.path != i->path) continue;
      di.present = false;
      add_device_interface(dir, di);
    }
  }
}

void start_power_managed_queues(Device *d) {
  std::vector<Request *> held;
  {
    std::lock_guard<std::mutex> g(d->power_mu);
    d->queues_running = true;
    held.swap(d->held);
    for (Request *r : held) {
      d->presenters.emplace_back([r] { present(r->conn, r); });
    }
  }
}

void stop_power_managed_queues(Device *d) {
  std::vector<Request *> owned;
  {
    std::lock_guard<std::mutex> g(d->power_mu);
    d->queues_running = false;
    owned.assign(d->owned.begin(), d->owned.end());
  }
  Queue *q = d->default_queue;
  if (q && q->config.EvtIoStop) {
    for (Request *r : owned) {
      // Only a request the driver still holds: it may have gone meanwhile.
      {
        std::lock_guard<std::mutex> g(d->power_mu);
        if (!d->owned.count(r)) continue;
      }
      q->config.EvtIoStop(handle_of<WDFQUEUE>(q), handle_of<WDFREQUEST>(r), WdfRequestStopActionSuspend);
    }
  }
  // A driver that holds a request for ever stops the power transition for
  // ever: Windows reports that as a bug check after its watchdog's time.
  std::unique_lock<std::mutex> g(d->power_mu);
  if (!d->power_cv.wait_for(g, std::chrono::seconds(120), [&] { return d->owned.empty(); })) {
    KeBugCheckEx(0x9F /* DRIVER_POWER_STATE_FAILURE */, 0x3, (ULONG_PTR)d, d->owned.size(), 0);
  }
}

void close_connections(Device *d) {
  {
    // Each reader ends, runs the cleanup of its handle and leaves the list.
    std::unique_lock<std::mutex> g(d->conn_mu);
    for (auto &c : d->connections) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    d->conn_cv.wait(g, [&] { return d->connections.empty(); });
    d->reaper_quit = true;
    d->conn_cv.notify_all();
  }
  if (d->reaper.joinable()) d->reaper.join();
  std::vector<std::thread> presenters;
  {
    std::lock_guard<std::mutex> g(d->power_mu);
    presenters.swap(d->presenters);
  }
  for (auto &t : presenters) t.join();
}

std::vector<WDFFILEOBJECT> open_files_of(Device *d) {
  std::vector<WDFFILEOBJECT> files;
  std::lock_guard<std::mutex> g(d->conn_mu);
  for (auto &c : d->connections) {
    if (FileObject *fo = c->open_file.load()) files.push_back(handle_of<WDFFILEOBJECT>(fo));
  }
  return files;
}

void set_forward_hook(std::function<void(WDFREQUEST, WDFQUEUE)> hook) {
  ForwardHook &h = forward_hook();
  std::lock_guard<std::mutex> g(h.mu);
  h.fn = hook ? std::make_shared<std::function<void(WDFREQUEST, WDFQUEUE)>>(std::move(hook)) : nullptr;
}

std::string interface_socket(int slot, size_t index) {
  return "kdev-" + std::to_string(getpid()) + "-" + std::to_string(slot) + "-" + std::to_string(index) + ".sock";
}

}  // namespace sim::kernel

using namespace sim::kernel;

namespace {

struct Memory : WdfObject {
  Request *request = nullptr;
};

}  // namespace

extern "C" {

NTSTATUS WdfIoQueueCreate(WDFDEVICE dh, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attrs, WDFQUEUE *out) {
  if (sim::fault("wdf.queue_create")) return STATUS_INSUFFICIENT_RESOURCES;
  Device *d = as<Device>(dh);
  auto *q = new Queue;
  q->set_context(attrs);
  q->device = d;
  q->config = *config;
  q->power_managed = config->PowerManaged != WdfFalse;
  d->queues.push_back(q);
  if (config->DefaultQueue) d->default_queue = q;
  if (out) *out = handle_of<WDFQUEUE>(q);
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE h) { return handle_of<WDFDEVICE>(as<Queue>(h)->device); }

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE h, WDFREQUEST *out) {
  Queue *q = as<Queue>(h);
  std::lock_guard<std::mutex> g(q->mu);
  if (q->waiting.empty()) return STATUS_NO_MORE_ENTRIES;
  *out = q->waiting.front();
  q->waiting.pop_front();
  checked_request(*out)->queue = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST rh, WDFQUEUE qh) {
  Request *r = checked_request(rh);
  Queue *q = as<Queue>(qh);
  if (q->config.DispatchType != WdfIoQueueDispatchManual || sim::fault("wdf.forward")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  std::shared_ptr<std::function<void(WDFREQUEST, WDFQUEUE)>> hook;
  {
    ForwardHook &h = forward_hook();
    std::lock_guard<std::mutex> g(h.mu);
    hook = h.fn;
  }
  if (hook) (*hook)(rh, qh);
  {
    std::lock_guard<std::mutex> g(q->mu);
    r->queue = q;
    q->waiting.push_back(rh);
  }
  release_owned(r);
  return STATUS_SUCCESS;
}

void WdfRequestStopAcknowledge(WDFREQUEST h, BOOLEAN) { release_owned(checked_request(h)); }

void WdfRequestCompleteWithInformation(WDFREQUEST h, NTSTATUS status, ULONG_PTR info) {
  Request *r = checked_request(h);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0x10C, 0);
  if (r->queue) KeBugCheckEx(0x10D, 0x7, (ULONG_PTR)h, 0, 0);  // still held by a queue
  release_owned(r);
  bool forget;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->completed) KeBugCheckEx(0x10D, 0x6, (ULONG_PTR)h, 0, 0);
    r->completed = true;
    r->status = status;
    r->information = info;
    report_completion(r);
    // A control request is freed by whoever finishes last: this completion
    // or the return of the dispatch routine.
    forget = r->kind == Request::Create || r->pending_sent;
  }
  if (forget) forget_request(r);
}

void WdfRequestComplete(WDFREQUEST h, NTSTATUS status) { WdfRequestCompleteWithInformation(h, status, 0); }

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST h, size_t min, PVOID *buf, size_t *len) {
  Request *r = checked_request(h);
  if (r->out.empty() || r->out.size() < min) return STATUS_BUFFER_TOO_SMALL;
  *buf = r->out.data();
  if (len) *len = r->out.size();
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST h, size_t min, PVOID *buf, size_t *len) {
  Request *r = checked_request(h);
  // Also where a test stands a request before the driver reads its input.
  if (sim::fault("wdf.retrieve_input")) return STATUS_INSUFFICIENT_RESOURCES;
  if (r->in.empty() || r->in.size() < min) return STATUS_BUFFER_TOO_SMALL;
  *buf = r->in.data();
  if (len) *len = r->in.size();
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST h, WDFMEMORY *mem) {
  Request *r = checked_request(h);
  if (r->out.empty()) return STATUS_BUFFER_TOO_SMALL;
  static thread_local Memory m;  // lives as long as the request is handled on this thread
  m.request = r;
  *mem = handle_of<WDFMEMORY>(&m);
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY h, size_t offset, PVOID src, size_t n) {
  Memory *m = as<Memory>(h);
  Request *r = m->request;
  if (offset > r->out.size() || n > r->out.size() - offset) return STATUS_BUFFER_TOO_SMALL;
  memcpy(r->out.data() + offset, src, n);
  return STATUS_SUCCESS;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST h) { return handle_of<WDFFILEOBJECT>(checked_request(h)->file); }

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT h) { return handle_of<WDFDEVICE>(as<FileObject>(h)->device); }

}  // extern "C"
