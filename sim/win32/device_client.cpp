// The client side of a device served by a simulated VM's kernel (kind
// "kdevice"): CreateFile connects and waits for the driver's create,
// DeviceIoControl sends a request and follows Windows' rules for pending and
// overlapped requests, CloseHandle runs the driver's cleanup and close. The
// kernel maps device memory into this process through the same connection.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <windows.h>

#include "sim/win32/sim_win32.h"
#include "sim/win32/device_wire.h"

namespace sim {

DWORD win32_error_of_status(int32_t status) {
  switch (uint32_t(status)) {
    case 0xC0000010: return ERROR_INVALID_FUNCTION;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC00000B5: return ERROR_SEM_TIMEOUT;
    case 0xC0000120: return 995;  // ERROR_OPERATION_ABORTED
    default: return ERROR_GEN_FAILURE;
  }
}

namespace {

namespace wire = kernel::wire;

const int32_t kStatusPending = 0x103;

struct Call {
  bool completed = false;
  int32_t status = kStatusPending;
  uint64_t information = 0;
  void *out = nullptr;
  DWORD nout = 0;
  OVERLAPPED *ov = nullptr;
  bool pending = false;
  bool returned_pending = false;
  std::vector<uint8_t> result;
};

struct Shared {
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Requests sent and not yet completed, pending overlapped ones included.
  std::map<uint32_t, std::shared_ptr<Call>> calls;
  uint32_t next_id = 1;
  bool open_answered = false, closed = false, gone = false;
  // The handle has closed: the connection ends with its last request.
  bool handle_closed = false;
  int32_t open_status = 0;
  std::mutex write_mu;

  ~Shared() {
    if (fd >= 0) close(fd);
  }

  bool send(const std::vector<uint8_t> &m) {
    std::lock_guard<std::mutex> g(write_mu);
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
  }

  // A closed handle keeps its connection while a request of it waits in the
  // driver: as on Windows, closing a handle ends no request; only the driver
  // completes it (its cleanup runs at the close). The caller holds mu.
  void end_when_idle() {
    if (handle_closed && calls.empty()) shutdown(fd, SHUT_RDWR);
  }
};

uint64_t map_file(const std::string &path, uint64_t offset, uint64_t len) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
  close(fd);
  return p == MAP_FAILED ? 0 : uint64_t(uintptr_t(p));
}

void finish_call(Call &c, const uint8_t *out, size_t nout) {
  if (c.out && out) memcpy(c.out, out, std::min<size_t>(nout, c.nout));
  if (c.ov) {
    // Once Internal is published the caller may leave the frame that holds
    // the OVERLAPPED: the event is taken first, as the kernel holds its own
    // reference to it.
    HANDLE event = c.ov->hEvent;
    c.ov->InternalHigh = ULONG_PTR(c.information);
    __atomic_store_n(&c.ov->Internal, ULONG_PTR(uint32_t(c.status)), __ATOMIC_SEQ_CST);
    if (event) SetEvent(event);
  }
}

void reader(std::shared_ptr<Shared> s) {
  std::vector<uint8_t> buf(sizeof(wire::Header) + wire::kMaxPayload);
  for (;;) {
    ssize_t n = recv(s->fd, buf.data(), buf.size(), 0);
    if (n < ssize_t(sizeof(wire::Header))) break;
    wire::Header h;
    memcpy(&h, buf.data(), sizeof(h));
    const uint8_t *payload = buf.data() + sizeof(h);
    size_t plen = size_t(n) - sizeof(h);
    if (h.type == wire::kMap || h.type == wire::kUnmap) {
      wire::Header r;
      r.id = h.id;
      if (h.type == wire::kMap) {
        r.type = wire::kMapped;
        r.a = map_file(std::string(reinterpret_cast<const char *>(payload), plen), h.a, h.b);
      } else {
        r.type = wire::kUnmapped;
        munmap(reinterpret_cast<void *>(uintptr_t(h.a)), h.b);
      }
      s->send(wire::pack(r));
      continue;
    }
    std::unique_lock<std::mutex> g(s->mu);
    if (h.type == wire::kOpened) {
      s->open_answered = true;
      s->open_status = h.status;
    } else if (h.type == wire::kClosed) {
      s->closed = true;
    } else if (h.type == wire::kPending || h.type == wire::kComplete) {
      auto it = s->calls.find(h.id);
      if (it == s->calls.end()) continue;
      std::shared_ptr<Call> c = it->second;
      if (h.type == wire::kPending) {
        c->pending = true;
      } else {
        c->completed = true;
        c->status = h.status;
        c->information = h.a;
        s->calls.erase(it);
        s->end_when_idle();
        if (c->returned_pending) {
          // The caller has returned ERROR_IO_PENDING: finish its OVERLAPPED here.
          g.unlock();
          finish_call(*c, payload, plen);
          g.lock();
        } else {
          c->result.assign(payload, payload + plen);
        }
      }
    }
    s->cv.notify_all();
  }
  std::lock_guard<std::mutex> g(s->mu);
  s->gone = true;
  s->cv.notify_all();
}

struct KernelDevice : IoObject {
  std::shared_ptr<Shared> s;
  std::thread reader_thread;
  bool overlapped = false;

