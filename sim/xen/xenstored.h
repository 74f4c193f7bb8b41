// A simulated xenstored for one machine, run by the host side (a test or the
// xenhost command). It is as strict as a real store:
//  - one reply per request, on the connection that sent it, carrying the
//    request's req_id and tx_id;
//  - a payload over 4096 bytes drops the connection without a reply;
//  - paths: absolute, or relative to the connection's domain home
//    /local/domain/<id>; only letters, digits and "-/_@", not starting with
//    "@", no "//", no trailing "/" (except "/" itself), at most 2048 bytes
//    after "/local/domain/<id>/" below a domain's home (<id> as scanf's
//    "%5u" reads it, "-1" included) and 2048 in all for any other path,
//    domain 0's too; anything else, the empty path included, gets "EINVAL".
//    Names starting with "@" are watches' special names; of them
//    "@introduceDomain" and "@releaseDomain" also have permissions, which
//    only SET_PERMS takes ("n0" at first; GET_PERMS of them is "EINVAL");
//  - error replies (type 16) carry "ENOENT", "EINVAL", "EEXIST", "EACCES",
//    "EPERM", "E2BIG", "EAGAIN", "ENOSPC", "EBUSY", "ENOSYS", "ENOMEM" or
//    "EIO" and a NUL;
//  - RM of a missing node answers OK when its parent exists, RM of "/"
//    EINVAL to domain 0 (EACCES to a guest, which may not write it); a
//    repeated WATCH of one path and token answers EEXIST; UNWATCH removes
//    exactly the watch of that path and token (ENOENT when there is none, an
//    invalid path included); WATCH and UNWATCH take the payload's
//    NUL-terminated strings, whatever follows the last NUL;
//  - a type the socket does not serve gets ENOSYS, whatever its tx_id, and a
//    guest's domain-management request EACCES; else a tx_id that names no
//    open transaction of the connection gets ENOENT, except on WATCH and
//    UNWATCH, which ignore it; TRANSACTION_END checks its "T" or "F"
//    (EINVAL) before it looks for the transaction;
//  - domain ids in GET_DOMAIN_PATH and IS_DOMAIN_INTRODUCED are read as C's
//    atoi reads them ("abc" is domain 0);
//  - DIRECTORY lists children in the order they were created; DIRECTORY_PART
//    takes the payload's first two NUL-terminated strings (what follows the
//    second does not count), reads its offset as C's atoi does ("" and "0x"
//    are 0), and at or past the end of the list gives an empty list;
//  - a watch fires once when registered and then on every change at or below
//    its path, only on the connection that registered it and only when that
//    connection may read the node or its parent (for a removal as they were
//    before it; for SET_PERMS the node before or after it, so that a watcher
//    losing or gaining its read hears of it); an event names the path as the
//    watch did (relative when registered relative); an event longer than the
//    payload limit is not sent;
//  - a removal fires for each node removed, children first: the top node to
//    every watch at or above it, the others only to a watch on exactly that
//    node; a watch below the top hears nothing of a node that was not there;
//  - a transaction's changes fire at its commit, one event per node changed,
//    in the order the transaction first accessed the nodes (so a removal's
//    top node before the nodes below it), which is the order the commit
//    writes them in, each node's events right after its write: each judged
//    by the node's permissions at that first access, after the commit, and
//    its parent's as the commit has left it by then (a parent accessed
//    later is still as it was); a node the commit removes by the first
//    alone;
//  - all of a request's events are queued before any is sent, and a watch
//    event identical to one still queued for the connection (not yet taken
//    by the peer) is not queued again, except a special name's: two watches
//    that name the same event for one change send it once, and a reader
//    must not count events;
//  - node permissions (GET_PERMS/SET_PERMS): the first entry names the owner
//    and what other domains may do, later entries single domains; domain 0
//    and the owner may do everything, but only domain 0 may give a node
//    another owner ("EPERM"; a special name's owner may give it away), and a
//    guest gives at most `node_perms` entries
//    ("ENOSPC"). SET_PERMS takes one entry per NUL after the path (bytes
//    after the last NUL do not count), reads each domain id as strtol with
//    base 0 does ("r010" is domain 8, "r0x1" domain 1), and answers
//    "ENOENT" when the owner is no domain of the machine (0 and the guest),
//    before it looks at the path. A new node takes its parent's permissions; one
//    that a guest creates is the guest's. A missing node answers "EACCES"
//    instead of "ENOENT" when its nearest existing ancestor does not allow
//    the access asked for. The root is "n0";
//  - the quotas of Quotas hold for guests only: a domain's connections share
//    them (a real guest has one connection, its ring). As on a real host a
//    guest may register one watch more than `watches` and open one
//    transaction more than `transactions`;
//  - the domain-management requests (INTRODUCE, RELEASE, RESUME, SET_TARGET,
//    CONTROL, IS_DOMAIN_INTRODUCED) answer "EACCES" to a guest; domain 0 gets,
//    once its tx_id is found, "ENOSYS", since this store has no domains to
//    introduce, except for IS_DOMAIN_INTRODUCED, which answers "T" for
//    domains 0, 1 and DOMID_SELF;
//  - transactions: a copy of the tree per transaction; its end with "T"
//    answers ENOMEM when the transaction failed, EAGAIN when a node it
//    accessed changed meanwhile, and, before that, ENOSPC when a guest's
//    transaction that created a node would leave a guest whose nodes it
//    changed owning `nodes` nodes or more, counting what it owns at the
//    commit and what the transaction changes
//    (inside it only the nodes the guest owns already count); a guest's
//    request that would make its transaction access more than
//    `transaction_nodes` nodes gets ENOSPC (EIO for a node below the one a
//    removal removes) and fails the transaction, and so does a guest's
//    record refused in it.
// The host command socket takes no path or value that a host's client could
// not send in one request (host_request_size): it drops a connection that
// sends one, and the host API throws.
// Nothing but a repeated event is dropped on the way out: what a connection
// has not read yet waits in its own queue (beyond a socket buffer of about a
// ring's size), so a slow or stalled reader never holds up the store or
// another connection. A connection whose queue grows past the output limit
// (8 MiB by default) is closed: its reader sees the end of the connection,
// never a silent gap in its events.
//
// The guest's domain is laid out as a toolstack does when the store starts,
// from the machine description's "xenstore" object (sim/README.md):
// "guest_readable" subtrees are "n0,r1", so the guest reads what domain 0
// writes below them; "guest_writable" subtrees are "n1", the guest's own;
// "vm_path" is written to the home's "vm" key; "quota" may change Quotas.
// Everything else is domain 0's alone.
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
  XS_INTRODUCE = 8,
  XS_RELEASE = 9,
  XS_GET_DOMAIN_PATH = 10,
  XS_WRITE = 11,
  XS_MKDIR = 12,
  XS_RM = 13,
  XS_SET_PERMS = 14,
  XS_WATCH_EVENT = 15,
  XS_ERROR = 16,
  XS_IS_DOMAIN_INTRODUCED = 17,
  XS_RESUME = 18,
  XS_SET_TARGET = 19,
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

