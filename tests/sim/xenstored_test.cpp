// The simulated store against the documented xenstore wire protocol, on both
// of its sockets: the guest's packet socket and the standard stream socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sim/host/machine.h"
#include "sim/xen/xenstored.h"

using namespace std::chrono_literals;
using namespace sim::xen;

namespace {

std::string z(const std::string &s) { return s + '\0'; }

struct Msg {
  uint32_t type = 0, req = 0, tx = 0;
  std::string payload;
  bool end = false;  // the store closed the connection
};

std::ostream &operator<<(std::ostream &o, const Msg &m) {
  std::string p;
  for (char ch : m.payload) p += ch ? std::string(1, ch) : "|";
  return o << (m.end ? "<end>" : "") << "type " << m.type << " req " << m.req << " tx " << m.tx << " \"" << p << "\"";
}

// One raw connection to the store. A read waits at most 60 s (a hang guard
// only) and gives an end-of-connection message then, so that a missing reply
// fails on content instead of hanging the suite.
class Client {
 public:
  Client(const std::string &socket_path, bool stream) : stream_(stream) {
    fd_ = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, socket_path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  void send_raw(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void send(uint32_t type, const std::string &payload, uint32_t req = 0, uint32_t tx = 0) {
    auto f = frame(type, payload, req, tx);
    send_raw(std::string(f.begin(), f.end()));
  }
  Msg ask(uint32_t type, const std::string &payload, uint32_t req = 0, uint32_t tx = 0) {
    send(type, payload, req, tx);
    return next();
  }

  Msg next() {
    Msg m;
    std::string bytes;
    if (stream_) {
      if (!take(bytes, 16)) return end();
      uint32_t hdr[4];
      memcpy(hdr, bytes.data(), 16);
      if (!take(m.payload, hdr[3])) return end();
      m.type = hdr[0], m.req = hdr[1], m.tx = hdr[2];
      return m;
    }
    if (!readable()) return end();
    std::vector<char> buf(8192);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 16) return end();
    uint32_t hdr[4];
    memcpy(hdr, buf.data(), 16);
    m.type = hdr[0], m.req = hdr[1], m.tx = hdr[2];
    m.payload.assign(buf.data() + 16, size_t(n) - 16);
    return m;
  }

  // One packet as it came, header or not (the guest socket).
  std::string next_raw() {
    if (!readable()) return {};
    std::vector<char> buf(8192);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
  }

  // True when the store has closed the connection (after whatever was sent).
  bool ended() {
    for (;;) {
      Msg m = next();
      if (m.end) return true;
    }
  }

 private:
  static Msg end() {
    Msg m;
    m.end = true;
    return m;
  }
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
  }
  bool take(std::string &out, size_t n) {
    out.clear();
    while (out.size() < n) {
      if (!readable()) return false;
      char buf[8192];
      ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, size_t(got));
    }
    return true;
  }

  int fd_;
  bool stream_;
  bool connected_ = false;
};

struct Socket {
  const char *name;
  bool stream;  // the standard socket, a domain 0 client
};
const Socket kSockets[] = {{"xenstore.sock", false}, {"xenstored.socket", true}};

class XenStored : public ::testing::Test {
 protected:
  void SetUp() override {
    vm.enter();
    store = std::make_unique<XenStore>(vm.dir());
  }
  void TearDown() override { store.reset(); }
  std::unique_ptr<Client> connect(const Socket &s) {
    auto c = std::make_unique<Client>(vm.dir() + "/" + s.name, s.stream);
    EXPECT_TRUE(c->connected());
    return c;
  }
  std::unique_ptr<Client> guest() { return connect(kSockets[0]); }
  std::unique_ptr<Client> wire() { return connect(kSockets[1]); }

  sim::host::TempMachine vm{sim::json{{"time_scale", 50}}};
  std::unique_ptr<XenStore> store;
};

void expect_error(const Msg &m, const char *text) {
  EXPECT_EQ(m.type, XS_ERROR) << m;
  EXPECT_EQ(m.payload, z(text)) << m;
}

