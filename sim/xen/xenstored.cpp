// The simulated xenstored: a poll loop over the guest, wire and host command
// connections, and the tree with its watches and transactions behind one lock.
// Nothing here ever blocks on a peer: every send is non-blocking and what does
// not go out at once waits in the connection's queue until poll says it may.
#include "sim/xen/xenstored.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sim/core/sim_core.h"

namespace sim::xen {

const char kGuestHome[] = "/local/domain/1";

std::string Request::path() const {
  if (bytes.size() <= 16) return {};
  const char *p = reinterpret_cast<const char *>(bytes.data() + 16);
  return std::string(p, strnlen(p, bytes.size() - 16));
}

std::vector<uint8_t> frame(uint32_t type, const std::string &payload, uint32_t req_id, uint32_t tx_id) {
  std::vector<uint8_t> out(16 + payload.size());
  uint32_t hdr[4] = {type, req_id, tx_id, uint32_t(payload.size())};
  memcpy(out.data(), hdr, 16);
  memcpy(out.data() + 16, payload.data(), payload.size());
  return out;
}

namespace {

constexpr size_t kPathMax = 2048;
constexpr size_t kMaxCommandLine = 65536;  // a host command line without its newline
// The socket buffer of a guest or wire connection, about what a real store's
// ring with a guest holds: what the peer has not read beyond it waits in the
// connection's queue, where a repeated watch event is dropped.
constexpr int kSocketWindow = 4096;

// mode 0: as the umask leaves it.
int listen_on(const std::string &path, int type, mode_t mode = 0) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "xenstored: socket path too long: %s\n", path.c_str());
    abort();
  }
  strcpy(addr.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || (mode && chmod(path.c_str(), mode) != 0) ||
      listen(fd, 64) != 0) {
    perror("xenstored: listen");
    abort();
  }
  return fd;
}

bool at_or_below(const std::string &path, const std::string &top) {
  if (top == "/") return !path.empty() && path[0] == '/';
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string home_of(unsigned dom) { return "/local/domain/" + std::to_string(dom); }

constexpr unsigned kDomidSelf = 0x7FF0;

// The machine's domains: domain 0 and the guest.
bool domain_exists(unsigned dom) { return dom == 0 || dom == kGuestDomain; }

bool valid_chars(const std::string &p) {
  for (unsigned char ch : p)
    if (!isalnum(ch) || ch >= 0x80)
      if (ch != '-' && ch != '/' && ch != '_' && ch != '@') return false;
  return true;
}

// The bytes of an absolute path that count against kPathMax: below a
// domain's home those after "/local/domain/<id>/", else all of them. The id
// is read as scanf's "%5u" reads it: at most five characters, a sign
// included, and a digit at least ("-1" is one).
size_t counted_length(const std::string &abs) {
  static const char kDomains[] = "/local/domain/";
  const size_t prefix = sizeof(kDomains) - 1;
  if (abs.compare(0, prefix, kDomains) != 0) return abs.size();
  size_t at = prefix;
  if (at < abs.size() && (abs[at] == '-' || abs[at] == '+')) ++at;
  const size_t digits = at;
  while (at < prefix + 5 && at < abs.size() && isdigit(static_cast<unsigned char>(abs[at]))) ++at;
  if (at == digits || at >= abs.size() || abs[at] != '/') return abs.size();
  return abs.size() - (at + 1);
}

// A number in a request as C's atoi reads it: what is no number is 0, and
// what does not fit wraps as the store's unsigned fields take it.
uint32_t atoi_value(const std::string &s) { return uint32_t(strtol(s.c_str(), nullptr, 10)); }

// The absolute path that `p` names for a connection of domain `dom`, or ""
// when `p` is not a valid node name ("@..." names are no nodes).
std::string canonical(unsigned dom, const std::string &p) {
  if (p.empty() || p[0] == '@') return {};
  std::string abs = p[0] == '/' ? p : home_of(dom) + "/" + p;
  if (counted_length(abs) > kPathMax || !valid_chars(abs) || abs.find("//") != std::string::npos) return {};
  if (abs.size() > 1 && abs.back() == '/') return {};
  return abs;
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

// Splits a payload into its NUL-terminated strings; false when bytes follow
// the last NUL.
bool split(const std::string &payload, std::vector<std::string> &out) {
  out.clear();
  size_t at = 0;
  while (at < payload.size()) {
    size_t nul = payload.find('\0', at);
    if (nul == std::string::npos) return false;
    out.push_back(payload.substr(at, nul - at));
    at = nul + 1;
  }
  return true;
}

// ---- permissions ----

enum : unsigned { kRead = 1, kWrite = 2, kOwner = 4 };

struct Perm {
  char mode;  // 'n', 'r', 'w' or 'b'
  unsigned dom;
};
using Perms = std::vector<Perm>;

unsigned mode_bits(char m) { return m == 'r' ? kRead : m == 'w' ? kWrite : m == 'b' ? kRead | kWrite : 0; }

unsigned access_of(unsigned dom, const Perms &perms) {
  if (dom == 0 || perms.empty() || perms[0].dom == dom) return kRead | kWrite | kOwner;
  for (size_t i = 1; i < perms.size(); ++i)
    if (perms[i].dom == dom) return mode_bits(perms[i].mode);
  return mode_bits(perms[0].mode);
}

std::string perms_text(const Perms &perms) {
  std::string out;
  for (auto &p : perms) out += p.mode + std::to_string(p.dom) + '\0';
  return out;
}

// One entry as a real store reads it: a letter, then a domain id that
// strtol reads whole in the base its prefix gives ("r010" is domain 8,
// "r0x1" domain 1); an id that does not fit wraps as the store's unsigned
// field takes it.
bool parse_perm(const std::string &s, Perm &p) {
  if (s.size() < 2 || !s[0] || !strchr("nrwb", s[0])) return false;
  const char *id = s.c_str() + 1;
  char *end = nullptr;
  long v = strtol(id, &end, 0);
  if (end != s.c_str() + s.size()) return false;
  p = {s[0], unsigned(v)};
  return true;
}

// SET_PERMS's entries: one per NUL, bytes after the last one ignored; false
// when there is none or an entry is not valid.
bool parse_perms(const std::string &payload, Perms &out) {
  std::vector<std::string> entries;
  out.clear();
  split(payload, entries);
  if (entries.empty()) return false;
  for (auto &e : entries) {
    Perm p;
    if (!parse_perm(e, p)) return false;
    out.push_back(p);
  }
  return true;
}

// ---- the tree ----

struct Node {
  std::string value;
  Perms perms;
  uint64_t gen;                   // changes when the value, the perms or the list of children change
  std::vector<std::string> kids;  // the children's names, in the order they were created
};
using Tree = std::map<std::string, Node>;

// One change made inside a transaction, replayed on the live tree at commit.
struct Op {
  uint32_t type;  // XS_WRITE, XS_MKDIR, XS_RM or XS_SET_PERMS
  std::string path;
  std::string value;
  Perms perms;
};

// A node as a transaction first accessed it.
struct Accessed {
  std::string path;
  uint64_t gen;                // 0: absent
  std::optional<Perms> perms;  // none: absent
};

struct Transaction {
  Tree tree;                            // the transaction's own copy
  std::vector<Accessed> accessed;       // in the order first accessed
  std::map<std::string, size_t> index;  // path -> its entry in accessed
  std::vector<Op> ops;
  bool failed = false;  // an access or a record was refused: the commit answers ENOMEM
  // Per domain whose count of owned nodes a change altered (by naught too):
  // how many more it owns once committed. The commit holds each to the quota.
  std::map<unsigned, long> owned_delta;
  bool created = false;  // a guest's request created a node: the commit is held to the node quota
};

// One watch event of a change: the node it names, and what says who may hear
// of it.
struct Fired {
  std::string path;
  bool exact;                         // only a watch on exactly this node hears it
  std::optional<Perms> perms;         // the node's before a removal or SET_PERMS, or at a transaction's first access
  std::optional<Perms> parent_perms;  // with parent_given, the parent's as it was (none: not there)
  bool parent_given = false;          // else the parent is judged as the tree has it
  bool own_only = false;              // judged by perms alone, none meaning no one
};

struct Watch {
  std::string path;  // canonical, or a special "@..." name
  std::string token;
  bool relative;     // events name paths relative to the home
};

enum class Kind { Guest, Wire, Text };

struct Conn {
  int fd;
  int id;
  Kind kind;
  unsigned dom;
  std::string in;                      // bytes of an incomplete message or line
  std::deque<std::string> out;         // what the peer has not taken yet
  std::deque<bool> out_event;          // whether each of out is a watch event
  size_t out_off = 0;                  // sent bytes of out.front()
  size_t out_bytes = 0;                // unsent bytes in out
  std::set<std::string> queued_events;  // the watch events in out
  std::vector<Watch> watches;
  std::map<uint32_t, Transaction> txs;
  std::optional<std::string> text_watch;  // canonical path a host command connection watches
  bool dead = false;
  bool hung = false;  // hang_connection_at: nothing is answered or delivered any more
};

struct Msg {
  uint32_t type, req_id, tx_id;
  std::string payload;
};

std::string error_text(const char *name) { return std::string(name) + '\0'; }

}  // namespace

bool unescape_host_text(const std::string &s, std::string &out) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      o.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return false;
    if (s[i] == 'n') o.push_back('\n');
    else if (s[i] == '\\') o.push_back('\\');
    else if (s[i] == '0') o.push_back('\0');
    else if (s[i] == 'x' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      o.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      return false;
    }
  }
  out = std::move(o);
  return true;
}

