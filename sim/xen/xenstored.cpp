// The simulated xenstored: a poll loop over the guest connections and the host
// command socket, and the tree with its watches behind one lock.
#include "sim/xen/xenstored.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/core/sim_core.h"

namespace sim::xen {

std::string Request::path() const {
  if (bytes.size() <= 16) return {};
  const char *p = reinterpret_cast<const char *>(bytes.data() + 16);
  return std::string(p, strnlen(p, bytes.size() - 16));
}

std::vector<uint8_t> frame(uint32_t type, const std::string &payload) {
  std::vector<uint8_t> out(16 + payload.size());
  uint32_t hdr[4] = {type, 0, 0, uint32_t(payload.size())};
  memcpy(out.data(), hdr, 16);
  memcpy(out.data() + 16, payload.data(), payload.size());
  return out;
}

namespace {

int listen_on(const std::string &path, int type) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "xenstored: socket path too long: %s\n", path.c_str());
    abort();
  }
  strcpy(addr.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    perror("xenstored: listen");
    abort();
  }
  return fd;
}

bool at_or_below(const std::string &path, const std::string &top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

std::string escape(const std::string &s) {
  std::string o;
  for (char c : s) {
    if (c == '\n') o += "\\n";
    else if (c == '\\') o += "\\\\";
    else if (c == 0) o += "\\0";
    else o.push_back(c);
  }
  return o;
}

struct Watch {
  std::string path, token;
};

struct Conn {
  int fd;
  int id;
  std::vector<Watch> watches;
};

struct HostConn {
  int fd;
  std::string inbuf;
  std::string watch;  // path watched by this command connection, if any
};

}  // namespace

struct XenStore::Impl {
  std::string dir;
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::string> tree;
  std::vector<Change> history;
  std::vector<Request> log;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<HostConn>> hosts;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> scripted;
  std::vector<std::string> ack_replies{std::string("OK", 3)};
  size_t ack_next = 0;
  std::map<uint32_t, std::vector<uint8_t>> time_replies;
  bool silent = false;
  uint64_t seq = 0;
  int accepted = 0;
  int next_id = 1;
  int listen_fd = -1, host_fd = -1;
  int wake[2] = {-1, -1};
  bool stopping = false;
  std::thread loop;

  // ---- tree (mu held) ----

  void set(const std::string &path, const std::string &value, int conn) {
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
      if (!tree.count(path.substr(0, i))) tree[path.substr(0, i)] = "";
    tree[path] = value;
    history.push_back({++seq, path, value, conn});
    fire(path);
  }