void expect_ok(const Msg &m, uint32_t type) {
  EXPECT_EQ(m.type, type) << m;
  EXPECT_EQ(m.payload, z("OK")) << m;
}

TEST_F(XenStored, RepliesCarryTheRequestsIds) {
  store->write("data/key", "v");
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    struct Case {
      uint32_t type;
      std::string payload;
      uint32_t reply_type;
    } cases[] = {
        {XS_READ, z("/local/domain/1/data/key"), XS_READ},
        {XS_READ, z("/local/domain/1/data/missing"), XS_ERROR},
        {XS_WRITE, z("/local/domain/1/data/other") + "x", XS_WRITE},
        {XS_DIRECTORY, z("/local/domain/1/data"), XS_DIRECTORY},
        {XS_READ, z("bad path"), XS_ERROR},
    };
    uint32_t req = 0x10000;
    for (auto &cs : cases) {
      Msg m = c->ask(cs.type, cs.payload, ++req);
      EXPECT_EQ(m.type, cs.reply_type) << m;
      EXPECT_EQ(m.req, req) << m;
      EXPECT_EQ(m.tx, 0u) << m;
    }
    Msg start = c->ask(XS_TRANSACTION_START, z(""), 7);
    ASSERT_EQ(start.type, XS_TRANSACTION_START) << start;
    uint32_t tx = uint32_t(std::stoul(start.payload));
    Msg read = c->ask(XS_READ, z("/local/domain/1/data/key"), 8, tx);
    EXPECT_EQ(read.req, 8u);
    EXPECT_EQ(read.tx, tx);
    EXPECT_EQ(read.payload, "v");
    Msg end = c->ask(XS_TRANSACTION_END, z("F"), 9, tx);
    EXPECT_EQ(end.req, 9u);
    EXPECT_EQ(end.tx, tx);
  }
}

TEST_F(XenStored, PayloadOver4096BytesDropsTheConnection) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    std::string path = z(std::string("/local/domain/1/big") + (s.stream ? "w" : "g"));
    auto fits = connect(s);
    expect_ok(fits->ask(XS_WRITE, path + std::string(kPayloadMax - path.size(), 'a')), XS_WRITE);

    auto c = connect(s);
    c->send(XS_WRITE, path + std::string(kPayloadMax + 1 - path.size(), 'b'));
    EXPECT_TRUE(c->ended());
    EXPECT_EQ(store->read(path.substr(0, path.size() - 1)), std::string(kPayloadMax - path.size(), 'a'));
    // Other connections go on.
    EXPECT_EQ(fits->ask(XS_READ, path).payload.size(), kPayloadMax - path.size());
  }
}

TEST_F(XenStored, InvalidPathsGetEinval) {
  struct Case {
    const char *name;
    std::string path;
  } cases[] = {
      {"empty", ""},
      {"double slash", "data//x"},
      {"absolute double slash", "//local"},
      {"trailing slash", "data/"},
      {"absolute trailing slash", "/local/"},
      {"space", "data/a b"},
      {"control byte", "data/a\x01"},
      {"tab", "data/\tx"},
      {"dot", "data/a.b"},
      {"colon", "data/a:b"},
      {"non-ASCII", "data/\xc3\xa9"},
      {"relative over 2048 bytes", std::string(2049, 'r')},
      {"absolute over 3072 bytes", "/" + std::string(3072, 'a')},
  };
  auto guest_conn = guest();
  auto wire_conn = wire();
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    for (auto *c : {guest_conn.get(), wire_conn.get()}) {
      expect_error(c->ask(XS_WRITE, z(cs.path) + "v"), "EINVAL");
      expect_error(c->ask(XS_MKDIR, z(cs.path)), "EINVAL");
      expect_error(c->ask(XS_READ, z(cs.path)), "EINVAL");
      expect_error(c->ask(XS_RM, z(cs.path)), "EINVAL");
      expect_error(c->ask(XS_DIRECTORY, z(cs.path)), "EINVAL");
      expect_error(c->ask(XS_WATCH, z(cs.path) + z("t")), "EINVAL");
    }
    expect_error(guest_conn->ask(XS_WRITE_ACK, z(cs.path) + "v"), "EINVAL");
  }
  for (auto &kv : store->dump()) EXPECT_EQ(kv.first.find_first_of(" .:\t\x01"), std::string::npos) << kv.first;
  // The valid extremes.
  expect_ok(wire_conn->ask(XS_WRITE, z("/" + std::string(3071, 'a')) + "v"), XS_WRITE);
  expect_ok(guest_conn->ask(XS_WRITE, z(std::string(2048, 'r')) + "v"), XS_WRITE);
  expect_ok(guest_conn->ask(XS_WRITE, z("data/A-z_0@9") + "v"), XS_WRITE);
  EXPECT_EQ(store->read("data/A-z_0@9"), "v");
  // A request whose path lacks its NUL, or that carries more than its path.
  expect_error(guest_conn->ask(XS_READ, "data/A-z_0@9"), "EINVAL");
  expect_error(guest_conn->ask(XS_READ, z("data/A-z_0@9") + "x"), "EINVAL");
  expect_error(guest_conn->ask(XS_WRITE, "data/nonul"), "EINVAL");
}