struct XenStore::Impl {
  std::string dir;
  std::mutex mu;
  std::condition_variable changed;
  Tree tree;
  uint64_t gen = 0;
  std::vector<Change> history;
  std::vector<Request> log;
  std::vector<std::unique_ptr<Conn>> conns;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> scripted;
  std::vector<std::string> ack_replies{std::string("OK", 3)};
  size_t ack_next = 0;
  std::map<uint32_t, std::vector<uint8_t>> time_replies;
  bool silent = false;
  std::vector<std::pair<uint32_t, std::string>> missed;  // (type, path) whose next reply is lost
  std::optional<std::pair<uint32_t, std::string>> hang_at;  // type and path of the request that hangs its connection
  std::set<std::string> read_only;  // guest writes refused with EACCES
  std::map<std::string, Perms> specials{{"@introduceDomain", {{'n', 0}}}, {"@releaseDomain", {{'n', 0}}}};
  Quotas quotas;
  uint64_t seq = 0;
  uint32_t next_tx = 1;
  size_t output_limit = size_t(8) << 20;
  int accepted = 0;
  int next_id = 1;
  int guest_fd = -1, wire_fd = -1, host_fd = -1;
  int wake[2] = {-1, -1};
  bool stopping = false;
  std::thread loop;

  Impl() { tree["/"] = {"", {{'n', 0}}, ++gen, {}}; }

  // What a toolstack does when it builds the guest's domain, as the
  // description says (sim/README.md), and the store's quotas.
  void lay_out(const json &desc) {
    const json xs = desc.value("xenstore", json::object());
    const json q = xs.value("quota", json::object());
    quotas.nodes = q.value("nodes", quotas.nodes);
    quotas.node_bytes = q.value("node_bytes", quotas.node_bytes);
    quotas.watches = q.value("watches", quotas.watches);
    quotas.transactions = q.value("transactions", quotas.transactions);
    quotas.transaction_nodes = q.value("transaction_nodes", quotas.transaction_nodes);
    quotas.node_perms = q.value("node_perms", quotas.node_perms);
    create(tree, kGuestHome, 0);
    auto grant = [&](const char *list, const Perms &perms) {
      for (auto &entry : xs.value(list, json::array())) {
        std::string path = entry.is_string() ? canonical(kGuestDomain, entry.get<std::string>()) : "";
        if (path.empty()) {
          fprintf(stderr, "xenstored: %s: %s is not a path: skipped\n", list, entry.dump().c_str());
          continue;
        }
        create(tree, path, 0);
        tree[path].perms = perms;
      }
    };
    grant("guest_readable", {{'n', 0}, {'r', kGuestDomain}});
    std::string vm = xs.value("vm_path", "");
    if (!vm.empty()) {
      std::string key = std::string(kGuestHome) + "/vm";
      create(tree, key, 0);
      tree[key].value = vm;
    }
    grant("guest_writable", {{'n', kGuestDomain}});
  }

  // The host's name of a node: relative below the guest's home.
  static std::string shown(const std::string &path) {
    size_t n = strlen(kGuestHome);
    if (path.size() > n && path.compare(0, n, kGuestHome) == 0 && path[n] == '/') return path.substr(n + 1);
    return path;
  }

  // ---- output (mu held) ----

  // Queues a message; deliver() sends it once the request or change that
  // made it is done, so that all of one request's events are queued before
  // any goes out. event: a watch event, which is not queued again while the
  // same event still waits for the connection.
  void enqueue(Conn &c, std::string bytes, bool event = false) {
    if (c.dead || c.hung) return;
    if (event && !c.queued_events.insert(bytes).second) return;
    c.out_bytes += bytes.size();
    c.out.push_back(std::move(bytes));
    c.out_event.push_back(event);
  }

  // Sends what every connection has queued as far as its socket takes it;
  // the rest waits for poll. A connection past the output limit is closed.
  void deliver() {
    for (auto &c : conns) {
      if (c->dead || c->out.empty()) continue;
      flush(*c);
      if (c->out_bytes > output_limit) {
        fprintf(stderr, "xenstored: connection %d left %zu bytes unread: closing it\n", c->id, c->out_bytes);
        kill(*c);
      } else if (!c->out.empty()) {
        poke();
      }
    }
  }

  void enqueue(Conn &c, const std::vector<uint8_t> &bytes) { enqueue(c, std::string(bytes.begin(), bytes.end())); }