  bool erase(const std::string &path, int conn) {
    bool any = false;
    for (auto it = tree.begin(); it != tree.end();) {
      if (at_or_below(it->first, path)) {
        it = tree.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (!any) return false;
    history.push_back({++seq, path, std::nullopt, conn});
    fire(path);
    for (auto &c : conns)
      for (auto &w : c->watches)
        if (at_or_below(w.path, path) && w.path != path) send_event(*c, w.path, w.token);
    return true;
  }

  void fire(const std::string &path) {
    for (auto &c : conns)
      for (auto &w : c->watches)
        if (at_or_below(path, w.path)) send_event(*c, path, w.token);
    for (auto &h : hosts)
      if (!h->watch.empty() && at_or_below(path, h->watch)) {
        auto it = tree.find(path);
        std::string line = "EVENT " + escape(path) + (it == tree.end() ? std::string(" <removed>") : " " + escape(it->second)) + "\n";
        (void)!::send(h->fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
    changed.notify_all();
  }

  void send_event(Conn &c, const std::string &path, const std::string &token) {
    std::string payload = path + '\0' + token + '\0';
    send_raw(c, frame(XS_WATCH_EVENT, payload));
  }

  void send_raw(Conn &c, const std::vector<uint8_t> &bytes) {
    (void)!::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // ---- guest requests (mu held) ----

  void handle(Conn &c, const uint8_t *buf, size_t n) {
    Request r{c.id, n >= 4 ? *reinterpret_cast<const uint32_t *>(buf) : 0, std::vector<uint8_t>(buf, buf + n)};
    log.push_back(r);
    changed.notify_all();
    if (silent) return;
    if (n < 16) {
      send_raw(c, frame(XS_ERROR, std::string("EINVAL", 7)));
      return;
    }
    uint32_t hdr[4];
    memcpy(hdr, buf, 16);
    uint32_t type = hdr[0];
    if (hdr[3] > n - 16) {
      send_raw(c, frame(XS_ERROR, std::string("EINVAL", 7)));
      return;
    }
    std::string payload(reinterpret_cast<const char *>(buf + 16), hdr[3]);
    std::string first = payload.substr(0, payload.find('\0'));
    std::string second = payload.size() > first.size() ? payload.substr(first.size() + 1) : std::string();
    std::vector<uint8_t> reply = answer(c, type, first, second);
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (it->first == 0 || it->first == type) {
        reply = it->second;
        scripted.erase(it);
        break;
      }
    }
    send_raw(c, reply);
    if (type == XS_WATCH) send_event(c, first, second.substr(0, second.find('\0')));
  }

  std::vector<uint8_t> answer(Conn &c, uint32_t type, const std::string &path, const std::string &rest) {
    const std::string ok("OK", 3);
    switch (type) {
      case XS_READ: {
        auto it = tree.find(path);
        if (it == tree.end()) return frame(XS_ERROR, std::string("ENOENT", 7));
        return frame(XS_READ, it->second);
      }
      case XS_WRITE:
        set(path, rest, c.id);
        return frame(XS_WRITE, ok);
      case XS_WRITE_ACK: {
        std::string reply = ack_replies[std::min(ack_next, ack_replies.size() - 1)];
        ++ack_next;
        if (reply == ok) set(path, rest, c.id);
        return frame(XS_WRITE_ACK, reply);
      }
      case XS_MKDIR:
        if (!tree.count(path)) set(path, "", c.id);
        return frame(XS_MKDIR, ok);
      case XS_RM:
        return erase(path, c.id) ? frame(XS_RM, ok) : frame(XS_ERROR, std::string("ENOENT", 7));
      case XS_DIRECTORY: {
        if (!tree.count(path)) return frame(XS_ERROR, std::string("ENOENT", 7));
        std::string out;
        for (auto &name : children(path)) out += name + '\0';
        return frame(XS_DIRECTORY, out);
      }
      case XS_WATCH:
        c.watches.push_back({path, rest.substr(0, rest.find('\0'))});
        return frame(XS_WATCH, ok);
      case XS_UNWATCH:
        for (auto it = c.watches.begin(); it != c.watches.end(); ++it)
          if (it->path == path) {
            c.watches.erase(it);
            break;
          }
        return frame(XS_UNWATCH, ok);
      case XS_SYN_TIME:
      case XS_FREE_TIME: {
        auto it = time_replies.find(type);
        if (it != time_replies.end()) return it->second;
        int64_t v = type == XS_SYN_TIME ? host_unix_ns(dir) : guest_offset_ns(dir);
        std::string text = std::to_string(v);
        return std::vector<uint8_t>(text.begin(), text.end());
      }
      default:
        return frame(XS_ERROR, std::string("EINVAL", 7));
    }
  }

  std::vector<std::string> children(const std::string &path) {
    std::vector<std::string> out;
    std::string prefix = path.empty() ? "" : path + "/";
    for (auto &kv : tree) {
      if (kv.first.compare(0, prefix.size(), prefix) != 0 || kv.first.size() == prefix.size()) continue;
      std::string rest = kv.first.substr(prefix.size());
      if (rest.find('/') == std::string::npos) out.push_back(rest);
    }
    return out;
  }

  // ---- host text commands (mu held) ----

  std::string command(HostConn &h, const std::string &line) {
    std::string verb = line.substr(0, line.find(' '));
    std::string args = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    std::string path = args.substr(0, args.find(' '));
    std::string value = args.size() > path.size() ? args.substr(path.size() + 1) : "";
    if (verb == "read") {
      auto it = tree.find(path);
      return it == tree.end() ? "ERR ENOENT\n" : "OK " + escape(it->second) + "\n";
    }
    if (verb == "write") {
      set(path, value, -1);
      return "OK\n";
    }
    if (verb == "rm") return erase(path, -1) ? "OK\n" : "ERR ENOENT\n";
    if (verb == "ls") {
      auto names = children(path);
      std::string out = "OK " + std::to_string(names.size()) + "\n";
      for (auto &n : names) out += escape(n) + "\n";
      return out;
    }
    if (verb == "dump") {
      std::string out = "OK " + std::to_string(tree.size()) + "\n";
      for (auto &kv : tree) out += escape(kv.first) + " = " + escape(kv.second) + "\n";
      return out;
    }
    if (verb == "watch") {
      h.watch = path.empty() ? std::string("") : path;
      auto it = tree.find(path);
      return "EVENT " + escape(path) + (it == tree.end() ? std::string(" <absent>") : " " + escape(it->second)) + "\n";
    }
    if (verb == "ack") {
      ack_replies = {args + '\0'};
      ack_next = 0;
      return "OK\n";
    }
    return "ERR unknown command\n";
  }

  // ---- the loop ----

  void run() {
    std::vector<char> buf(65536);
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return;
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        if (host_fd >= 0) fds.push_back({host_fd, POLLIN, 0});
        for (auto &c : conns) fds.push_back({c->fd, POLLIN, 0});
        for (auto &h : hosts) fds.push_back({h->fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      std::lock_guard<std::mutex> g(mu);
      if (stopping) return;
      if (fds[0].revents) {
        char c;
        while (::read(wake[0], &c, 1) > 0) {
        }
      }
      for (auto &p : fds) {
        if (!p.revents || p.fd == wake[0]) continue;
        if (p.fd == listen_fd) {
          int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            conns.push_back(std::make_unique<Conn>(Conn{fd, next_id++, {}}));
            ++accepted;
            changed.notify_all();
          }
          continue;
        }
        if (p.fd == host_fd) {
          int fd = accept4(host_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) hosts.push_back(std::make_unique<HostConn>(HostConn{fd, "", ""}));
          continue;
        }
        serve_fd(p.fd, buf);
      }
    }
  }

  void serve_fd(int fd, std::vector<char> &buf) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i]->fd != fd) continue;
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(fd);
        conns.erase(conns.begin() + long(i));
        changed.notify_all();
        return;
      }
      handle(*conns[i], reinterpret_cast<uint8_t *>(buf.data()), size_t(n));
      return;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      HostConn &h = *hosts[i];
      if (h.fd != fd) continue;
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(fd);
        hosts.erase(hosts.begin() + long(i));
        return;
      }
      h.inbuf.append(buf.data(), size_t(n));
      size_t nl;
      while ((nl = h.inbuf.find('\n')) != std::string::npos) {
        std::string line = h.inbuf.substr(0, nl);
        h.inbuf.erase(0, nl + 1);
        std::string out = command(h, line);
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
      return;
    }
  }

  void poke() { (void)!::write(wake[1], "x", 1); }
};