TEST_F(XenStored, RootListingAndRemovalOfMissingNodes) {
  store->write("data/present", "1");
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    Msg root = c->ask(XS_DIRECTORY, z("/"));
    EXPECT_EQ(root.type, XS_DIRECTORY) << root;
    EXPECT_EQ(root.payload, z("local"));
    EXPECT_EQ(c->ask(XS_DIRECTORY, z("/local/domain")).payload, z("1"));
    struct Case {
      const char *path;
      const char *error;  // null: OK
    } cases[] = {
        {"/local/domain/1/data/missing", nullptr},
        {"/local/domain/1/nodir/missing", "ENOENT"},
        {"/", "EINVAL"},
    };
    for (auto &cs : cases) {
      SCOPED_TRACE(cs.path);
      Msg m = c->ask(XS_RM, z(cs.path));
      if (cs.error) expect_error(m, cs.error);
      else expect_ok(m, XS_RM);
    }
  }
  EXPECT_EQ(store->read("data/present"), "1");
  auto removed = store->changes_of("data");
  EXPECT_EQ(removed.size(), 1u);  // the write, and nothing for the missing nodes
}

TEST_F(XenStored, WatchesAreNamedByPathAndToken) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    store->write("data/w", "0");
    auto c = connect(s);
    std::string rel = s.stream ? "/local/domain/1/data/w" : "data/w";
    for (const char *token : {"A", "B"}) {
      expect_ok(c->ask(XS_WATCH, z(rel) + z(token)), XS_WATCH);
      Msg first = c->next();
      EXPECT_EQ(first.type, XS_WATCH_EVENT) << first;
      EXPECT_EQ(first.payload, z(rel) + z(token));
    }
    expect_error(c->ask(XS_WATCH, z(rel) + z("A")), "EEXIST");
    // The same path spelt the other way names the same watch.
    expect_error(c->ask(XS_WATCH, z("/local/domain/1/data/w") + z("A")), "EEXIST");
    expect_ok(c->ask(XS_UNWATCH, z(rel) + z("B")), XS_UNWATCH);
    expect_error(c->ask(XS_UNWATCH, z(rel) + z("B")), "ENOENT");
    expect_error(c->ask(XS_UNWATCH, z(rel) + z("C")), "ENOENT");
    store->write("data/w", "1");
    Msg event = c->next();
    EXPECT_EQ(event.type, XS_WATCH_EVENT) << event;
    EXPECT_EQ(event.payload, z(rel) + z("A"));
    // Nothing for B: the next message is the reply to this read.
    Msg read = c->ask(XS_READ, z(rel));
    EXPECT_EQ(read.type, XS_READ) << read;
    EXPECT_EQ(read.payload, "1");
    expect_ok(c->ask(XS_UNWATCH, z(rel) + z("A")), XS_UNWATCH);
    EXPECT_TRUE(store->watches().empty());
  }
}