  ~KernelDevice() override {
    bool idle;
    {
      std::lock_guard<std::mutex> g(s->mu);
      idle = s->calls.empty();
      if (idle) shutdown(s->fd, SHUT_RDWR);
      else s->handle_closed = true;
    }
    if (!reader_thread.joinable()) return;
    // A pending overlapped request outlives the handle: its OVERLAPPED is
    // completed by the reader, which ends after that request.
    if (idle) reader_thread.join();
    else reader_thread.detach();
  }

  // The handle closes: the driver's cleanup runs before CloseHandle returns;
  // requests of the handle still in the driver go on until it completes them.
  void on_close() override {
    wire::Header h;
    h.type = wire::kCleanup;
    bool sent = s->send(wire::pack(h));
    std::unique_lock<std::mutex> g(s->mu);
    if (sent) s->cv.wait(g, [&] { return s->closed || s->gone; });
    s->handle_closed = true;
    s->end_when_idle();
  }

  BOOL ioctl(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret, OVERLAPPED *ov) override {
    if (ret) *ret = 0;
    if (size_t(nin) + nout > wire::kMaxPayload) {
      set_error(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto c = std::make_shared<Call>();
    c->nout = nout;
    c->ov = overlapped ? ov : nullptr;
    wire::Header h;
    h.type = wire::kIoctl;
    h.code = code;
    h.nin = in ? nin : 0;
    h.nout = out ? nout : 0;
    {
      std::lock_guard<std::mutex> g(s->mu);
      h.id = s->next_id++;
      s->calls[h.id] = c;
    }
    // The output buffer goes along: the driver works in the caller's memory.
    if (!s->send(wire::pack(h, in, h.nin, out, h.nout))) {
      std::lock_guard<std::mutex> g(s->mu);
      s->calls.erase(h.id);
      s->end_when_idle();
      set_error(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::unique_lock<std::mutex> g(s->mu);
    auto answered = [&] { return s->gone || c->completed || (c->pending && c->ov); };
    s->cv.wait(g, answered);
    if (!c->completed) {
      if (s->gone) {
        s->calls.erase(h.id);
        s->end_when_idle();
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      // Pending on an overlapped handle: the reader completes the OVERLAPPED later.
      c->out = out;
      c->returned_pending = true;
      __atomic_store_n(&ov->Internal, ULONG_PTR(kStatusPending), __ATOMIC_SEQ_CST);
      set_error(ERROR_IO_PENDING);
      return FALSE;
    }
    std::vector<uint8_t> result = std::move(c->result);
    g.unlock();
    if (ret) *ret = DWORD(c->information);
    c->out = out;
    finish_call(*c, result.data(), result.size());
    if (c->status < 0) {
      set_error(win32_error_of_status(c->status));
      return FALSE;
    }
    set_error(ERROR_SUCCESS);
    return TRUE;
  }
};

std::shared_ptr<IoObject> open_kernel_device(const DeviceInterface &d, DWORD, DWORD flags) {
  auto dev = std::make_shared<KernelDevice>();
  dev->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  dev->s = std::make_shared<Shared>();
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s/%s", machine_dir().c_str(), d.endpoint.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    set_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  dev->s->fd = fd;
  dev->reader_thread = std::thread(reader, dev->s);
  wire::Header h;
  h.type = wire::kOpen;
  dev->s->send(wire::pack(h));
  std::unique_lock<std::mutex> g(dev->s->mu);
  dev->s->cv.wait(g, [&] { return dev->s->open_answered || dev->s->gone; });
  if (!dev->s->open_answered || dev->s->open_status < 0) {
    g.unlock();
    set_error(dev->s->open_answered ? win32_error_of_status(dev->s->open_status) : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return dev;
}

struct Registrar {
  Registrar() { register_device_kind("kdevice", open_kernel_device); }
} g_registrar;

}  // namespace
}  // namespace sim