// The payload of the request that a host's client sends for `path` (relative
// paths lead into the guest's home) and, for a write, `value`: the absolute
// path, its NUL and the value. No request carries more than kPayloadMax.
size_t host_request_size(const std::string &path, const std::string &value = {});

// The bytes a word of the host socket's text stands for: its answers escape
// "\\", "\n" and "\0", and a command may also give any byte as "\xHH".
// False on any other use of the backslash.
bool unescape_host_text(const std::string &s, std::string &out);

// What a guest may hold in the store, as a host's xenstored is set up with
// these numbers; domain 0 is held to none of it. Past a limit a write, a
// commit, a new transaction or a SET_PERMS with more entries gets "ENOSPC",
// a new watch "E2BIG".
// A node's record, as the real store counts it, is a 24-byte header, 8 bytes
// per permission entry, the value and each child's name with its NUL; a
// guest's request that would leave any record it writes at node_bytes or more
// (the node, or a parent that a new child makes longer) is refused, and
// fails its transaction.
// A transaction accesses each node it reads, writes, creates or removes (a
// removed node's subtree included), the parent whose children a creation or
// removal changes, the parent of a node that refuses the request, and a
// missing node it asks for with each ancestor up to the nearest existing
// one. The request that would access one node more gets "ENOSPC" ("EIO"
// when it is a node below the one a removal removes) and fails the
// transaction: its commit gets "ENOMEM".
struct Quotas {
  size_t nodes = 1000;              // nodes the domain owns; a guest's commit that creates one leaves fewer
  size_t node_bytes = 2048;         // one node's record: refused at this size
  size_t watches = 128;             // registered at once, and one more (129)
  size_t transactions = 10;         // open at once, and one more (11)
  size_t transaction_nodes = 1024;  // nodes one transaction accesses
  size_t node_perms = 5;            // permission entries a SET_PERMS gives
};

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
  // that xenhost talks to. The tree starts as the machine's description lays
  // out the guest's domain.
  explicit XenStore(const std::string &machine_dir, bool host_commands = false);
  ~XenStore();
  XenStore(const XenStore &) = delete;
  XenStore &operator=(const XenStore &) = delete;

  // ---- the tree, as the host (domain 0) sees it ----
  // Relative paths lead into the guest's home. An invalid path (the empty
  // one included) reads as absent, lists as empty, is not removed, and
  // throws std::invalid_argument on write, as does a write longer than one
  // request carries.
  std::optional<std::string> read(const std::string &path);
  void write(const std::string &path, const std::string &value);
  void remove(const std::string &path);
  std::vector<std::string> list(const std::string &path);
  std::map<std::string, std::string> dump();
  // What a saved store holds. Every node by its absolute path (so that
  // every name loads back, "@x" below the guest's home included) and its
  // value, each parent before its children and children in the order they
  // were created; load() replaces the tree with such a list (nodes it leaves
  // out are made as parents; relative paths lead into the guest's home),
  // skipping invalid paths and values longer than one request carries.
  std::vector<std::pair<std::string, std::string>> dump_in_order();
  void load(const std::vector<std::pair<std::string, std::string>> &nodes);
  // Every node's permissions by its absolute path, as comma-separated entries
  // ("n1", "n0,r1"), and the special names' ("@releaseDomain"); load_perms
  // takes a name starting with "@" as a special name and skips what is not a
  // node or not valid.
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
  // The next request of `type` whose first string is `path` (as the guest sent
  // it) takes effect but gets no reply, as a store that loses one answer.
  void miss_reply(uint32_t type, const std::string &path);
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