TEST_F(XenStored, EventsNameThePathAsTheWatchDid) {
  auto c = guest();
  expect_ok(c->ask(XS_WATCH, z("data") + z("rel")), XS_WATCH);
  EXPECT_EQ(c->next().payload, z("data") + z("rel"));
  expect_ok(c->ask(XS_WATCH, z("/local/domain/1/data") + z("abs")), XS_WATCH);
  EXPECT_EQ(c->next().payload, z("/local/domain/1/data") + z("abs"));
  store->write("data/x", "1");
  EXPECT_EQ(c->next().payload, z("data/x") + z("rel"));
  EXPECT_EQ(c->next().payload, z("/local/domain/1/data/x") + z("abs"));
  // The removal of an ancestor fires a watch below it with its own path.
  expect_ok(c->ask(XS_WATCH, z("data/x/deep") + z("deep")), XS_WATCH);
  EXPECT_EQ(c->next().payload, z("data/x/deep") + z("deep"));
  store->remove("data");
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i) events.push_back(c->next().payload);
  EXPECT_EQ(events, (std::vector<std::string>{z("data") + z("rel"), z("/local/domain/1/data") + z("abs"),
                                              z("data/x/deep") + z("deep")}));
}

TEST_F(XenStored, RequestsNamingAnUnknownTransactionGetEnoent) {
  store->write("data/t", "v");
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    for (uint32_t type : {XS_READ, XS_WRITE, XS_MKDIR, XS_RM, XS_DIRECTORY, XS_TRANSACTION_END}) {
      SCOPED_TRACE(type);
      std::string payload = type == XS_TRANSACTION_END ? z("T") : z("/local/domain/1/data/t") + (type == XS_WRITE ? "w" : "");
      Msg m = c->ask(type, payload, 5, 4242);
      expect_error(m, "ENOENT");
      EXPECT_EQ(m.tx, 4242u);
    }
    // Another connection's transaction is unknown here too.
    auto other = connect(s);
    uint32_t tx = uint32_t(std::stoul(other->ask(XS_TRANSACTION_START, z("")).payload));
    expect_error(c->ask(XS_READ, z("/local/domain/1/data/t"), 0, tx), "ENOENT");
  }
  EXPECT_EQ(store->read("data/t"), "v");
}