XenStore::XenStore(const std::string &machine_dir, bool host_commands) : impl_(new Impl) {
  impl_->dir = machine_dir;
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  impl_->listen_fd = listen_on(machine_dir + "/xenstore.sock", SOCK_SEQPACKET);
  if (host_commands) impl_->host_fd = listen_on(machine_dir + "/host.sock", SOCK_STREAM);
  impl_->loop = std::thread([this] { impl_->run(); });
}

XenStore::~XenStore() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->poke();
  impl_->loop.join();
  for (auto &c : impl_->conns) close(c->fd);
  for (auto &h : impl_->hosts) close(h->fd);
  close(impl_->listen_fd);
  if (impl_->host_fd >= 0) close(impl_->host_fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
  unlink((impl_->dir + "/xenstore.sock").c_str());
  if (impl_->host_fd >= 0) unlink((impl_->dir + "/host.sock").c_str());
}

std::optional<std::string> XenStore::read(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tree.find(path);
  if (it == impl_->tree.end()) return std::nullopt;
  return it->second;
}

void XenStore::write(const std::string &path, const std::string &value) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->set(path, value, -1);
}

void XenStore::remove(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->erase(path, -1);
}

std::vector<std::string> XenStore::list(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->children(path);
}

std::map<std::string, std::string> XenStore::dump() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->tree;
}

void XenStore::load(const std::map<std::string, std::string> &tree) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->tree = tree;
}

std::vector<Change> XenStore::changes() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->history;
}

std::vector<Change> XenStore::changes_of(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<Change> out;
  for (auto &c : impl_->history)
    if (at_or_below(c.path, path)) out.push_back(c);
  return out;
}

std::vector<Request> XenStore::requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}

std::vector<std::pair<int, std::string>> XenStore::watches() {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<std::pair<int, std::string>> out;
  for (auto &c : impl_->conns)
    for (auto &w : c->watches) out.push_back({c->id, w.path});
  return out;
}

int XenStore::connections_accepted() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

int XenStore::connections_open() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return int(impl_->conns.size());
}

bool XenStore::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(impl_->mu);
  for (;;) {
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (impl_->changed.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lk.unlock();  // pred may ask the store
      return pred();
    }
  }
}

bool XenStore::wait_for(const std::string &path, const std::string &value, std::chrono::milliseconds timeout) {
  return wait_until([&] { return read(path) == value; }, timeout);
}

void XenStore::script_reply(std::vector<uint8_t> raw, uint32_t type) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->scripted.push_back({type, std::move(raw)});
}

void XenStore::set_ack_replies(std::vector<std::string> payloads) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->ack_replies = payloads.empty() ? std::vector<std::string>{std::string("OK", 3)} : std::move(payloads);
  impl_->ack_next = 0;
}

void XenStore::set_time_reply(uint32_t type, std::optional<std::vector<uint8_t>> raw) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (raw) impl_->time_replies[type] = *raw;
  else impl_->time_replies.erase(type);
}

void XenStore::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->silent = silent;
}

void XenStore::disconnect(int conn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (size_t i = 0; i < impl_->conns.size(); ++i) {
    if (impl_->conns[i]->id != conn) continue;
    shutdown(impl_->conns[i]->fd, SHUT_RDWR);
    close(impl_->conns[i]->fd);
    impl_->conns.erase(impl_->conns.begin() + long(i));
    break;
  }
  impl_->poke();
}

void XenStore::disconnect_all() {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &c : impl_->conns) {
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }
  impl_->conns.clear();
  impl_->poke();
}

}  // namespace sim::xen
