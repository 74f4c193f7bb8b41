// A simulated xenstored for one machine, run by the host side (a test or the
// xenhost command). It behaves as the real store does towards a guest:
//  - one reply per request, on the connection that sent it;
//  - "ENOENT" (an error reply) for a missing key;
//  - a watch fires once when registered and then on every change at or below
//    its path, whoever made it, and only on the connection that registered it;
//  - the private requests: 21 (acknowledged write, "OK" unless scripted),
//    22 (host time in ns) and 23 (the guest clock's offset in ns), the last two
//    answered as bare text without a header.
// Guests reach it through the xenbus device interface of the machine, which
// connects to <machine>/xenstore.sock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::xen {

enum : uint32_t {
  XS_DIRECTORY = 1,
  XS_READ = 2,
  XS_WATCH = 4,
  XS_UNWATCH = 5,
  XS_WRITE = 11,
  XS_MKDIR = 12,
  XS_RM = 13,
  XS_WATCH_EVENT = 15,
  XS_ERROR = 16,
  XS_WRITE_ACK = 21,
  XS_SYN_TIME = 22,
  XS_FREE_TIME = 23,
};

// One request exactly as it arrived.
struct Request {
  int conn;
  uint32_t type;
  std::vector<uint8_t> bytes;
  std::string path() const;  // the payload's first string
};

// One change of the tree; value empty-optional for a removal.
struct Change {
  uint64_t seq;
  std::string path;
  std::optional<std::string> value;
  int conn;  // -1: the host
};

std::vector<uint8_t> frame(uint32_t type, const std::string &payload);

class XenStore {
 public:
  // Serves <machine_dir>/xenstore.sock; with host_commands also the text
  // command socket <machine_dir>/host.sock that xenhost talks to.
  explicit XenStore(const std::string &machine_dir, bool host_commands = false);
  ~XenStore();
  XenStore(const XenStore &) = delete;
  XenStore &operator=(const XenStore &) = delete;

  // ---- the tree, as the host sees it ----
  std::optional<std::string> read(const std::string &path);
  void write(const std::string &path, const std::string &value);
  void remove(const std::string &path);
  std::vector<std::string> list(const std::string &path);
  std::map<std::string, std::string> dump();
  void load(const std::map<std::string, std::string> &tree);

  // ---- what the guest did ----
  std::vector<Change> changes();
  std::vector<Change> changes_of(const std::string &path);  // at or below path
  std::vector<Request> requests();
  std::vector<std::pair<int, std::string>> watches();  // (connection, path)
  int connections_accepted();
  int connections_open();

  // Waits (in real time) until pred() holds; pred is tested again after each
  // change. True when it held.
  bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
  bool wait_for(const std::string &path, const std::string &value, std::chrono::milliseconds timeout);

  // ---- scripting and faults ----
  // The next reply to a request of `type` (0: any) is these raw bytes; the
  // request itself still takes effect.
  void script_reply(std::vector<uint8_t> raw, uint32_t type = 0);
  // Payloads of the replies to acknowledged writes, used in turn; the last one
  // stays. The default is "OK" and its NUL. A write whose reply is not "OK"
  // is not stored.
  void set_ack_replies(std::vector<std::string> payloads);
  // Bare text answered to request 22 or 23 (instead of the clock's).
  void set_time_reply(uint32_t type, std::optional<std::vector<uint8_t>> raw);
  // Stop answering (requests are recorded, nothing else happens).
  void set_silent(bool silent);
  // Drops one guest connection; what was sent to it before stays readable.
  void disconnect(int conn);
  // Drops every guest connection, as a store that goes away.
  void disconnect_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::xen