TEST_F(XenStored, TransactionsCommitAbortAndConflict) {
  store->write("data/a", "0");
  auto c = wire();
  auto watcher = guest();
  expect_ok(watcher->ask(XS_WATCH, z("data") + z("t")), XS_WATCH);
  watcher->next();
  auto begin = [&] { return uint32_t(std::stoul(c->ask(XS_TRANSACTION_START, z("")).payload)); };

  // Committed: invisible until the end, then stored and fired.
  uint32_t tx = begin();
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/a") + "1", 0, tx), XS_WRITE);
  expect_ok(c->ask(XS_RM, z("/local/domain/1/data/gone"), 0, tx), XS_RM);
  EXPECT_EQ(c->ask(XS_READ, z("/local/domain/1/data/a"), 0, tx).payload, "1");
  EXPECT_EQ(store->read("data/a"), "0");
  expect_ok(c->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store->read("data/a"), "1");
  EXPECT_EQ(watcher->next().payload, z("data/a") + z("t"));

  // Aborted: nothing stays.
  tx = begin();
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/b") + "1", 0, tx), XS_WRITE);
  expect_ok(c->ask(XS_TRANSACTION_END, z("F"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store->read("data/b"), std::nullopt);

  // A node it read changed meanwhile: EAGAIN, nothing applied, and the
  // transaction is gone.
  tx = begin();
  EXPECT_EQ(c->ask(XS_READ, z("/local/domain/1/data/a"), 0, tx).payload, "1");
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/c") + "1", 0, tx), XS_WRITE);
  store->write("data/a", "2");
  Msg end = c->ask(XS_TRANSACTION_END, z("T"), 0, tx);
  expect_error(end, "EAGAIN");
  EXPECT_EQ(store->read("data/c"), std::nullopt);
  expect_error(c->ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOENT");

  // A change elsewhere does not conflict.
  tx = begin();
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/c") + "1", 0, tx), XS_WRITE);
  store->write("other", "x");
  expect_ok(c->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store->read("data/c"), "1");
  expect_error(c->ask(XS_TRANSACTION_END, z("X"), 0, begin()), "EINVAL");
}

// Events that a connection has not read wait for it, in order, and the
// replies to requests sent behind them follow.
TEST_F(XenStored, EventsWaitForASlowReaderAndRepliesFollowThem) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    store->write("data/burst", "start");
    auto c = connect(s);
    std::string path = s.stream ? "/local/domain/1/data/burst" : "data/burst";
    expect_ok(c->ask(XS_WATCH, z(path) + z("b")), XS_WATCH);
    const int kChanges = 3000;
    for (int i = 0; i < kChanges; ++i) store->write("data/burst", std::to_string(i));
    for (uint32_t r = 1; r <= 5; ++r) c->send(XS_READ, z(path), r);
    int events = 0;
    std::vector<uint32_t> replies;
    for (;;) {
      Msg m = c->next();
      if (m.end) break;
      if (m.type == XS_WATCH_EVENT) {
        EXPECT_TRUE(replies.empty()) << "an event after a reply";
        ++events;
      } else {
        EXPECT_EQ(m.payload, std::to_string(kChanges - 1));
        replies.push_back(m.req);
      }
      if (replies.size() == 5) break;
    }
    EXPECT_EQ(events, kChanges + 1);  // and the one of the registration
    EXPECT_EQ(replies, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  }
}

// A connection that watches and stops reading (of each kind, the host's
// command connection included) holds up neither the host nor any other
// connection.
TEST_F(XenStored, AStalledReaderBlocksNoOne) {
  store.reset();
  store = std::make_unique<XenStore>(vm.dir(), true);
  auto stalled_guest = guest();
  auto stalled_wire = wire();
  // Long tokens make every event long.
  std::string token(1000, 't');
  expect_ok(stalled_guest->ask(XS_WATCH, z("data") + z(token)), XS_WATCH);
  expect_ok(stalled_wire->ask(XS_WATCH, z("/local/domain/1/data") + z(token)), XS_WATCH);
  Client text(vm.dir() + "/host.sock", true);
  ASSERT_TRUE(text.connected());
  text.send_raw("watch data\n");
  // More than any socket buffer holds.
  std::string value(1000, 'v');
  for (int i = 0; i < 2000; ++i) store->write("data/s", value);
  auto other = guest();
  for (uint32_t r = 1; r <= 3; ++r) {
    Msg m = other->ask(XS_READ, z("data/s"), r);
    EXPECT_EQ(m.req, r);
    EXPECT_EQ(m.payload, value);
  }
  EXPECT_EQ(store->connections_open(), 3);
}

TEST_F(XenStored, AReaderPastTheOutputLimitIsClosed) {
  store->set_output_limit(64 * 1024);
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(store->wait_until([&] { return store->connections_open() == 0; }, 60s));
    auto stalled = connect(s);
    std::string path = s.stream ? "/local/domain/1/data/limit" : "data/limit";
    expect_ok(stalled->ask(XS_WATCH, z(path) + z("l")), XS_WATCH);
    auto other = connect(s);
    expect_ok(other->ask(XS_WRITE, z(path) + "0"), XS_WRITE);  // accepted
    stalled->next();                                            // its event
    int open = store->connections_open();
    ASSERT_EQ(open, 2);
    for (int i = 0; i < 100000 && store->connections_open() == open; ++i) store->write("data/limit", std::string(500, 'x'));
    EXPECT_EQ(store->connections_open(), open - 1);
    // Whatever it reads, it reads in order up to the end of the connection.
    std::string first = stalled->next().payload;
    EXPECT_EQ(first, z(path) + z("l"));
    EXPECT_TRUE(stalled->ended());
    expect_ok(other->ask(XS_WRITE, z(path) + "y"), XS_WRITE);
    store->remove("data/limit");
  }
}

// A connection that hangs at one request: the request is recorded and has no
// effect, and from then on the connection gets neither a reply nor an event,
// while the store's other connections are served as before.
TEST_F(XenStored, OneConnectionHangsAtARequest) {
  auto hanging = guest();
  auto other = guest();
  expect_ok(hanging->ask(XS_WATCH, z("data") + z("h")), XS_WATCH);
  EXPECT_EQ(hanging->next().payload, z("data") + z("h"));
  store->hang_connection_at(XS_WRITE, "data/x");
  // Another path does not hang it.
  expect_ok(other->ask(XS_WRITE, z("data/y") + "1"), XS_WRITE);
  EXPECT_EQ(hanging->next().payload, z("data/y") + z("h"));
  hanging->send(XS_WRITE, z("data/x") + "2");
  ASSERT_TRUE(store->wait_until([&] { return store->requests().size() == 3; }, 60s));
  Request hung = store->requests().back();
  EXPECT_EQ(hung.path(), "data/x");
  hanging->send(XS_READ, z("data/y"));
  expect_ok(other->ask(XS_WRITE, z("data/x") + "3"), XS_WRITE);
  Msg read = other->ask(XS_READ, z("data/x"));
  EXPECT_EQ(read.payload, "3");
  EXPECT_EQ(store->changes_of("data/x").size(), 1u);
  // Dropped now, it has nothing to read but the end.
  ASSERT_TRUE(store->wait_until([&] { return store->requests().size() == 6; }, 60s));
  store->disconnect(hung.conn);
  Msg end = hanging->next();
  EXPECT_TRUE(end.end) << end;
}

TEST_F(XenStored, PermissionsAreKeptAndChecked) {
  store->write("data/p", "secret");
  auto g = guest();
  auto w = wire();
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1")).payload, z("n1"));
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, z("n1"));
  EXPECT_EQ(g->ask(XS_GET_PERMS, z("/")).payload, z("r0"));

  struct Case {
    const char *name;
    std::string perms;
    const char *error;
  } sets[] = {
      {"no entry", "", "EINVAL"},
      {"bad letter", z("x1"), "EINVAL"},
      {"no domain", z("r"), "EINVAL"},
      {"domain not a number", z("r1a"), "EINVAL"},
      {"owner 0, guest none", z("n0"), nullptr},
  };
  for (auto &cs : sets) {
    SCOPED_TRACE(cs.name);
    Msg m = w->ask(XS_SET_PERMS, z("/local/domain/1/data/p") + cs.perms);
    if (cs.error) expect_error(m, cs.error);
    else expect_ok(m, XS_SET_PERMS);
  }
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, z("n0"));

  struct Access {
    const char *name;
    uint32_t type;
    std::string payload;
  } denied[] = {
      {"read", XS_READ, z("data/p")},
      {"write", XS_WRITE, z("data/p") + "x"},
      {"create below", XS_WRITE, z("data/p/child") + "x"},
      {"remove", XS_RM, z("data/p")},
      {"set perms", XS_SET_PERMS, z("data/p") + z("b1")},
      {"write outside the home", XS_WRITE, z("/local/x") + "x"},
      {"perms of the root", XS_SET_PERMS, z("/") + z("b1")},
  };
  for (auto &cs : denied) {
    SCOPED_TRACE(cs.name);
    expect_error(g->ask(cs.type, cs.payload), "EACCES");
  }
  EXPECT_EQ(store->read("data/p"), "secret");
  EXPECT_EQ(store->read("/local/x"), std::nullopt);

  // A guest's watch sees no change of a node that it may not read; a later
  // entry gives it read access again.
  expect_ok(g->ask(XS_WATCH, z("data") + z("p")), XS_WATCH);
  g->next();
  store->write("data/p", "hidden");
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/p") + z("n0") + z("r1")), XS_SET_PERMS);
  Msg event = g->next();
  EXPECT_EQ(event.payload, z("data/p") + z("p"));  // the perms change, not the hidden write
  EXPECT_EQ(g->ask(XS_READ, z("data/p")).payload, "hidden");
  expect_error(g->ask(XS_WRITE, z("data/p") + "x"), "EACCES");
}