  void flush(Conn &c) {
    while (!c.dead && !c.out.empty()) {
      const std::string &m = c.out.front();
      ssize_t n = ::send(c.fd, m.data() + c.out_off, m.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        kill(c);
        return;
      }
      c.out_off += size_t(n);
      c.out_bytes -= size_t(n);
      if (c.out_off == m.size()) {
        if (c.out_event.front()) c.queued_events.erase(m);
        c.out.pop_front();
        c.out_event.pop_front();
        c.out_off = 0;
      }
    }
  }

  // Ends a connection: from now on it gets nothing; the loop closes it.
  void kill(Conn &c) {
    c.dead = true;
    c.watches.clear();
    c.txs.clear();
    c.text_watch.reset();
    c.out.clear();
    c.out_event.clear();
    c.queued_events.clear();
    c.out_bytes = 0;
    poke();
  }

  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->dead) {
        close((*it)->fd);
        it = conns.erase(it);
        changed.notify_all();
      } else {
        ++it;
      }
    }
  }

  // ---- the tree (mu held) ----

  static uint64_t gen_of(const Tree &t, const std::string &path) {
    auto it = t.find(path);
    return it == t.end() ? 0 : it->second.gen;
  }

  static void note(Transaction *tx, const Tree &t, const std::string &path) {
    if (!tx || tx->index.count(path)) return;
    tx->index[path] = tx->accessed.size();
    auto it = t.find(path);
    if (it == t.end()) tx->accessed.push_back({path, 0, std::nullopt});
    else tx->accessed.push_back({path, it->second.gen, it->second.perms});
  }

  // The nodes a lookup of `path` for `need` by `dom` reads: the node and,
  // when it is missing or refuses the access, its parent and each ancestor
  // up to the nearest existing one, which say whether the connection may
  // learn why (and a creation's parent).
  static std::vector<std::string> consulted(const Tree &t, unsigned dom, const std::string &path, unsigned need) {
    std::vector<std::string> out{path};
    auto it = t.find(path);
    if (it != t.end()) {
      if ((access_of(dom, it->second.perms) & need) != need && path != "/") out.push_back(parent_of(path));
      return out;
    }
    for (std::string p = path; !t.count(p);) {
      p = parent_of(p);
      out.push_back(p);
    }
    return out;
  }

  // The nodes below `path` that its removal reads, in the order a real store
  // walks them: each node before its children.
  static std::vector<std::string> below(const Tree &t, const std::string &path) {
    std::vector<std::string> out;
    std::vector<std::string> todo{path};
    while (!todo.empty()) {
      std::string at = todo.back();
      todo.pop_back();
      auto it = t.find(at);
      if (it == t.end()) continue;
      if (at != path) out.push_back(at);
      for (auto k = it->second.kids.rbegin(); k != it->second.kids.rend(); ++k) todo.push_back(at + "/" + *k);
    }
    return out;
  }

  // Notes `paths` as accessed when the transaction may access them too;
  // false, with the transaction failed, when it may not.
  bool access(const Conn &c, Transaction *tx, const Tree &t, const std::vector<std::string> &paths) const {
    if (!accesses_fit(c, tx, paths)) return false;
    for (auto &p : paths) note(tx, t, p);
    return true;
  }

  // Whether a guest's transaction may access `paths` too: it accesses at
  // most transaction_nodes nodes. One refused access fails the transaction.
  bool accesses_fit(const Conn &c, Transaction *tx, const std::vector<std::string> &paths) const {
    if (!tx || c.dom == 0) return true;
    size_t fresh = 0;
    for (auto &p : paths) fresh += !tx->index.count(p);
    if (tx->accessed.size() + fresh <= quotas.transaction_nodes) return true;
    tx->failed = true;
    return false;
  }

  // The nearest existing node at or above `path`.
  static const Node &nearest(const Tree &t, std::string path) {
    for (;;) {
      auto it = t.find(path);
      if (it != t.end()) return it->second;
      path = parent_of(path);
    }
  }

  // Creates `path` and its missing ancestors. New nodes take their parent's
  // permissions; an unprivileged domain owns what it creates.
  void create(Tree &t, const std::string &path, unsigned dom) {
    if (path == "/" || t.count(path)) return;
    std::string parent = parent_of(path);
    create(t, parent, dom);
    Node &p = t[parent];
    Perms perms = p.perms;
    if (dom != 0 && !perms.empty()) perms[0].dom = dom;
    p.kids.push_back(path.substr(parent.size() == 1 ? 1 : parent.size() + 1));
    p.gen = ++gen;
    t[path] = {"", perms, ++gen, {}};
  }

  // The nodes that creating `path` adds: it and its missing ancestors.
  static size_t missing_nodes(const Tree &t, std::string path) {
    size_t n = 0;
    for (; !t.count(path); path = parent_of(path)) ++n;
    return n;
  }

  static bool owns(const Node &n, unsigned dom) { return !n.perms.empty() && n.perms[0].dom == dom; }

  static size_t owned_by(const Tree &t, unsigned dom) {
    size_t n = 0;
    for (auto &kv : t) n += owns(kv.second, dom);
    return n;
  }

  // Adds to `delta` what `op`, about to change `t`, does to the count of
  // nodes each owner has: a creation counts for the new nodes' owner, a
  // removal against each removed node's, new permissions against the old
  // owner and for the new one.
  static void count_owners(const Tree &t, const Op &op, unsigned dom, std::map<unsigned, long> &delta) {
    auto it = t.find(op.path);
    if (op.type == XS_SET_PERMS) {
      if (!it->second.perms.empty()) --delta[it->second.perms[0].dom];
      if (!op.perms.empty()) ++delta[op.perms[0].dom];
    } else if (op.type == XS_RM) {
      if (it == t.end()) return;
      std::vector<std::string> gone = below(t, op.path);
      gone.push_back(op.path);
      for (auto &p : gone) {
        const Perms &perms = t.at(p).perms;
        if (!perms.empty()) --delta[perms[0].dom];
      }
    } else if (it == t.end()) {
      const Perms &perms = nearest(t, op.path).perms;
      if (!perms.empty()) delta[dom != 0 ? dom : perms[0].dom] += long(missing_nodes(t, op.path));
    }
  }

  // A commit's events: one per node changed, however often, in the order the
  // transaction first accessed the nodes, which is the order a real store
  // writes them in, firing each node's watches right after its write. Each
  // is judged by the node's permissions at that first access, its
  // permissions after the commit and its parent's when the node is written:
  // a parent written later is still as it was (each accessed node was as the
  // transaction first found it until the commit). A node the commit removes
  // is judged by the first alone.
  std::vector<Fired> committed(const Transaction &done, const std::vector<Fired> &events) const {
    std::map<std::string, bool> exact;  // node -> heard only by a watch on exactly it
    for (auto &f : events) {
      auto it = exact.find(f.path);
      if (it == exact.end()) exact[f.path] = f.exact;
      else it->second = it->second && f.exact;
    }
    std::vector<Fired> out;
    for (size_t i = 0; i < done.accessed.size(); ++i) {
      const Accessed &a = done.accessed[i];
      auto it = exact.find(a.path);
      if (it == exact.end()) continue;
      Fired f{a.path, it->second, a.perms, std::nullopt};
      f.own_only = !tree.count(a.path);
      auto parent = done.index.find(parent_of(a.path));
      if (a.path != "/" && parent != done.index.end() && parent->second > i) {
        f.parent_perms = done.accessed[parent->second].perms;
        f.parent_given = true;
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  // Removes `path` and everything below it, children first. With `events`,
  // each node removed fires as it goes, judged by its own and its parent's
  // permissions before the removal: the top node to every watch at or above
  // it, the others only to a watch on exactly that node. So every watch hears
  // one removal once, and a watch below it only of a node that was there.
  static void erase_subtree(Tree &t, const std::string &path, const Perms &parent_perms, bool top,
                            std::vector<Fired> *events) {
    auto it = t.find(path);
    if (it == t.end()) return;
    std::vector<std::string> kids = it->second.kids;
    Perms perms = it->second.perms;
    for (auto &k : kids) erase_subtree(t, path == "/" ? "/" + k : path + "/" + k, perms, false, events);
    if (events) {
      Fired f{path, !top, perms, parent_perms};
      f.parent_given = true;
      events->push_back(std::move(f));
    }
    t.erase(path);
  }

  // Each of these applies one change to `t` after its checks passed (in a
  // transaction the nodes it accesses are noted by then); on the live tree
  // (tx null) the change is recorded and its watch events are added to
  // `events`, to be fired once the request is done.
  void apply(Tree &t, Transaction *tx, const Op &op, unsigned dom, int conn, std::vector<Fired> &events) {
    bool live = tx == nullptr;
    switch (op.type) {
      case XS_WRITE:
      case XS_MKDIR: {
        bool existed = t.count(op.path) != 0;
        if (op.type == XS_MKDIR && existed) return;
        create(t, op.path, dom);
        Node &n = t[op.path];
        if (op.type == XS_WRITE) n.value = op.value;
        n.gen = ++gen;
        if (live) {
          events.push_back({op.path, false, std::nullopt, std::nullopt});
          record(op.path, n.value, conn, false);
        }
        break;
      }
      case XS_RM: {
        auto it = t.find(op.path);
        if (it == t.end()) return;
        std::string parent = parent_of(op.path);
        erase_subtree(t, op.path, t[parent].perms, true, live ? &events : nullptr);
        Node &p = t[parent];
        std::string name = op.path.substr(parent.size() == 1 ? 1 : parent.size() + 1);
        p.kids.erase(std::remove(p.kids.begin(), p.kids.end(), name), p.kids.end());
        p.gen = ++gen;
        if (live) record(op.path, std::nullopt, conn, true);
        break;
      }
      case XS_SET_PERMS: {
        Node &n = t[op.path];
        // Judged with the permissions it had as well as the new ones.
        if (live) events.push_back({op.path, false, n.perms, std::nullopt});
        n.perms = op.perms;
        n.gen = ++gen;
        if (live) record(op.path, n.value, conn, false);
        break;
      }
    }
    if (tx) tx->ops.push_back(op);
  }

  // One change of the live tree, its watch events fired.
  void change(const Op &op, unsigned dom, int conn) {
    std::vector<Fired> events;
    apply(tree, nullptr, op, dom, conn, events);
    fire(events);
  }

  void record(const std::string &path, const std::optional<std::string> &value, int conn, bool removed) {
    history.push_back({++seq, shown(path), value, conn});
    for (auto &c : conns) {
      if (c->dead || c->kind != Kind::Text || !c->text_watch || !at_or_below(path, *c->text_watch)) continue;
      enqueue(*c, "EVENT " + escape(shown(path)) + (removed ? std::string(" <removed>") : " " + escape(*value)) + "\n");
    }
    changed.notify_all();
  }

  // Whether a connection of `dom` may hear of a change: it may read the node
  // as it was (f.perms) or as it is now, or its parent. So a watcher hears
  // of a SET_PERMS that takes its read away and of one that gives it.
  bool permitted(unsigned dom, const Fired &f) const {
    if (f.perms && (access_of(dom, *f.perms) & kRead)) return true;
    if (f.own_only) return false;
    auto now = tree.find(f.path);
    if (now != tree.end() && (access_of(dom, now->second.perms) & kRead)) return true;
    if (f.path == "/") return false;
    if (f.parent_given) return f.parent_perms && (access_of(dom, *f.parent_perms) & kRead);
    auto parent = tree.find(parent_of(f.path));
    return parent != tree.end() && (access_of(dom, parent->second.perms) & kRead);
  }

  void fire(const std::vector<Fired> &events) {
    for (auto &f : events) {
      for (auto &c : conns) {
        if (c->dead || c->kind == Kind::Text || !permitted(c->dom, f)) continue;
        for (auto &w : c->watches)
          if (f.exact ? w.path == f.path : at_or_below(f.path, w.path)) send_event(*c, w, f.path);
      }
    }
  }

  // An event that would not fit a payload is not sent: no reader could take it.
  // One that is still queued for the connection is not queued again, except
  // a special name's.
  void send_event(Conn &c, const Watch &w, const std::string &path) {
    std::string name = path;
    std::string home = home_of(c.dom);
    if (w.relative && path.size() > home.size() && path.compare(0, home.size(), home) == 0) name = path.substr(home.size() + 1);
    std::string payload = name + '\0' + w.token + '\0';
    if (payload.size() > kPayloadMax) return;
    auto bytes = frame(XS_WATCH_EVENT, payload);
    enqueue(c, std::string(bytes.begin(), bytes.end()), path[0] != '@');
  }

  static std::vector<std::string> children(const Tree &t, const std::string &path) {
    auto it = t.find(path);
    return it == t.end() ? std::vector<std::string>{} : it->second.kids;
  }

  // ---- permissions and quotas (mu held) ----

  // The error for a missing node: a connection that may not `need` its
  // nearest existing ancestor is not told that it is missing.
  static const char *missing(const Tree &t, unsigned dom, const std::string &path, unsigned need) {
    return (access_of(dom, nearest(t, path).perms) & need) ? "ENOENT" : "EACCES";
  }

  // The size of a node's record, which a guest's quota counts as the real
  // store does: a 24-byte header, 8 bytes per permission entry, the value and
  // each child's name with its NUL.
  static size_t record_bytes(size_t perms, size_t value, size_t kids) { return 24 + 8 * perms + value + kids; }
  static size_t kids_bytes(const Node &n) {
    size_t bytes = 0;
    for (auto &k : n.kids) bytes += k.size() + 1;
    return bytes;
  }

  // Whether every record that `op` writes stays under the quota: the node,
  // and on a creation each new ancestor and the existing one that gains a
  // child.
  bool records_fit(const Tree &t, const Op &op) const {
    if (op.type == XS_RM) return true;
    const size_t limit = quotas.node_bytes;
    size_t value = op.type == XS_WRITE ? op.value.size() : 0;
    auto it = t.find(op.path);
    if (it != t.end()) {
      const Node &n = it->second;
      if (op.type == XS_MKDIR) return true;
      size_t perms = op.type == XS_SET_PERMS ? op.perms.size() : n.perms.size();
      if (op.type == XS_SET_PERMS) value = n.value.size();
      return record_bytes(perms, value, kids_bytes(n)) < limit;
    }
    std::string child = op.path;
    while (!t.count(parent_of(child))) child = parent_of(child);
    std::string parent = parent_of(child);
    const Node &above = t.at(parent);
    size_t name = child.size() - (parent.size() == 1 ? 1 : parent.size() + 1);
    if (record_bytes(above.perms.size(), above.value.size(), kids_bytes(above) + name + 1) >= limit) return false;
    // New nodes take the existing ancestor's entries; each between holds one child.
    size_t perms = above.perms.size();
    for (std::string p = op.path; p != child; p = parent_of(p)) {
      size_t kid = p.size() - parent_of(p).size();  // the name and its NUL
      if (record_bytes(perms, 0, kid) >= limit) return false;
    }
    return record_bytes(perms, value, 0) < limit;
  }

  // The request types that a connection of this kind serves (beside the
  // guest's time requests and the requests that take no transaction).
  static bool serves(const Conn &c, uint32_t type) {
    switch (type) {
      case XS_DIRECTORY:
      case XS_READ:
      case XS_GET_PERMS:
      case XS_TRANSACTION_START:
      case XS_TRANSACTION_END:
      case XS_GET_DOMAIN_PATH:
      case XS_WRITE:
      case XS_MKDIR:
      case XS_RM:
      case XS_SET_PERMS:
      case XS_WRITE_ACK:  // RESET_WATCHES on the standard socket
        return true;
      case XS_DIRECTORY_PART:
        return c.kind == Kind::Wire;
      default:
        return false;
    }
  }

  size_t watches_of(unsigned dom) const {
    size_t n = 0;
    for (auto &c : conns)
      if (!c->dead && c->kind != Kind::Text && c->dom == dom) n += c->watches.size();
    return n;
  }

  size_t transactions_of(unsigned dom) const {
    size_t n = 0;
    for (auto &c : conns)
      if (!c->dead && c->kind != Kind::Text && c->dom == dom) n += c->txs.size();
    return n;
  }

  // ---- requests (mu held) ----

  void handle(Conn &c, const Msg &m, const std::vector<uint8_t> &raw) {
    take_request(c, m, raw);
    deliver();
  }

  void take_request(Conn &c, const Msg &m, const std::vector<uint8_t> &raw) {
    log.push_back({c.id, m.type, raw});
    changed.notify_all();
    if (silent || c.hung) return;
    if (hang_at && c.kind == Kind::Guest && m.type == hang_at->first && m.payload.c_str() == hang_at->second) {
      c.hung = true;
      hang_at.reset();
      return;
    }
    bool initial_event = false;
    std::vector<uint8_t> reply = answer(c, m, initial_event);
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (it->first == 0 || it->first == m.type) {
        reply = it->second;
        scripted.erase(it);
        break;
      }
    }
    for (auto it = missed.begin(); it != missed.end(); ++it) {
      if (it->first == m.type && it->second == m.payload.substr(0, m.payload.find('\0'))) {
        missed.erase(it);
        return;
      }
    }
    enqueue(c, reply);
    if (initial_event && !c.watches.empty()) send_event(c, c.watches.back(), c.watches.back().path);
  }

  std::vector<uint8_t> answer(Conn &c, const Msg &m, bool &initial_event) {
    const std::string ok("OK", 3);
    auto error = [&](const char *name) { return frame(XS_ERROR, error_text(name), m.req_id, m.tx_id); };
    auto reply = [&](const std::string &payload) { return frame(m.type, payload, m.req_id, m.tx_id); };
    bool guest = c.kind == Kind::Guest;

    if (guest && (m.type == XS_SYN_TIME || m.type == XS_FREE_TIME)) {
      auto it = time_replies.find(m.type);
      if (it != time_replies.end()) return it->second;
      int64_t v = m.type == XS_SYN_TIME ? host_unix_ns(dir) : guest_offset_ns(dir);
      std::string text = std::to_string(v);
      return std::vector<uint8_t>(text.begin(), text.end());
    }

    std::vector<std::string> args;
    bool terminated = split(m.payload, args);

    // Requests that take no transaction: their tx_id is not looked at.
    switch (m.type) {
      case XS_WATCH:
      case XS_UNWATCH: {
        // Its NUL-terminated strings: bytes behind the last NUL do not count.
        if (args.size() != 2) return error("EINVAL");
        Watch w{args[0], args[1], false};
        bool valid = true;
        if (w.path.empty() || w.path[0] != '@') {
          w.relative = !w.path.empty() && w.path[0] != '/';
          w.path = canonical(c.dom, args[0]);
          valid = !w.path.empty();
        } else {
          valid = w.path.size() <= kPathMax;
        }
        auto same = [&](const Watch &o) { return o.path == w.path && o.token == w.token; };
        auto it = std::find_if(c.watches.begin(), c.watches.end(), same);
        if (m.type == XS_UNWATCH) {
          if (!valid || it == c.watches.end()) return error("ENOENT");
          c.watches.erase(it);
          return reply(ok);
        }
        if (!valid) return error("EINVAL");
        if (it != c.watches.end()) return error("EEXIST");
        if (c.dom != 0 && watches_of(c.dom) > quotas.watches) return error("E2BIG");
        c.watches.push_back(w);
        initial_event = true;
        return reply(ok);
      }
      case XS_CONTROL:
      case XS_INTRODUCE:
      case XS_RELEASE:
      case XS_RESUME:
      case XS_SET_TARGET:
      case XS_IS_DOMAIN_INTRODUCED: {
        if (c.dom != 0) return error("EACCES");
        // Past the privilege check, a transaction named is looked up as for
        // any request but a watch's, though none of these uses it.
        if (m.tx_id != 0 && !c.txs.count(m.tx_id)) return error("ENOENT");
        if (m.type != XS_IS_DOMAIN_INTRODUCED) return error("ENOSYS");
        if (!terminated || args.size() != 1) return error("EINVAL");
        uint32_t dom = atoi_value(args[0]);
        bool known = domain_exists(dom) || dom == kDomidSelf;
        return reply(known ? std::string("T", 2) : std::string("F", 2));
      }
    }
    // A type this socket does not serve is refused before its transaction is
    // looked for.
    if (!serves(c, m.type)) return error("ENOSYS");

    Transaction *tx = nullptr;
    if (m.tx_id != 0) {
      auto it = c.txs.find(m.tx_id);
      if (it == c.txs.end()) return error("ENOENT");
      tx = &it->second;
    }
    Tree &t = tx ? tx->tree : tree;

    // The node named by a request whose payload is one path and its NUL.
    auto one_path = [&](std::string &path) {
      if (!terminated || args.size() != 1) return false;
      path = canonical(c.dom, args[0]);
      return !path.empty();
    };
    // The node named by a request whose payload starts with a path and its NUL.
    auto first_path = [&](std::string &path, std::string &rest) {
      size_t nul = m.payload.find('\0');
      if (nul == std::string::npos) return false;
      path = canonical(c.dom, m.payload.substr(0, nul));
      rest = m.payload.substr(nul + 1);
      return !path.empty();
    };

    // The node at `path` if this connection may read it: nullptr and the
    // error text otherwise. What the lookup consults counts for the
    // transaction's conflicts.
    auto readable = [&](const std::string &path, const char **why) -> const Node * {
      if (!access(c, tx, t, consulted(t, c.dom, path, kRead))) {
        *why = "ENOSPC";
        return nullptr;
      }
      auto it = t.find(path);
      if (it == t.end()) *why = missing(t, c.dom, path, kRead);
      else *why = access_of(c.dom, it->second.perms) & kRead ? nullptr : "EACCES";
      return *why ? nullptr : &it->second;
    };
    std::string path;
    const char *why = nullptr;
    const Node *node = nullptr;

    switch (m.type) {
      case XS_READ:
        if (!one_path(path)) return error("EINVAL");
        if (!(node = readable(path, &why))) return error(why);
        return reply(node->value);
      case XS_GET_PERMS:
        // Only SET_PERMS knows the special names: they are no node here.
        if (!one_path(path)) return error("EINVAL");
        if (!(node = readable(path, &why))) return error(why);
        return reply(perms_text(node->perms));
      case XS_DIRECTORY: {
        if (!one_path(path)) return error("EINVAL");
        if (!(node = readable(path, &why))) return error(why);
        std::string out;
        for (auto &name : node->kids) out += name + '\0';
        if (out.size() > kPayloadMax) return error("E2BIG");
        return reply(out);
      }
      case XS_WRITE:
      case XS_MKDIR:
      case XS_RM:
      case XS_SET_PERMS:
        break;
      case XS_TRANSACTION_START: {
        if (tx) return error("EBUSY");
        if (c.dom != 0 && transactions_of(c.dom) > quotas.transactions) return error("ENOSPC");
        uint32_t id = next_tx++;
        if (next_tx == 0) next_tx = 1;
        c.txs[id].tree = tree;
        return reply(std::to_string(id) + '\0');
      }
      case XS_TRANSACTION_END: {
        if (!terminated || args.size() != 1 || (args[0] != "T" && args[0] != "F")) return error("EINVAL");
        if (!tx) return error("ENOENT");
        Transaction done = std::move(*tx);
        c.txs.erase(m.tx_id);
        if (args[0] == "F") return reply(ok);
        if (done.failed) return error("ENOMEM");
        // Only a guest's transaction that created a node is held to the
        // quota; before the conflicts are looked for, by what each guest owns
        // now and what the transaction changes of it.
        for (auto &[dom, delta] : done.owned_delta)
          if (done.created && dom != 0 && domain_exists(dom) &&
              long(owned_by(tree, dom)) + delta >= long(quotas.nodes))
            return error("ENOSPC");
        for (auto &a : done.accessed)
          if (gen_of(tree, a.path) != a.gen) return error("EAGAIN");
        std::vector<Fired> events;
        for (auto &op : done.ops) apply(tree, nullptr, op, c.dom, c.id, events);
        fire(committed(done, events));
        return reply(ok);
      }
      case XS_GET_DOMAIN_PATH:
        if (!terminated || args.size() != 1) return error("EINVAL");
        return reply(home_of(atoi_value(args[0])) + '\0');
      case XS_RESET_WATCHES:
        if (guest) break;  // the acknowledged write, below
        c.watches.clear();
        c.txs.clear();
        return reply(ok);
      case XS_DIRECTORY_PART: {
        // Two NUL-terminated strings; bytes after the second do not count.
        if (args.size() != 2) return error("EINVAL");
        path = canonical(c.dom, args[0]);
        if (path.empty()) return error("EINVAL");
        if (!(node = readable(path, &why))) return error(why);
        // The offset is read as C's atoi reads it: what is no number is 0, and
        // a negative one is past any list.
        uint32_t offset = atoi_value(args[1]);
        std::string all;
        for (auto &name : node->kids) all += name + '\0';
        std::string out = std::to_string(node->gen) + '\0';
        size_t room = kPayloadMax - out.size() - 1;
        size_t at = std::min<size_t>(offset, all.size()), take = 0;
        // Whole names only, and the empty name that ends the list when it fits.
        while (at + take < all.size()) {
          size_t len = all.find('\0', at + take) + 1 - (at + take);
          if (take + len > room) break;
          take += len;
        }
        out += all.substr(at, take);
        if (at + take == all.size()) out += '\0';
        return reply(out);
      }
      default:
        return error("ENOSYS");
    }

    // The changes.
    std::string rest;
    Op op{m.type == XS_WRITE_ACK ? uint32_t(XS_WRITE) : m.type, "", "", {}};
    // A guest's entries are counted before anything else is looked at.
    if (op.type == XS_SET_PERMS && c.dom != 0 && args.size() > quotas.node_perms + 1) return error("ENOSPC");
    if (op.type == XS_SET_PERMS) {
      // The entries are read, and their owner looked for, before the path.
      size_t nul = m.payload.find('\0');
      if (nul == std::string::npos || !parse_perms(m.payload.substr(nul + 1), op.perms)) return error("EINVAL");
      if (!domain_exists(op.perms[0].dom)) return error("ENOENT");
      auto special = specials.find(m.payload.substr(0, nul));
      if (special != specials.end()) {
        // Its owner may give it away: only a node's owner stays as it is.
        if (!(access_of(c.dom, special->second) & kOwner)) return error("EACCES");
        special->second = op.perms;
        return reply(ok);
      }
    }
    if (op.type == XS_WRITE || op.type == XS_SET_PERMS) {
      if (!first_path(path, rest)) return error("EINVAL");
    } else if (!one_path(path)) {
      return error("EINVAL");
    }
    op.path = path;
    if (op.type == XS_WRITE) op.value = rest;
    unsigned need = op.type == XS_SET_PERMS ? kWrite | kOwner : kWrite;
    if (!access(c, tx, t, consulted(t, c.dom, path, need))) return error("ENOSPC");
    auto it = t.find(path);
    if (op.type == XS_RM) {
      if (it == t.end()) {
        if (!(access_of(c.dom, nearest(t, path).perms) & kWrite)) return error("EACCES");
        return t.count(parent_of(path)) ? reply(ok) : error("ENOENT");
      }
      if (!(access_of(c.dom, it->second.perms) & kWrite)) return error("EACCES");
      // Asked of one who may write it.
      if (path == "/") return error("EINVAL");
      // The parent is read before the walk below; a node the walk cannot
      // read is a corrupt store to a real one.
      if (!access(c, tx, t, {parent_of(path)})) return error("ENOSPC");
      if (!access(c, tx, t, below(t, path))) return error("EIO");
    } else if (op.type == XS_SET_PERMS) {
      if (it == t.end()) return error(missing(t, c.dom, path, kWrite));
      if (!(access_of(c.dom, it->second.perms) & kOwner)) return error("EACCES");
      if (c.dom != 0 && op.perms[0].dom != it->second.perms[0].dom) return error("EPERM");
    } else if (!(access_of(c.dom, nearest(t, path).perms) & kWrite)) {
      return error("EACCES");
    }
    if (op.type == XS_WRITE && c.dom != 0 && read_only.count(path)) return error("EACCES");
    bool creates = it == t.end() && (op.type == XS_WRITE || op.type == XS_MKDIR);
    // Inside a transaction only the nodes the domain owns already count: its
    // commit is held to the quota.
    if (c.dom != 0 && creates &&
        (tx ? owned_by(tree, c.dom) >= quotas.nodes : owned_by(t, c.dom) + missing_nodes(t, path) > quotas.nodes))
      return error("ENOSPC");
    // A real store refuses the record only once it has taken the write into
    // the transaction, which it cannot take back: the transaction fails.
    if (c.dom != 0 && !records_fit(t, op)) {
      if (tx) tx->failed = true;
      return error("ENOSPC");
    }
    if (m.type == XS_WRITE_ACK) {
      std::string answer = ack_replies[std::min(ack_next, ack_replies.size() - 1)];
      ++ack_next;
      if (answer != ok) return reply(answer);
    }
    if (tx) {
      count_owners(t, op, c.dom, tx->owned_delta);
      tx->created = tx->created || (creates && c.dom != 0);
      std::vector<Fired> none;
      apply(t, tx, op, c.dom, c.id, none);
    } else {
      change(op, c.dom, c.id);
    }
    return reply(ok);
  }

  // ---- host text commands (mu held) ----

  // A command is one line: a verb, a path and, for write, the value after
  // the path's space. The path and the value carry any byte escaped as
  // answers do ("\\", "\n", "\0") or as "\xHH"; a raw space ends the path.
  std::string command(Conn &h, const std::string &line) {
    std::string verb = line.substr(0, line.find(' '));
    std::string args = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    std::string name = args.substr(0, args.find(' '));
    std::string value = args.size() > name.size() ? args.substr(name.size() + 1) : "";
    if (!unescape_host_text(name, name) || !unescape_host_text(value, value) || !unescape_host_text(args, args))
      return "ERR EINVAL\n";
    std::string path = canonical(kGuestDomain, name);
    if (verb == "read" || verb == "write" || verb == "rm" || verb == "ls" || verb == "watch") {
      // As a real store drops a client that sends more than a request carries.
      size_t payload = host_request_size(name, verb == "write" ? value : std::string());
      if (payload > kPayloadMax) {
        drop_oversized(h, payload);
        return {};
      }
      if (path.empty()) return "ERR EINVAL\n";
    }
    if (verb == "read") {
      auto it = tree.find(path);
      return it == tree.end() ? "ERR ENOENT\n" : "OK " + escape(it->second.value) + "\n";
    }
    if (verb == "write") {
      change({XS_WRITE, path, value, {}}, 0, -1);
      return "OK\n";
    }
    if (verb == "rm") {
      if (path == "/") return "ERR EINVAL\n";
      if (!tree.count(path)) return tree.count(parent_of(path)) ? "OK\n" : "ERR ENOENT\n";
      change({XS_RM, path, "", {}}, 0, -1);
      return "OK\n";
    }
    if (verb == "ls") {
      if (!tree.count(path)) return "ERR ENOENT\n";
      auto names = children(tree, path);
      std::string out = "OK " + std::to_string(names.size()) + "\n";
      for (auto &n : names) out += escape(n) + "\n";
      return out;
    }
    if (verb == "dump") {
      std::string out = "OK " + std::to_string(tree.size()) + "\n";
      for (auto &kv : tree) out += escape(shown(kv.first)) + " = " + escape(kv.second.value) + "\n";
      return out;
    }
    if (verb == "watch") {
      h.text_watch = path;
      auto it = tree.find(path);
      return "EVENT " + escape(shown(path)) + (it == tree.end() ? std::string(" <absent>") : " " + escape(it->second.value)) +
             "\n";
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
      std::vector<int> ids;  // the connection of each pollfd, -1 for the others
      {
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return;
        reap();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({guest_fd, POLLIN, 0});
        fds.push_back({wire_fd, POLLIN, 0});
        if (host_fd >= 0) fds.push_back({host_fd, POLLIN, 0});
        ids.assign(fds.size(), -1);
        for (auto &c : conns) {
          fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
          ids.push_back(c->id);
        }
      }
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      std::lock_guard<std::mutex> g(mu);
      if (stopping) return;
      if (fds[0].revents) {
        char ch;
        while (::read(wake[0], &ch, 1) > 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (ids[i] < 0) {
          accept_on(fds[i].fd);
          continue;
        }
        Conn *c = find_conn(ids[i]);
        if (!c || c->dead) continue;
        if (fds[i].revents & POLLOUT) flush(*c);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve(*c, buf);
      }
    }
  }

  Conn *find_conn(int id) {
    for (auto &c : conns)
      if (c->id == id) return c.get();
    return nullptr;
  }

  void accept_on(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Kind kind = listen_fd == guest_fd ? Kind::Guest : listen_fd == wire_fd ? Kind::Wire : Kind::Text;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_id++;
    c->kind = kind;
    c->dom = kind == Kind::Guest ? kGuestDomain : 0;
    if (kind != Kind::Text) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketWindow, sizeof(kSocketWindow));
    conns.push_back(std::move(c));
    if (kind != Kind::Text) ++accepted;
    changed.notify_all();
  }

  void serve(Conn &c, std::vector<char> &buf) {
    ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      kill(c);
      return;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(buf.data());
    if (c.kind == Kind::Guest) {
      serve_packet(c, bytes, size_t(n));
    } else if (c.kind == Kind::Wire) {
      c.in.append(buf.data(), size_t(n));
      serve_stream(c);
    } else {
      c.in.append(buf.data(), size_t(n));
      serve_lines(c);
    }
  }

  // A guest packet is one message.
  void serve_packet(Conn &c, const uint8_t *buf, size_t n) {
    std::vector<uint8_t> raw(buf, buf + n);
    uint32_t hdr[4] = {n >= 4 ? *reinterpret_cast<const uint32_t *>(buf) : 0, 0, 0, 0};
    if (n >= 16) memcpy(hdr, buf, 16);
    if (n >= 16 && hdr[3] > kPayloadMax) {
      log.push_back({c.id, hdr[0], raw});
      drop_oversized(c, hdr[3]);
      return;
    }
    if (n < 16 || hdr[3] > n - 16) {
      log.push_back({c.id, hdr[0], raw});
      changed.notify_all();
      if (!silent) enqueue(c, frame(XS_ERROR, error_text("EINVAL"), hdr[1], hdr[2]));
      deliver();
      return;
    }
    handle(c, {hdr[0], hdr[1], hdr[2], std::string(reinterpret_cast<const char *>(buf + 16), hdr[3])}, raw);
  }

  // Wire messages may arrive in pieces or several at once.
  void serve_stream(Conn &c) {
    while (!c.dead && c.in.size() >= 16) {
      uint32_t hdr[4];
      memcpy(hdr, c.in.data(), 16);
      if (hdr[3] > kPayloadMax) {
        log.push_back({c.id, hdr[0], std::vector<uint8_t>(c.in.begin(), c.in.begin() + 16)});
        drop_oversized(c, hdr[3]);
        return;
      }
      if (c.in.size() < 16 + size_t(hdr[3])) return;
      std::vector<uint8_t> raw(c.in.begin(), c.in.begin() + 16 + hdr[3]);
      std::string payload = c.in.substr(16, hdr[3]);
      c.in.erase(0, 16 + size_t(hdr[3]));
      handle(c, {hdr[0], hdr[1], hdr[2], payload}, raw);
    }
  }

  void serve_lines(Conn &c) {
    size_t nl;
    while (!c.dead && (nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      enqueue(c, command(c, line));
      deliver();
    }
    if (c.in.size() > kMaxCommandLine) kill(c);
  }

  void drop_oversized(Conn &c, size_t len) {
    fprintf(stderr, "xenstored: connection %d sent a payload of %zu bytes: closing it\n", c.id, len);
    changed.notify_all();
    kill(c);
  }

  void poke() { (void)!::write(wake[1], "x", 1); }
};

XenStore::XenStore(const std::string &machine_dir, bool host_commands) : impl_(new Impl) {
  impl_->dir = machine_dir;
  impl_->lay_out(description(machine_dir));
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  impl_->guest_fd = listen_on(machine_dir + "/xenstore.sock", SOCK_SEQPACKET);
  // Its clients act as domain 0: only the machine's owner may connect.
  impl_->wire_fd = listen_on(machine_dir + "/xenstored.socket", SOCK_STREAM, 0600);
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
  close(impl_->guest_fd);
  close(impl_->wire_fd);
  if (impl_->host_fd >= 0) close(impl_->host_fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
  unlink((impl_->dir + "/xenstore.sock").c_str());
  unlink((impl_->dir + "/xenstored.socket").c_str());
  if (impl_->host_fd >= 0) unlink((impl_->dir + "/host.sock").c_str());
}

size_t host_request_size(const std::string &path, const std::string &value) {
  size_t abs = !path.empty() && (path[0] == '/' || path[0] == '@') ? path.size() : strlen(kGuestHome) + 1 + path.size();
  return abs + 1 + value.size();
}

namespace {
std::string host_path(const std::string &path) { return canonical(kGuestDomain, path); }
}  // namespace

std::optional<std::string> XenStore::read(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tree.find(host_path(path));
  if (it == impl_->tree.end()) return std::nullopt;
  return it->second.value;
}

void XenStore::write(const std::string &path, const std::string &value) {
  std::string p = host_path(path);
  if (p.empty()) throw std::invalid_argument("xenstored: invalid path " + path);
  if (host_request_size(path, value) > kPayloadMax)
    throw std::invalid_argument("xenstored: the write of " + path + " is longer than a request carries");
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->change({XS_WRITE, p, value, {}}, 0, -1);
  impl_->deliver();
}

void XenStore::remove(const std::string &path) {
  std::string p = host_path(path);
  std::lock_guard<std::mutex> g(impl_->mu);
  if (p.empty() || p == "/") return;
  impl_->change({XS_RM, p, "", {}}, 0, -1);
  impl_->deliver();
}

std::vector<std::string> XenStore::list(const std::string &path) {
  std::string p = host_path(path);
  std::lock_guard<std::mutex> g(impl_->mu);
  if (p.empty()) return {};
  return impl_->children(impl_->tree, p);
}

std::map<std::string, std::string> XenStore::dump() {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::map<std::string, std::string> out;
  for (auto &kv : impl_->tree) out[Impl::shown(kv.first)] = kv.second.value;
  return out;
}

std::vector<std::pair<std::string, std::string>> XenStore::dump_in_order() {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> todo{"/"};
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    const Node &n = impl_->tree.at(path);
    out.push_back({path, n.value});
    for (auto k = n.kids.rbegin(); k != n.kids.rend(); ++k) todo.push_back(path == "/" ? "/" + *k : path + "/" + *k);
  }
  return out;
}

void XenStore::load(const std::vector<std::pair<std::string, std::string>> &nodes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Node root = impl_->tree.at("/");
  root.kids.clear();
  impl_->tree.clear();
  impl_->tree["/"] = root;
  for (auto &kv : nodes) {
    std::string p = host_path(kv.first);
    if (p.empty() || host_request_size(kv.first, kv.second) > kPayloadMax) continue;
    impl_->create(impl_->tree, p, 0);
    impl_->tree[p].value = kv.second;
  }
}

std::map<std::string, std::string> XenStore::dump_perms() {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::map<std::string, std::string> out;
  auto text = [](const Perms &perms) {
    std::string out;
    for (auto &p : perms) out += (out.empty() ? "" : ",") + (p.mode + std::to_string(p.dom));
    return out;
  };
  for (auto &kv : impl_->tree) out[kv.first] = text(kv.second.perms);
  for (auto &kv : impl_->specials) out[kv.first] = text(kv.second);
  return out;
}

void XenStore::load_perms(const std::map<std::string, std::string> &perms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &kv : perms) {
    auto special = impl_->specials.find(kv.first);
    auto it = impl_->tree.find(host_path(kv.first));
    if (special == impl_->specials.end() && it == impl_->tree.end()) continue;
    Perms parsed;
    size_t at = 0;
    for (;;) {
      size_t comma = kv.second.find(',', at);
      Perm p;
      if (!parse_perm(kv.second.substr(at, comma == std::string::npos ? std::string::npos : comma - at), p)) {
        parsed.clear();
        break;
      }
      parsed.push_back(p);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (parsed.empty()) continue;
    if (special != impl_->specials.end()) special->second = parsed;
    else it->second.perms = parsed;
  }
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
    for (auto &w : c->watches) out.push_back({c->id, Impl::shown(w.path)});
  return out;
}

int XenStore::connections_accepted() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

int XenStore::connections_open() {
  std::lock_guard<std::mutex> g(impl_->mu);
  int n = 0;
  for (auto &c : impl_->conns) n += c->kind != Kind::Text && !c->dead;
  return n;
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

void XenStore::set_read_only(const std::string &path, bool read_only) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (read_only) impl_->read_only.insert(host_path(path));
  else impl_->read_only.erase(host_path(path));
}

void XenStore::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->silent = silent;
}

void XenStore::miss_reply(uint32_t type, const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->missed.push_back({type, path});
}

void XenStore::hang_connection_at(uint32_t type, const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hang_at = std::make_pair(type, path);
}

void XenStore::disconnect(int conn) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &c : impl_->conns) {
    if (c->id != conn || c->kind == Kind::Text) continue;
    // What the store already answered stays readable, as on a closed socket.
    impl_->flush(*c);
    shutdown(c->fd, SHUT_RDWR);
    impl_->kill(*c);
  }
  impl_->reap();
}

void XenStore::disconnect_all() {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &c : impl_->conns) {
    if (c->kind == Kind::Text) continue;
    shutdown(c->fd, SHUT_RDWR);
    impl_->kill(*c);
  }
  impl_->reap();
}

void XenStore::set_output_limit(size_t bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->output_limit = bytes;
}

}  // namespace sim::xen
