// A simulated xenstored for one machine, run by the host side (a test or the
// xenhost command). It is as strict as a real store:
//  - one reply per request, on the connection that sent it, carrying the
//    request's req_id and tx_id;
//  - a payload over 4096 bytes drops the connection without a reply;
//  - paths: absolute, or relative to the connection's domain home
//    /local/domain/<id>; only letters, digits and "-/_@", no "//", no
//    trailing "/" (except "/" itself), at most 2048 bytes relative and 3072
//    absolute; anything else gets "EINVAL";
//  - error replies (type 16) carry "ENOENT", "EINVAL", "EEXIST", "EACCES",
//    "E2BIG", "EAGAIN", "ENOSPC", "EBUSY" or "ENOSYS" and a NUL;
//  - RM of a missing node answers OK when its parent exists; a repeated
//    WATCH of one path and token answers EEXIST; UNWATCH removes exactly the
//    watch of that path and token; a tx_id that names no open transaction
//    of the connection gets ENOENT;
//  - a watch fires once when registered and then on every change at or below
//    its path (and for a removed ancestor), only on the connection that
//    registered it and only for nodes that connection may read; an event
//    names the path as the watch did (relative when registered relative);
//  - node permissions (GET_PERMS/SET_PERMS): the first entry names the owner
//    and what other domains may do, later entries single domains; domain 0
//    and the owner may do everything;
//  - transactions: a copy of the tree per transaction; its end with "T"
//    answers EAGAIN when a node it read or wrote changed meanwhile.
// Nothing is ever dropped on the way out: what a connection has not read yet
// waits in its own queue, so a slow or stalled reader never holds up the store
// or another connection. A connection whose queue grows past the output limit
// (8 MiB by default) is closed: its reader sees the end of the connection,
// never a silent gap in its events.
//
// Two sockets speak this protocol:
//  - <machine>/xenstore.sock (SOCK_SEQPACKET, one message per packet): the
//    guest, domain kGuestDomain, through the machine's xenbus device. Here
//    types 21, 22 and 23 are the guests' private requests: acknowledged write
//    ("OK" unless scripted), host time in ns and guest clock offset in ns, the
//    last two answered as bare text without a header;
//  - <machine>/xenstored.socket (SOCK_STREAM, mode 0600): the standard wire
//    protocol of a privileged (domain 0) client, as the xenstore command-line
//    tools speak it (XENSTORED_PATH=<that path>); types 21 and 22 are
//    RESET_WATCHES and DIRECTORY_PART there.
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
  XS_CONTROL = 0,
  XS_DIRECTORY = 1,
  XS_READ = 2,
  XS_GET_PERMS = 3,
  XS_WATCH = 4,
  XS_UNWATCH = 5,
  XS_TRANSACTION_START = 6,
  XS_TRANSACTION_END = 7,
  XS_GET_DOMAIN_PATH = 10,
  XS_WRITE = 11,
  XS_MKDIR = 12,
  XS_RM = 13,
  XS_SET_PERMS = 14,
  XS_WATCH_EVENT = 15,
  XS_ERROR = 16,
  // The guest socket's private requests.
  XS_WRITE_ACK = 21,
  XS_SYN_TIME = 22,
  XS_FREE_TIME = 23,
};
// The same numbers on the standard socket.
enum : uint32_t {
  XS_RESET_WATCHES = 21,
  XS_DIRECTORY_PART = 22,
};

constexpr uint32_t kPayloadMax = 4096;
constexpr unsigned kGuestDomain = 1;
// The guest's home: where its relative paths, and the host API's, lead.
extern const char kGuestHome[];  // "/local/domain/1"

// One request exactly as it arrived.
struct Request {
  int conn;
  uint32_t type;
  std::vector<uint8_t> bytes;
  std::string path() const;  // the payload's first string
};

// One change of the tree; value empty-optional for a removal. Paths below the
// guest's home are given relative to it, others absolute.
struct Change {
  uint64_t seq;
  std::string path;
  std::optional<std::string> value;
  int conn;  // -1: the host
};

std::vector<uint8_t> frame(uint32_t type, const std::string &payload, uint32_t req_id = 0, uint32_t tx_id = 0);

class XenStore {
 public:
  // Serves <machine_dir>/xenstore.sock and <machine_dir>/xenstored.socket;
  // with host_commands also the text command socket <machine_dir>/host.sock
  // that xenhost talks to.
  explicit XenStore(const std::string &machine_dir, bool host_commands = false);
  ~XenStore();
  XenStore(const XenStore &) = delete;
  XenStore &operator=(const XenStore &) = delete;

  // ---- the tree, as the host (domain 0) sees it ----
  // Relative paths lead into the guest's home. An invalid path reads as
  // absent, lists as empty, and throws std::invalid_argument on write.
  std::optional<std::string> read(const std::string &path);
  void write(const std::string &path, const std::string &value);
  void remove(const std::string &path);
  std::vector<std::string> list(const std::string &path);
  std::map<std::string, std::string> dump();
  void load(const std::map<std::string, std::string> &tree);
  // Every node's permissions as comma-separated entries ("n1", "n0,r1"), and
  // back; load_perms skips what is not a node or not valid.
  std::map<std::string, std::string> dump_perms();
  void load_perms(const std::map<std::string, std::string> &perms);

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
  // Guest writes to path are refused ("EACCES") and change nothing, as for
  // a node the guest may not write.
  void set_read_only(const std::string &path, bool read_only);
  // Stop answering (requests are recorded, nothing else happens).
  void set_silent(bool silent);
  // The next guest request of `type` whose path is `path` (as sent), and
  // every later message on that connection, are recorded and nothing else:
  // no effect, no reply, no event. The store's other connections go on.
  void hang_connection_at(uint32_t type, const std::string &path);
  // Drops one guest connection; what was sent to it before stays readable.
  void disconnect(int conn);
  // Drops every guest and wire connection, as a store that goes away.
  void disconnect_all();
  // Bytes a connection may leave unread before it is closed.
  void set_output_limit(size_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::xen