TEST_F(XenStored, QuotasPerConnection) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c->ask(XS_TRANSACTION_START, z("")).type, XS_TRANSACTION_START);
    expect_error(c->ask(XS_TRANSACTION_START, z("")), "ENOSPC");
    for (int i = 0; i < 128; ++i) {
      Msg m = c->ask(XS_WATCH, z("/local/domain/1/w" + std::to_string(i)) + z("q"));
      ASSERT_EQ(m.type, XS_WATCH) << m;
      c->next();
    }
    expect_error(c->ask(XS_WATCH, z("/local/domain/1/w128") + z("q")), "E2BIG");
    // Another connection has its own.
    auto other = connect(s);
    EXPECT_EQ(other->ask(XS_TRANSACTION_START, z("")).type, XS_TRANSACTION_START);
    expect_ok(other->ask(XS_WATCH, z("/local/domain/1/w128") + z("q")), XS_WATCH);
  }
}

TEST_F(XenStored, DirectoryPartsListAllChildren) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("child-" + std::to_string(1000 + i));
  for (auto &n : names) store->write("data/many/" + n, "");
  auto c = wire();
  expect_error(c->ask(XS_DIRECTORY, z("/local/domain/1/data/many")), "E2BIG");
  std::string all;
  std::string gen;
  for (int part = 0; part < 10; ++part) {
    Msg m = c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z(std::to_string(all.size())));
    ASSERT_EQ(m.type, XS_DIRECTORY_PART) << m;
    ASSERT_LE(m.payload.size(), kPayloadMax);
    std::string g = m.payload.substr(0, m.payload.find('\0'));
    if (!gen.empty()) EXPECT_EQ(g, gen);
    gen = g;
    std::string list = m.payload.substr(g.size() + 1);
    bool last = list.size() >= 1 && (list.size() == 1 || list.compare(list.size() - 2, 2, std::string(2, '\0')) == 0);
    all += last ? list.substr(0, list.size() - 1) : list;
    if (last) break;
  }
  std::string expected;
  for (auto &n : names) expected += z(n);
  EXPECT_EQ(all, expected);
  expect_error(c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z("999999")), "EINVAL");
}

TEST_F(XenStored, TheSocketsDifferOnlyInTheirPrivateRequests) {
  store->write("data/r", "v");
  auto g = guest();
  auto w = wire();
  // 21: the guest's acknowledged write; the standard socket's RESET_WATCHES.
  expect_ok(g->ask(XS_WRITE_ACK, z("data/ack") + "1", 3), XS_WRITE_ACK);
  EXPECT_EQ(store->read("data/ack"), "1");
  expect_ok(w->ask(XS_WATCH, z("/local/domain/1/data/r") + z("x")), XS_WATCH);
  w->next();
  expect_ok(w->ask(XS_RESET_WATCHES, ""), XS_RESET_WATCHES);
  EXPECT_TRUE(store->watches().empty());
  // 22: host time as bare text for the guest; a directory part for the wire.
  g->send(XS_SYN_TIME, z("XEN_SYN_TIME"));
  std::string time = g->next_raw();
  EXPECT_FALSE(time.empty());
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
  EXPECT_EQ(w->ask(XS_DIRECTORY_PART, z("/local/domain/1/data") + z("0")).type, XS_DIRECTORY_PART);
  // 23 is nothing on the standard socket, nor is a type the protocol lacks.
  expect_error(w->ask(XS_FREE_TIME, z("XEN_SYN_TIME")), "ENOSYS");
  expect_error(w->ask(99, z("x")), "ENOSYS");
  expect_error(g->ask(99, z("x")), "ENOSYS");
  EXPECT_EQ(w->ask(XS_GET_DOMAIN_PATH, z("1")).payload, z("/local/domain/1"));
  // Its clients act as domain 0: the socket is the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat((vm.dir() + "/xenstored.socket").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
