// The simulated store against the documented xenstore wire protocol, on both
// of its sockets: the guest's packet socket and the standard stream socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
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

  // One line of the host's command socket, without its newline; "" once the
  // store has closed the connection.
  std::string line() {
    std::string out, ch;
    while (take(ch, 1) && ch != "\n") out += ch;
    return out;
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

// Sends a read of `path` and gives the watch events that wait ahead of its
// reply; the reply, which carries `req`, goes to *reply.
std::vector<std::string> events_before_reply(Client &c, const std::string &path, uint32_t req, Msg *reply = nullptr) {
  c.send(XS_READ, z(path), req);
  std::vector<std::string> events;
  Msg m;
  for (m = c.next(); m.type == XS_WATCH_EVENT; m = c.next()) events.push_back(m.payload);
  EXPECT_EQ(m.req, req) << m;
  if (reply) *reply = m;
  return events;
}

// Starts a transaction on `c` and gives its id.
uint32_t begin_transaction(Client &c) { return uint32_t(std::stoul(c.ask(XS_TRANSACTION_START, z("")).payload)); }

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
    std::string path = z(std::string("/local/domain/1/data/big") + (s.stream ? "w" : "g"));
    std::string value(kPayloadMax - path.size(), 'a');
    auto fits = connect(s);
    Msg m = fits->ask(XS_WRITE, path + value);
    // Taken and answered; a guest's value that long is over its quota.
    if (s.stream) expect_ok(m, XS_WRITE);
    else expect_error(m, "ENOSPC");

    auto c = connect(s);
    c->send(XS_WRITE, path + std::string(kPayloadMax + 1 - path.size(), 'b'));
    EXPECT_TRUE(c->ended());
    EXPECT_EQ(store->read(path.substr(0, path.size() - 1)),
              s.stream ? std::optional<std::string>(value) : std::nullopt);
    // Other connections go on.
    EXPECT_EQ(fits->ask(XS_READ, path).payload, s.stream ? value : z("ENOENT"));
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
  // The valid extremes (a path outside a domain's home counts whole: see
  // PathsCountAfterADomainsHome).
  expect_ok(wire_conn->ask(XS_WRITE, z("/" + std::string(2047, 'a')) + "v"), XS_WRITE);
  // (In short names: one name that long would be over a guest's record quota.)
  std::string longest_relative = "data";
  while (longest_relative.size() < 2048) longest_relative += "/" + std::string(std::min<size_t>(9, 2047 - longest_relative.size()), 'r');
  ASSERT_EQ(longest_relative.size(), 2048u);
  expect_ok(guest_conn->ask(XS_WRITE, z(longest_relative) + "v"), XS_WRITE);
  expect_ok(guest_conn->ask(XS_WRITE, z("data/A-z_0@9") + "v"), XS_WRITE);
  EXPECT_EQ(store->read("data/A-z_0@9"), "v");
  // A request whose path lacks its NUL, or that carries more than its path.
  expect_error(guest_conn->ask(XS_READ, "data/A-z_0@9"), "EINVAL");
  expect_error(guest_conn->ask(XS_READ, z("data/A-z_0@9") + "x"), "EINVAL");
  expect_error(guest_conn->ask(XS_WRITE, "data/nonul"), "EINVAL");
}

// A path may have 2048 bytes after "/local/domain/<id>/" below a domain's
// home (a relative path: after the connection's own), and 2048 in all
// elsewhere, on either socket.
TEST_F(XenStored, PathsCountAfterADomainsHome) {
  struct Case {
    const char *name;
    std::string path;
    bool valid;
  } cases[] = {
      {"guest's home, 2048 after it", "/local/domain/1/" + std::string(2048, 'a'), true},
      {"guest's home, 2049 after it", "/local/domain/1/" + std::string(2049, 'a'), false},
      {"domain 0's home, 2048 after it", "/local/domain/0/" + std::string(2048, 'a'), true},
      {"domain 0's home, 2049 after it", "/local/domain/0/" + std::string(2049, 'a'), false},
      {"a five-digit domain, 2048 after it", "/local/domain/32752/" + std::string(2048, 'a'), true},
      {"a six-digit domain counts whole", "/local/domain/123456/" + std::string(2040, 'a'), false},
      // The id is read as scanf's "%5u" reads it: a sign counts among its five characters.
      {"domain -1, 2048 after it", "/local/domain/-1/" + std::string(2048, 'a'), true},
      {"domain -1, 2049 after it", "/local/domain/-1/" + std::string(2049, 'a'), false},
      {"domain -1234, 2048 after it", "/local/domain/-1234/" + std::string(2048, 'a'), true},
      {"a sign and five digits counts whole", "/local/domain/-12345/" + std::string(2040, 'a'), false},
      {"a sign alone counts whole", "/local/domain/-/" + std::string(2040, 'a'), false},
      {"the home's parent counts whole", "/local/domain" + std::string(2036, 'a'), false},
      {"elsewhere, 2048 in all", "/" + std::string(2047, 'a'), true},
      {"elsewhere, 2049 in all", "/" + std::string(2048, 'a'), false},
      {"elsewhere, 3000 in all", "/vm/" + std::string(2996, 'a'), false},
      {"relative, 2048", std::string(2048, 'r'), true},
      {"relative, 2049", std::string(2049, 'r'), false},
  };
  auto g = guest();
  auto w = wire();
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    for (auto *c : {g.get(), w.get()}) {
      // A valid path is looked up: missing, or not the guest's to see.
      Msg m = c->ask(XS_READ, z(cs.path));
      EXPECT_EQ(m.type, XS_ERROR) << m;
      if (cs.valid) EXPECT_NE(m.payload, z("EINVAL")) << m;
      else EXPECT_EQ(m.payload, z("EINVAL")) << m;
    }
    Msg m = w->ask(XS_WRITE, z(cs.path) + "v");
    if (cs.valid) expect_ok(m, XS_WRITE);
    else expect_error(m, "EINVAL");
  }
}

// The host's commands and API name no key with an empty path, and carry no
// path and value that one request could not: a command connection that sends
// them is dropped, as a real store drops such a client, and the API throws.
TEST_F(XenStored, TheHostIsHeldToWhatARequestCarries) {
  store.reset();
  store = std::make_unique<XenStore>(vm.dir(), true);
  const auto before = store->dump();
  Client text(vm.dir() + "/host.sock", true);
  ASSERT_TRUE(text.connected());
  for (const char *line : {"read \n", "write  v\n", "rm \n", "rm\n", "ls \n", "watch \n"}) {
    SCOPED_TRACE(line);
    text.send_raw(line);
    EXPECT_EQ(text.line(), "ERR EINVAL");
  }
  EXPECT_EQ(store->read(""), std::nullopt);
  EXPECT_TRUE(store->list("").empty());
  store->remove("");
  EXPECT_THROW(store->write("", "v"), std::invalid_argument);
  EXPECT_EQ(store->dump(), before);

  // "/local/domain/1/data/v", its NUL and the value: 4096 bytes at most.
  const std::string fits(kPayloadMax - 23, 'v');
  EXPECT_EQ(host_request_size("data/v", fits), kPayloadMax);
  EXPECT_EQ(host_request_size("/local/domain/1/data/v", fits), kPayloadMax);
  text.send_raw("write data/v " + fits + "\n");
  EXPECT_EQ(text.line(), "OK");
  EXPECT_THROW(store->write("data/v", fits + "w"), std::invalid_argument);
  EXPECT_THROW(store->write("/local/domain/1/data/v", fits + "w"), std::invalid_argument);
  text.send_raw("write data/v " + fits + "w\n");
  EXPECT_EQ(text.line(), "");
  EXPECT_EQ(store->read("data/v"), fits);
  EXPECT_EQ(guest()->ask(XS_READ, z("data/v")).payload, fits);
  // A saved tree is held to it as well.
  store->load({{"data/keep", "k"}, {"data/long", fits + "w"}});
  EXPECT_EQ(store->read("data/keep"), "k");
  EXPECT_EQ(store->read("data/long"), std::nullopt);
}

// What a saved store holds loads back whole: every node with its value and
// permissions, a name starting with "@" below the guest's home included, and
// the special names' permissions apart from a node of the same name.
TEST_F(XenStored, ASavedTreeLoadsBackWhole) {
  auto w = wire();
  store->write("/local/domain/1/@x", "kept");
  store->write("/local/domain/1/@releaseDomain", "a node");
  store->write("/@top", "t");
  store->write("data/bytes", std::string("a\xff\0b", 4));
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/@releaseDomain") + z("n1")), XS_SET_PERMS);
  expect_ok(w->ask(XS_SET_PERMS, z("@releaseDomain") + z("n0") + z("r1")), XS_SET_PERMS);
  // Entries may name any 32-bit domain id.
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/bytes") + z("n1") + z("r70000") + z("w-1")), XS_SET_PERMS);
  const auto nodes = store->dump_in_order();
  const auto perms = store->dump_perms();
  w.reset();
  store.reset();
  store = std::make_unique<XenStore>(vm.dir());
  store->load(nodes);
  store->load_perms(perms);
  EXPECT_EQ(store->dump_in_order(), nodes);
  EXPECT_EQ(store->dump_perms(), perms);
  EXPECT_EQ(store->read("/local/domain/1/@x"), "kept");
  EXPECT_EQ(store->read("data/bytes"), std::string("a\xff\0b", 4));
  EXPECT_EQ(store->dump_perms()["/local/domain/1/data/bytes"], "n1,r70000,w4294967295");
  w = wire();
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/@releaseDomain")).payload, z("n1"));
  expect_error(w->ask(XS_GET_PERMS, z("@releaseDomain")), "EINVAL");
  EXPECT_EQ(w->ask(XS_DIRECTORY, z("/local/domain/1")).payload,
            z("vm") + z("control") + z("data") + z("@x") + z("@releaseDomain"));
  // Paths relative to the guest's home load as well.
  store->load({{"data/rel", "r"}});
  store->load_perms({{"data/rel", "n0,r1"}});
  EXPECT_EQ(w->ask(XS_READ, z("/local/domain/1/data/rel")).payload, "r");
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/rel")).payload, z("n0") + z("r1"));
}

TEST_F(XenStored, RootListingAndRemovalOfMissingNodes) {
  store->write("data/present", "1");
  auto w = wire();
  Msg root = w->ask(XS_DIRECTORY, z("/"));
  EXPECT_EQ(root.type, XS_DIRECTORY) << root;
  EXPECT_EQ(root.payload, z("local") + z("vm"));
  EXPECT_EQ(w->ask(XS_DIRECTORY, z("/local/domain")).payload, z("1"));
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    struct Case {
      const char *path;
      const char *error;  // null: OK
      const char *guest_error;
    } cases[] = {
        {"/local/domain/1/data/missing", nullptr, nullptr},
        {"/local/domain/1/data/nodir/missing", "ENOENT", "ENOENT"},
        // The guest may not write the home: it is not told what is missing there.
        {"/local/domain/1/nodir/missing", "ENOENT", "EACCES"},
        // The root is removed by no one; the guest is told first that it may not write it.
        {"/", "EINVAL", "EACCES"},
    };
    for (auto &cs : cases) {
      SCOPED_TRACE(cs.path);
      Msg m = c->ask(XS_RM, z(cs.path));
      const char *error = s.stream ? cs.error : cs.guest_error;
      if (error) expect_error(m, error);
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
  // The removal of an ancestor fires a watch on a node below it with the
  // node's path, before the watches above.
  store->write("data/x/deep", "1");
  EXPECT_EQ(c->next().payload, z("data/x/deep") + z("rel"));
  EXPECT_EQ(c->next().payload, z("/local/domain/1/data/x/deep") + z("abs"));
  expect_ok(c->ask(XS_WATCH, z("/local/domain/1/data/x/deep") + z("deep")), XS_WATCH);
  EXPECT_EQ(c->next().payload, z("/local/domain/1/data/x/deep") + z("deep"));
  store->remove("data");
  std::vector<std::string> events;
  for (int i = 0; i < 3; ++i) events.push_back(c->next().payload);
  EXPECT_EQ(events, (std::vector<std::string>{z("/local/domain/1/data/x/deep") + z("deep"), z("data") + z("rel"),
                                              z("/local/domain/1/data") + z("abs")}));
}

// A removal fires each watch once at most: with the top node's path for the
// watches at or above it, with its own for a watch on a node removed below
// it, and never for a node that was not there or that the watcher may not
// see.
TEST_F(XenStored, ARemovalFiresForTheNodesThatWere) {
  store->write("data/sub/a/b", "1");
  store->write("data/sub/c", "1");
  store->write("/local/domain/0/secret/key", "s");
  auto g = guest();
  for (const char *path : {"data", "data/sub", "data/sub/a", "data/sub/never/was", "/local/domain/0/secret/key"}) {
    expect_ok(g->ask(XS_WATCH, z(path) + z(path)), XS_WATCH);
    EXPECT_EQ(g->next().payload, z(path) + z(path));
  }
  store->remove("/local/domain/0");
  store->remove("data/sub");
  // Every event waits ahead of the reply to this read.
  EXPECT_EQ(events_before_reply(*g, "data", 7),
            (std::vector<std::string>{z("data/sub/a") + z("data/sub/a"), z("data/sub") + z("data"),
                                      z("data/sub") + z("data/sub")}));
}

// A watcher hears of a change when it may read the node or its parent: for a
// removal as they were before; for SET_PERMS the node as it was or as it is
// after, so that one that loses its read hears of it, and so does one that
// gains it under a parent it may not read, at a commit too.
TEST_F(XenStored, WatchersHearWhatTheyMayReadOrItsParent) {
  auto w = wire();
  auto set_perms = [&](const std::string &path, const std::string &perms) {
    expect_ok(w->ask(XS_SET_PERMS, z(path) + perms), XS_SET_PERMS);
  };
  auto set_perms_committed = [&](const std::string &path, const std::string &perms) {
    uint32_t tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
    expect_ok(w->ask(XS_SET_PERMS, z(path) + perms, 0, tx), XS_SET_PERMS);
    expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  };
  for (const char *path : {"/local/domain/1/data/p", "/local/domain/1/data/q", "/tool/x/y", "/tool/r", "/tool/s",
                           "/tool/t", "/tool/u", "/tool/gone", "/tool/seen"})
    store->write(path, "0");
  set_perms("/local/domain/1/data/p", z("n0"));
  set_perms("/local/domain/1/data/q", z("n0"));
  set_perms("/tool/r", z("n0") + z("r1"));
  set_perms("/tool/u", z("n0") + z("r1"));
  set_perms("/tool/seen", z("n0") + z("r1"));
  auto g = guest();
  expect_ok(g->ask(XS_WATCH, z("/") + z("t")), XS_WATCH);
  EXPECT_EQ(g->next().payload, z("/") + z("t"));
  struct Case {
    const char *name;
    std::function<void()> change;
    const char *heard;  // the event's path, or null
  } cases[] = {
      {"write of an unreadable node under a readable parent", [&] { store->write("data/p", "1"); },
       "/local/domain/1/data/p"},
      {"removal of an unreadable node under a readable parent", [&] { store->remove("data/q"); },
       "/local/domain/1/data/q"},
      {"write of an unreadable node under an unreadable parent", [&] { store->write("/tool/x/y", "1"); }, nullptr},
      {"read taken away", [&] { set_perms("/tool/r", z("n0")); }, "/tool/r"},
      {"read given under an unreadable parent", [&] { set_perms("/tool/s", z("n0") + z("r1")); }, "/tool/s"},
      {"read given at a commit", [&] { set_perms_committed("/tool/t", z("n0") + z("r1")); }, "/tool/t"},
      {"read taken away at a commit", [&] { set_perms_committed("/tool/u", z("n0")); }, "/tool/u"},
      {"perms of an unreadable node changed, still unreadable", [&] { set_perms("/tool/x/y", z("n0") + z("r2")); },
       nullptr},
      {"removal of a readable node", [&] { store->remove("/tool/seen"); }, "/tool/seen"},
      {"removal of an unreadable node under an unreadable parent", [&] { store->remove("/tool/gone"); }, nullptr},
      {"write of a readable node", [&] { store->write("/vm/4f1c/x", "1"); }, "/vm/4f1c/x"},
  };
  uint32_t req = 100;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Msg m = g->ask(XS_READ, z("data"), ++req);
    if (c.heard) {
      EXPECT_EQ(m.type, XS_WATCH_EVENT) << m;
      if (m.type == XS_WATCH_EVENT) {
        EXPECT_EQ(m.payload, z(c.heard) + z("t"));
        m = g->next();
      }
    }
    EXPECT_EQ(m.type, XS_READ) << m;
    EXPECT_EQ(m.req, req) << m;
  }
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

// A tx_id on WATCH and UNWATCH is not looked at; UNWATCH of a path that
// cannot be watched finds no watch.
TEST_F(XenStored, WatchAndUnwatchIgnoreTheTxId) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    Msg m = c->ask(XS_WATCH, z("/local/domain/1/data") + z("t"), 3, 4242);
    expect_ok(m, XS_WATCH);
    EXPECT_EQ(m.tx, 4242u);
    EXPECT_EQ(c->next().payload, z("/local/domain/1/data") + z("t"));
    m = c->ask(XS_UNWATCH, z("/local/domain/1/data") + z("t"), 4, 4242);
    expect_ok(m, XS_UNWATCH);
    EXPECT_EQ(m.tx, 4242u);
    for (const char *path : {"data/a b", "data//x", "", "@nothing"}) {
      SCOPED_TRACE(path);
      expect_error(c->ask(XS_UNWATCH, z(path) + z("t")), "ENOENT");
    }
    expect_error(c->ask(XS_UNWATCH, z("data")), "EINVAL");  // no token
  }
}

// WATCH and UNWATCH take the payload's NUL-terminated strings: bytes after
// the last NUL do not count.
TEST_F(XenStored, WatchesTakeThePayloadsNulTerminatedStrings) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    std::string path = s.stream ? "/local/domain/1/data" : "data";
    Msg m = c->ask(XS_WATCH, z(path) + z("t") + "junk");
    expect_ok(m, XS_WATCH);
    if (m.type != XS_WATCH) continue;
    EXPECT_EQ(c->next().payload, z(path) + z("t"));
    EXPECT_EQ(store->watches().size(), 1u);
    expect_error(c->ask(XS_WATCH, z(path) + "u"), "EINVAL");  // one string
    expect_error(c->ask(XS_WATCH, z(path) + z("u") + z("v")), "EINVAL");
    expect_ok(c->ask(XS_UNWATCH, z(path) + z("t") + "junk"), XS_UNWATCH);
    EXPECT_TRUE(store->watches().empty());
  }
}

// An event that would not fit a payload is not sent; the next one is.
TEST_F(XenStored, EventsOverThePayloadLimitAreNotSent) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    std::string path = s.stream ? "/local/domain/1/data" : "data";
    // Room for ten more bytes of path in an event.
    std::string token(kPayloadMax - 2 - path.size() - 10, 't');
    expect_ok(c->ask(XS_WATCH, z(path) + z(token)), XS_WATCH);
    EXPECT_EQ(c->next().payload, z(path) + z(token));
    store->write("data/" + std::string(20, 'l'), "1");
    store->write("data/" + std::string(9, 's'), "1");
    Msg event = c->next();
    EXPECT_EQ(event.type, XS_WATCH_EVENT) << event;
    EXPECT_EQ(event.payload, z(path + "/" + std::string(9, 's')) + z(token));
    EXPECT_EQ(event.payload.size(), kPayloadMax);
    EXPECT_EQ(c->ask(XS_READ, z(path + "/" + std::string(9, 's'))).payload, "1");
    store->remove("data/" + std::string(20, 'l'));
    store->remove("data/" + std::string(9, 's'));
  }
}

// Names starting with "@" are for watches; two of them have permissions too.
TEST_F(XenStored, SpecialNames) {
  auto g = guest();
  auto w = wire();
  for (const char *name : {"@x", "@introduceDomain", "@releaseDomain"}) {
    SCOPED_TRACE(name);
    for (auto *c : {g.get(), w.get()}) {
      expect_error(c->ask(XS_READ, z(name)), "EINVAL");
      expect_error(c->ask(XS_WRITE, z(name) + "v"), "EINVAL");
      expect_error(c->ask(XS_MKDIR, z(name)), "EINVAL");
      expect_error(c->ask(XS_RM, z(name)), "EINVAL");
      expect_error(c->ask(XS_DIRECTORY, z(name)), "EINVAL");
      expect_error(c->ask(XS_GET_PERMS, z(name)), "EINVAL");
      expect_ok(c->ask(XS_WATCH, z(name) + z("s")), XS_WATCH);
      EXPECT_EQ(c->next().payload, z(name) + z("s"));
    }
  }
  expect_error(w->ask(XS_GET_PERMS, z("@x")), "EINVAL");
  expect_error(w->ask(XS_SET_PERMS, z("@x") + z("n0")), "EINVAL");
  for (auto &kv : store->dump()) EXPECT_EQ(kv.first.find('@'), std::string::npos) << kv.first;

  // Only SET_PERMS takes their permissions; GET_PERMS answers no one.
  EXPECT_EQ(store->dump_perms()["@introduceDomain"], "n0");
  expect_error(g->ask(XS_GET_PERMS, z("@releaseDomain")), "EINVAL");
  expect_error(g->ask(XS_SET_PERMS, z("@releaseDomain") + z("n1")), "EACCES");
  expect_error(w->ask(XS_SET_PERMS, z("@releaseDomain") + z("x1")), "EINVAL");
  expect_ok(w->ask(XS_SET_PERMS, z("@releaseDomain") + z("n0") + z("r1")), XS_SET_PERMS);
  expect_error(g->ask(XS_GET_PERMS, z("@releaseDomain")), "EINVAL");
  EXPECT_EQ(store->dump_perms()["@introduceDomain"], "n0");
  EXPECT_EQ(store->dump_perms()["@releaseDomain"], "n0,r1");
}

// A guest that owns a special name may give it another owner: only a node's
// owner is kept from changing hands. It may then no longer set it.
TEST_F(XenStored, AGuestOwningASpecialNameMayGiveItAway) {
  auto g = guest();
  auto w = wire();
  expect_ok(w->ask(XS_SET_PERMS, z("@releaseDomain") + z("n1")), XS_SET_PERMS);
  expect_ok(g->ask(XS_SET_PERMS, z("@releaseDomain") + z("n0") + z("r1")), XS_SET_PERMS);
  EXPECT_EQ(store->dump_perms()["@releaseDomain"], "n0,r1");
  expect_error(g->ask(XS_SET_PERMS, z("@releaseDomain") + z("n1")), "EACCES");
  EXPECT_EQ(store->dump_perms()["@releaseDomain"], "n0,r1");
}

// Requests that manage domains, and the question whether a domain is there,
// are domain 0's; this store serves none of them but that question.
TEST_F(XenStored, DomainManagementRequests) {
  auto g = guest();
  auto w = wire();
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
    const char *guest, *wire;  // the errors
  } cases[] = {
      {"introduce", XS_INTRODUCE, z("2") + z("1234") + z("5"), "EACCES", "ENOSYS"},
      {"release", XS_RELEASE, z("1"), "EACCES", "ENOSYS"},
      {"resume", XS_RESUME, z("1"), "EACCES", "ENOSYS"},
      {"set target", XS_SET_TARGET, z("2") + z("1"), "EACCES", "ENOSYS"},
      {"control", XS_CONTROL, z("print") + z("x"), "EACCES", "ENOSYS"},
      {"is domain introduced", XS_IS_DOMAIN_INTRODUCED, z("1"), "EACCES", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(g->ask(c.type, c.payload), c.guest);
    if (c.wire) expect_error(w->ask(c.type, c.payload), c.wire);
  }
  // The domain is read as C's atoi reads it: "abc" is domain 0.
  struct Introduced {
    std::string domain;
    std::string answer;
  } domains[] = {{"0", z("T")},   {"1", z("T")},  {"32752", z("T")}, {"2", z("F")},
                 {"abc", z("T")}, {"1x", z("T")}, {"-1", z("F")}};
  for (auto &d : domains) {
    SCOPED_TRACE(d.domain);
    Msg m = w->ask(XS_IS_DOMAIN_INTRODUCED, z(d.domain), 9);
    EXPECT_EQ(m.type, XS_IS_DOMAIN_INTRODUCED) << m;
    EXPECT_EQ(m.req, 9u);
    EXPECT_EQ(m.payload, d.answer);
  }
  expect_error(w->ask(XS_IS_DOMAIN_INTRODUCED, "1"), "EINVAL");
  expect_error(w->ask(XS_IS_DOMAIN_INTRODUCED, z("1") + z("2")), "EINVAL");
}

// Domain 0's domain-management requests look their transaction up after the
// privilege check, as every request but a watch's does; none uses it.
TEST_F(XenStored, DomainManagementLooksItsTransactionUp) {
  auto g = guest();
  auto w = wire();
  uint32_t tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
    uint32_t reply_type;  // to domain 0 in its open transaction
    std::string reply;
  } cases[] = {
      {"introduce", XS_INTRODUCE, z("2") + z("1234") + z("5"), XS_ERROR, z("ENOSYS")},
      {"release", XS_RELEASE, z("1"), XS_ERROR, z("ENOSYS")},
      {"resume", XS_RESUME, z("1"), XS_ERROR, z("ENOSYS")},
      {"set target", XS_SET_TARGET, z("2") + z("1"), XS_ERROR, z("ENOSYS")},
      {"control", XS_CONTROL, z("print") + z("x"), XS_ERROR, z("ENOSYS")},
      {"is domain introduced", XS_IS_DOMAIN_INTRODUCED, z("1"), XS_IS_DOMAIN_INTRODUCED, z("T")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = g->ask(c.type, c.payload, 7, 4242);
    expect_error(m, "EACCES");
    EXPECT_EQ(m.tx, 4242u);
    m = w->ask(c.type, c.payload, 7, 4242);
    expect_error(m, "ENOENT");
    EXPECT_EQ(m.tx, 4242u);
    m = w->ask(c.type, c.payload, 7, tx);
    EXPECT_EQ(m.type, c.reply_type) << m;
    EXPECT_EQ(m.payload, c.reply) << m;
    EXPECT_EQ(m.tx, tx);
  }
  expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
}

// Requests whose answer hangs on the order in which a real store checks
// them, or on how it reads a number.
TEST_F(XenStored, SingleRequestsAnswerAsARealStore) {
  auto g = guest();
  auto w = wire();
  struct Case {
    const char *name;
    Client *c;
    uint32_t type;
    std::string payload;
    uint32_t tx;
    uint32_t reply_type;
    std::string reply;
  } cases[] = {
      {"domain path of 70000", w.get(), XS_GET_DOMAIN_PATH, z("70000"), 0, XS_GET_DOMAIN_PATH, z("/local/domain/70000")},
      {"domain path of no number", w.get(), XS_GET_DOMAIN_PATH, z("abc"), 0, XS_GET_DOMAIN_PATH, z("/local/domain/0")},
      {"domain path of 3x, to a guest", g.get(), XS_GET_DOMAIN_PATH, z("3x"), 0, XS_GET_DOMAIN_PATH,
       z("/local/domain/3")},
      {"domain path without a NUL", w.get(), XS_GET_DOMAIN_PATH, "1", 0, XS_ERROR, z("EINVAL")},
      // The type is looked at before the transaction.
      {"unknown type, unknown transaction", w.get(), 99, z("x"), 4242, XS_ERROR, z("ENOSYS")},
      {"unknown type, unknown transaction, guest", g.get(), 99, z("x"), 4242, XS_ERROR, z("ENOSYS")},
      {"23 on the standard socket, unknown transaction", w.get(), XS_FREE_TIME, z("XEN_SYN_TIME"), 4242, XS_ERROR,
       z("ENOSYS")},
      {"a watch event, unknown transaction", w.get(), XS_WATCH_EVENT, z("x") + z("t"), 4242, XS_ERROR, z("ENOSYS")},
      // The argument is looked at before the transaction is looked for.
      {"end X, no transaction", w.get(), XS_TRANSACTION_END, z("X"), 0, XS_ERROR, z("EINVAL")},
      {"end X, no transaction, guest", g.get(), XS_TRANSACTION_END, z("X"), 0, XS_ERROR, z("EINVAL")},
      {"end T, no transaction", w.get(), XS_TRANSACTION_END, z("T"), 0, XS_ERROR, z("ENOENT")},
      {"end X, unknown transaction", w.get(), XS_TRANSACTION_END, z("X"), 4242, XS_ERROR, z("ENOENT")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = c.c->ask(c.type, c.payload, 11, c.tx);
    EXPECT_EQ(m.type, c.reply_type) << m;
    EXPECT_EQ(m.payload, c.reply) << m;
    EXPECT_EQ(m.req, 11u);
    EXPECT_EQ(m.tx, c.tx);
  }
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

// A lookup of a missing node in a transaction reads each ancestor up to the
// nearest existing one, to tell ENOENT from EACCES: a change of any of them
// before the commit makes it EAGAIN.
TEST_F(XenStored, AFailedLookupInATransactionAccessesTheAncestorsItConsults) {
  auto w = wire();
  const std::string missing = "/local/domain/1/data/missing";
  const std::string deeper = "/local/domain/1/data/nodir/missing";
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
    const char *error;
  } cases[] = {
      {"read", XS_READ, z(missing), "ENOENT"},
      {"read below a missing node", XS_READ, z(deeper), "ENOENT"},
      {"perms", XS_GET_PERMS, z(missing), "ENOENT"},
      {"directory", XS_DIRECTORY, z(missing), "ENOENT"},
      {"directory part", XS_DIRECTORY_PART, z(missing) + z("0"), "ENOENT"},
      {"set perms", XS_SET_PERMS, z(missing) + z("n0"), "ENOENT"},
      {"removal below a missing node", XS_RM, z(deeper), "ENOENT"},
  };
  int other = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
    expect_error(w->ask(c.type, c.payload, 0, tx), c.error);
    store->write("data/other" + std::to_string(++other), "1");  // data gains a child
    expect_ok(w->ask(XS_WRITE, z("/tool/out") + "1", 0, tx), XS_WRITE);
    expect_error(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), "EAGAIN");
    EXPECT_EQ(store->read("/tool/out"), std::nullopt);
  }
  // A guest that may not read the nearest one is told EACCES; that node is
  // accessed all the same.
  store->write("/tool/present", "1");
  auto g = guest();
  uint32_t tx = uint32_t(std::stoul(g->ask(XS_TRANSACTION_START, z("")).payload));
  expect_error(g->ask(XS_READ, z("/tool/a/b"), 0, tx), "EACCES");
  store->write("/tool/other", "1");
  expect_ok(g->ask(XS_WRITE, z("data/out") + "1", 0, tx), XS_WRITE);
  expect_error(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), "EAGAIN");
  EXPECT_EQ(store->read("data/out"), std::nullopt);
}

// A node that refuses a request is looked at with its parent, which says
// whether the connection may learn why: in a transaction the parent is
// accessed too, so a change of it before the commit makes it EAGAIN.
TEST_F(XenStored, ARefusedNodeInATransactionAccessesItsParent) {
  store->write("/tool/secret", "s");
  auto g = guest();
  const std::string secret = "/tool/secret";
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
  } cases[] = {
      {"read", XS_READ, z(secret)},
      {"perms", XS_GET_PERMS, z(secret)},
      {"directory", XS_DIRECTORY, z(secret)},
      {"write", XS_WRITE, z(secret) + "v"},
      {"mkdir", XS_MKDIR, z(secret)},
      {"removal", XS_RM, z(secret)},
      {"set perms", XS_SET_PERMS, z(secret) + z("n0") + z("r1")},
  };
  int other = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t tx = begin_transaction(*g);
    expect_error(g->ask(c.type, c.payload, 0, tx), "EACCES");
    store->write("/tool/other" + std::to_string(++other), "1");  // the parent gains a child
    expect_ok(g->ask(XS_WRITE, z("data/out") + "1", 0, tx), XS_WRITE);
    expect_error(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), "EAGAIN");
    EXPECT_EQ(store->read("data/out"), std::nullopt);
  }
  EXPECT_EQ(store->read(secret), "s");
}

// The refused node's parent counts toward a guest transaction's nodes.
TEST(XenStoredQuotas, ARefusedNodesParentCountsTowardTheTransactionsNodes) {
  sim::host::TempMachine vm{sim::json{{"xenstore", {{"quota", {{"transaction_nodes", 2}}}}}}};
  XenStore store(vm.dir());
  store.write("/tool/secret", "s");
  Client g(vm.dir() + "/xenstore.sock", false);
  ASSERT_TRUE(g.connected());
  uint32_t tx = begin_transaction(g);
  expect_error(g.ask(XS_READ, z("/tool/secret"), 0, tx), "EACCES");  // it and /tool
  expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  tx = begin_transaction(g);
  EXPECT_EQ(g.ask(XS_READ, z("data"), 0, tx).payload, "");
  expect_error(g.ask(XS_READ, z("/tool/secret"), 0, tx), "ENOSPC");
  expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOMEM");
}

// A transaction fires nothing before its commit, and then one event for each
// node it changed, however often, in the order it first changed them.
TEST_F(XenStored, ACommitFiresOncePerNodeChanged) {
  store->write("data/e", "0");
  auto c = wire();
  auto watcher = guest();
  expect_ok(watcher->ask(XS_WATCH, z("data") + z("t")), XS_WATCH);
  watcher->next();
  uint32_t tx = uint32_t(std::stoul(c->ask(XS_TRANSACTION_START, z("")).payload));
  struct Step {
    uint32_t type;
    std::string payload;
  } steps[] = {
      {XS_WRITE, z("/local/domain/1/data/a") + "1"}, {XS_WRITE, z("/local/domain/1/data/a") + "2"},
      {XS_WRITE, z("/local/domain/1/data/d") + "x"}, {XS_WRITE, z("/local/domain/1/data/a") + "3"},
      {XS_RM, z("/local/domain/1/data/e")},          {XS_SET_PERMS, z("/local/domain/1/data/d") + z("n1")},
  };
  for (auto &st : steps) expect_ok(c->ask(st.type, st.payload, 0, tx), st.type);
  EXPECT_EQ(watcher->ask(XS_READ, z("data/e"), 1).req, 1u);  // no event ahead of the reply
  expect_ok(c->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  Msg m;
  EXPECT_EQ(events_before_reply(*watcher, "data/a", 2, &m),
            (std::vector<std::string>{z("data/a") + z("t"), z("data/d") + z("t"), z("data/e") + z("t")}));
  EXPECT_EQ(m.payload, "3");

  // The order is that of the first access, a read included, not of the writes.
  tx = uint32_t(std::stoul(c->ask(XS_TRANSACTION_START, z("")).payload));
  EXPECT_EQ(c->ask(XS_READ, z("/local/domain/1/data/d"), 0, tx).payload, "x");
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/a") + "4", 0, tx), XS_WRITE);
  expect_ok(c->ask(XS_WRITE, z("/local/domain/1/data/d") + "y", 0, tx), XS_WRITE);
  expect_ok(c->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(events_before_reply(*watcher, "data/a", 3),
            (std::vector<std::string>{z("data/d") + z("t"), z("data/a") + z("t")}));
}

// A removal in a transaction fires at the commit in the order the
// transaction first accessed the nodes, the top node first, and each node
// only to a watcher that could read it at that first access: its parent does
// not count, unlike a removal outside a transaction.
TEST_F(XenStored, ARemovalInATransactionIsJudgedByEachNodesOwnPermissions) {
  auto w = wire();
  auto g = guest();
  for (const char *path : {"data/sub/hidden", "data/sub/c", "data/q"}) store->write(path, "1");
  for (const char *path : {"/local/domain/1/data/sub/hidden", "/local/domain/1/data/q"})
    expect_ok(w->ask(XS_SET_PERMS, z(path) + z("n0")), XS_SET_PERMS);
  // A watch above, and one on exactly each node below the removed top.
  for (const char *path : {"data", "data/sub/hidden", "data/sub/c"}) {
    expect_ok(g->ask(XS_WATCH, z(path) + z("t")), XS_WATCH);
    EXPECT_EQ(g->next().payload, z(path) + z("t"));
  }
  auto heard = [&](uint32_t req) { return events_before_reply(*g, "data", req); };
  uint32_t tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/q"), 0, tx), XS_RM);
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/sub"), 0, tx), XS_RM);
  expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(heard(1), (std::vector<std::string>{z("data/sub") + z("t"), z("data/sub/c") + z("t")}));

  // The same removals outside a transaction: children first, and an
  // unreadable node under a readable parent is heard of.
  for (const char *path : {"data/sub/hidden", "data/sub/c", "data/q"}) store->write(path, "1");
  for (const char *path : {"/local/domain/1/data/sub/hidden", "/local/domain/1/data/q"})
    expect_ok(w->ask(XS_SET_PERMS, z(path) + z("n0")), XS_SET_PERMS);
  heard(2);
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/q")), XS_RM);
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/sub")), XS_RM);
  EXPECT_EQ(heard(3), (std::vector<std::string>{z("data/q") + z("t"), z("data/sub/hidden") + z("t"),
                                                z("data/sub/c") + z("t"), z("data/sub") + z("t")}));
}

// A commit writes the nodes one by one, in the order the transaction first
// accessed them, and fires each node's watches right after its write: a
// watcher who may read only the parent hears of a node written after the
// parent gave it that right, not of one written before.
TEST_F(XenStored, ACommitJudgesEachEventAsTheStoreIsWhenTheNodeIsWritten) {
  auto w = wire();
  auto g = guest();
  struct Step {
    uint32_t type;
    std::string payload;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> heard;
  } cases[] = {
      {"the node before its parent",
       {{XS_WRITE, z("/tool/d/x") + "1"}, {XS_SET_PERMS, z("/tool/d") + z("n0") + z("r1")}},
       {z("/tool/d") + z("t")}},
      {"the parent before the node",
       {{XS_SET_PERMS, z("/tool/e") + z("n0") + z("r1")},
        {XS_WRITE, z("/tool/e/x") + "1"},
        {XS_SET_PERMS, z("/tool/e/x") + z("n0")}},
       {z("/tool/e") + z("t"), z("/tool/e/x") + z("t")}},
  };
  uint32_t req = 0;
  for (const char *path : {"/tool/d", "/tool/e"}) {
    store->write(path, "0");
    expect_ok(g->ask(XS_WATCH, z(path) + z("t")), XS_WATCH);
    EXPECT_EQ(g->next().payload, z(path) + z("t"));
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t tx = begin_transaction(*w);
    for (auto &st : c.steps) expect_ok(w->ask(st.type, st.payload, 0, tx), st.type);
    expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
    EXPECT_EQ(events_before_reply(*g, "data", ++req), c.heard);
  }
}

// All of a request's events are queued before any is sent: two watches of a
// connection that name the same event for one change send it once.
TEST_F(XenStored, TwoWatchesNamingOneEventSendItOnce) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    auto c = connect(s);
    std::string home = s.stream ? "/local/domain/1/" : "";
    for (const char *path : {"data", "data/a"}) {
      expect_ok(c->ask(XS_WATCH, z(home + path) + z("same")), XS_WATCH);
      c->next();
    }
    auto writer = guest();
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i ? "a guest's write" : "the host's write");
      if (i) expect_ok(writer->ask(XS_WRITE, z("data/a") + "2"), XS_WRITE);
      else store->write("data/a", "1");
      EXPECT_EQ(events_before_reply(*c, home + "data/a", 9), std::vector<std::string>{z(home + "data/a") + z("same")});
    }
    store->remove("data/a");
  }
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
    for (int i = 0; i < kChanges; ++i) store->write("data/burst/" + std::to_string(i), "x");
    for (uint32_t r = 1; r <= 5; ++r) c->send(XS_READ, z(path), r);
    std::vector<std::string> events;
    std::vector<uint32_t> replies;
    for (;;) {
      Msg m = c->next();
      if (m.end) break;
      if (m.type == XS_WATCH_EVENT) {
        EXPECT_TRUE(replies.empty()) << "an event after a reply";
        events.push_back(m.payload);
      } else {
        EXPECT_EQ(m.payload, "start");
        replies.push_back(m.req);
      }
      if (replies.size() == 5) break;
    }
    ASSERT_EQ(events.size(), size_t(kChanges) + 1);  // and the one of the registration
    EXPECT_EQ(events[0], z(path) + z("b"));
    for (int i = 0; i < kChanges; ++i) ASSERT_EQ(events[size_t(i) + 1], z(path + "/" + std::to_string(i)) + z("b"));
    EXPECT_EQ(replies, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    store->remove("data/burst");
  }
}

// An event identical to one still queued for the connection is not queued
// again (a special name's excepted): a reader that stalls while a key changes
// 3000 times hears of it a few times, the last after the last change; once it
// has read them, the next change is heard again.
TEST_F(XenStored, AnEventStillQueuedIsNotQueuedAgain) {
  for (auto &s : kSockets) {
    SCOPED_TRACE(s.name);
    store->write("data/burst", "start");
    auto c = connect(s);
    std::string path = s.stream ? "/local/domain/1/data/burst" : "data/burst";
    std::string other = s.stream ? "/local/domain/1/data/q" : "data/q";
    expect_ok(c->ask(XS_WATCH, z(path) + z("b")), XS_WATCH);
    const int kChanges = 3000;
    for (int i = 0; i < kChanges; ++i) store->write("data/burst", std::to_string(i));
    // Registered twice while the first registration's event still waits: the
    // reader takes nothing before the store has had every request.
    size_t before = store->requests().size();
    for (const std::string &p : {std::string("@x"), other}) {
      c->send(XS_WATCH, z(p) + z("again"));
      c->send(XS_UNWATCH, z(p) + z("again"));
      c->send(XS_WATCH, z(p) + z("again"));
    }
    c->send(XS_READ, z(path), 1);
    ASSERT_TRUE(store->wait_until([&] { return store->requests().size() == before + 7; }, 60s));
    std::map<std::string, int> events;
    for (;;) {
      Msg m = c->next();
      ASSERT_FALSE(m.end);
      if (m.type == XS_WATCH_EVENT) ++events[m.payload];
      if (m.type == XS_READ) {
        EXPECT_EQ(m.payload, std::to_string(kChanges - 1));
        break;
      }
    }
    int burst = events[z(path) + z("b")];
    EXPECT_GE(burst, 2);  // the registration's, and one after the last change
    EXPECT_LT(burst * 10, kChanges);
    EXPECT_EQ(events[z("@x") + z("again")], 2);
    EXPECT_EQ(events[z(other) + z("again")], 1);
    store->write("data/burst", "again");
    EXPECT_EQ(c->next().payload, z(path) + z("b"));
    EXPECT_EQ(c->ask(XS_READ, z(path), 2).payload, "again");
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
  // More than any socket buffer holds (distinct events: a repeated one would
  // not be queued again).
  std::string value(1000, 'v');
  for (int i = 0; i < 2000; ++i) store->write("data/s/" + std::to_string(i), value);
  auto other = guest();
  for (uint32_t r = 1; r <= 3; ++r) {
    Msg m = other->ask(XS_READ, z("data/s/1999"), r);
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
    // Distinct events: a repeated one would not be queued again.
    for (int i = 0; i < 100000 && store->connections_open() == open; ++i)
      store->write("data/limit/" + std::to_string(i), std::string(500, 'x'));
    EXPECT_EQ(store->connections_open(), open - 1);
    // Whatever it reads, it reads in order up to the end of the connection.
    std::string first = stalled->next().payload;
    EXPECT_EQ(first, z(path) + z("l"));
    EXPECT_TRUE(stalled->ended());
    // (A read: the nodes made below data/limit are the guest's, over its quotas.)
    Msg read = other->ask(XS_READ, z(path));
    EXPECT_EQ(read.type, XS_READ) << read;
    EXPECT_EQ(read.payload, "0");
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
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1")).payload, z("n0") + z("r1"));
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, z("n1"));
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/")).payload, z("n0"));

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

  // A guest's watch hears of a change of a node that it may not read under
  // a parent that it may (the name is no secret there); a later entry gives
  // it read access again.
  expect_ok(g->ask(XS_WATCH, z("data") + z("p")), XS_WATCH);
  g->next();
  store->write("data/p", "hidden");
  EXPECT_EQ(g->next().payload, z("data/p") + z("p"));
  expect_error(g->ask(XS_READ, z("data/p")), "EACCES");
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/p") + z("n0") + z("r1")), XS_SET_PERMS);
  EXPECT_EQ(g->next().payload, z("data/p") + z("p"));
  EXPECT_EQ(g->ask(XS_READ, z("data/p")).payload, "hidden");
  expect_error(g->ask(XS_WRITE, z("data/p") + "x"), "EACCES");

  // A guest changes what others may do with its node, never its owner.
  auto owner = guest();
  expect_ok(owner->ask(XS_WRITE, z("data/mine") + "v"), XS_WRITE);
  expect_ok(owner->ask(XS_SET_PERMS, z("data/mine") + z("n1") + z("r0")), XS_SET_PERMS);
  // An owner that is no domain is refused before the owner is compared.
  struct Owner {
    const char *entry, *error;
  } others[] = {{"n0", "EPERM"}, {"b2", "ENOENT"}};
  for (auto &o : others) {
    SCOPED_TRACE(o.entry);
    expect_error(owner->ask(XS_SET_PERMS, z("data/mine") + z(o.entry) + z("b1")), o.error);
  }
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/mine")).payload, z("n1") + z("r0"));
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/mine") + z("n0") + z("b1")), XS_SET_PERMS);
}

// SET_PERMS reads its entries as a real store does: one per NUL after the
// path, each domain id as strtol with base 0 reads it, wrapping to 32 bits;
// an owner that is no domain of the machine is refused first, whatever the
// path. Another entry may name any domain.
TEST_F(XenStored, SetPermsReadsItsEntriesAsARealStore) {
  store->write("/tool/p", "v");
  auto w = wire();
  struct Case {
    const char *name;
    std::string payload;
    const char *error;  // null: OK, and the node's permissions are then `perms`
    std::string perms;
  } cases[] = {
      {"octal", z("/tool/p") + z("n0") + z("r010"), nullptr, z("n0") + z("r8")},
      {"hexadecimal", z("/tool/p") + z("n0") + z("b0x1"), nullptr, z("n0") + z("b1")},
      {"a sign and a space", z("/tool/p") + z("n0") + z("r+1") + z("w 1"), nullptr, z("n0") + z("r1") + z("w1")},
      {"bytes after the last NUL", z("/tool/p") + z("n0") + z("r1") + "n2", nullptr, z("n0") + z("r1")},
      {"an id past 32 bits", z("/tool/p") + z("n4294967297") + z("r-1"), nullptr, z("n1") + z("r4294967295")},
      {"another entry's domain need not exist", z("/tool/p") + z("n0") + z("r2") + z("w70000"), nullptr,
       z("n0") + z("r2") + z("w70000")},
      {"owner no domain", z("/tool/p") + z("n2"), "ENOENT", {}},
      {"owner no domain, hexadecimal", z("/tool/p") + z("n0x10"), "ENOENT", {}},
      {"owner no domain, invalid path", z("/tool//p") + z("b7"), "ENOENT", {}},
      {"owner no domain, special name", z("@releaseDomain") + z("n2"), "ENOENT", {}},
      {"owner no domain, an entry invalid", z("/tool/p") + z("n2") + z("r08"), "EINVAL", {}},
      {"no digit after 0x", z("/tool/p") + z("n0") + z("r0x"), "EINVAL", {}},
      {"an entry without its NUL", z("/tool/p") + "n0", "EINVAL", {}},
      {"an empty entry", z("/tool/p") + z("n0") + z(""), "EINVAL", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_ok(w->ask(XS_SET_PERMS, z("/tool/p") + z("n0")), XS_SET_PERMS);
    Msg m = w->ask(XS_SET_PERMS, c.payload);
    if (c.error) {
      expect_error(m, c.error);
      EXPECT_EQ(w->ask(XS_GET_PERMS, z("/tool/p")).payload, z("n0"));
    } else {
      expect_ok(m, XS_SET_PERMS);
      EXPECT_EQ(w->ask(XS_GET_PERMS, z("/tool/p")).payload, c.perms);
    }
  }
  EXPECT_EQ(store->dump_perms()["@releaseDomain"], "n0");
  // What a hexadecimal id gives the guest, it may use.
  auto g = guest();
  expect_error(g->ask(XS_READ, z("/tool/p")), "EACCES");
  expect_ok(w->ask(XS_SET_PERMS, z("/tool/p") + z("n0") + z("r0x1")), XS_SET_PERMS);
  EXPECT_EQ(g->ask(XS_READ, z("/tool/p")).payload, "v");
}

// The guest's domain as the toolstack of the default machine lays it out:
// the guest reads what domain 0 writes in its home and below the VM's path,
// and writes only its own subtrees.
TEST_F(XenStored, TheGuestSeesWhatTheToolstackGrants) {
  store->write("name", "guest-01");
  store->write("device/vbd/768/state", "4");
  store->write("/vm/4f1c/rtc/timeoffset", "-7200");
  store->write("/vm/other/rtc/timeoffset", "0");
  store->write("/local/domain/0/name", "Domain-0");
  store->write("/tool/secret", "s");
  auto g = guest();
  struct Case {
    const char *path;
    const char *read;   // what a read answers, or its error
    const char *write;  // null: the guest may write it, else the error
  } cases[] = {
      {"/", "EACCES", "EACCES"},
      {"/local/domain/0/name", "EACCES", "EACCES"},
      {"/tool/secret", "EACCES", "EACCES"},
      {"/tool/missing", "EACCES", "EACCES"},
      {"/vm/other/rtc/timeoffset", "EACCES", "EACCES"},
      {"/vm/4f1c/rtc/timeoffset", "-7200", "EACCES"},
      {"vm", "/vm/4f1c", "EACCES"},
      {"name", "guest-01", "EACCES"},
      {"device/vbd/768/state", "4", "EACCES"},
      {"control/missing", "ENOENT", "EACCES"},
      {"feature/x", "ENOENT", "EACCES"},
      {"control/shutdown", "", nullptr},
      {"control/choose_flag", "", nullptr},
      {"control/zyr/monitor-service-flag", "ENOENT", nullptr},
      {"data/report", "ENOENT", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    Msg r = g->ask(XS_READ, z(c.path));
    if (r.type == XS_ERROR) EXPECT_EQ(r.payload, z(c.read));
    else EXPECT_EQ(r.payload, c.read);
    Msg m = g->ask(XS_WRITE, z(c.path) + "g");
    if (c.write) expect_error(m, c.write);
    else expect_ok(m, XS_WRITE);
  }
  EXPECT_EQ(store->read("/vm/4f1c/rtc/timeoffset"), "-7200");
  EXPECT_EQ(store->read("control/zyr/monitor-service-flag"), "g");
  // What the guest creates is its own; the host's writes keep the owner.
  auto w = wire();
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/control/zyr/monitor-service-flag")).payload, z("n1"));
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/control")).payload, z("n0") + z("r1"));
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/vm/4f1c/rtc")).payload, z("n0") + z("r1"));
  // A guest's watch hears nothing of what it may not read.
  expect_ok(g->ask(XS_WATCH, z("/vm") + z("v")), XS_WATCH);
  EXPECT_EQ(g->next().payload, z("/vm") + z("v"));
  store->write("/vm/other/rtc/timeoffset", "1");
  store->write("/vm/4f1c/rtc/timeoffset", "2");
  EXPECT_EQ(g->next().payload, z("/vm/4f1c/rtc/timeoffset") + z("v"));
}

// The machine description says what the toolstack grants and may change the
// quotas.
TEST(XenStoredLayout, TheDescriptionSaysWhatTheGuestMayDo) {
  sim::host::TempMachine vm{sim::json{{"xenstore",
                                       {{"vm_path", "/vm/abc"},
                                        {"guest_readable", {"/local/domain/1", "/vm/abc", "bad path"}},
                                        {"guest_writable", {"reports"}},
                                        {"quota", {{"watches", 1}, {"node_perms", 1}}}}}}};
  XenStore store(vm.dir());
  Client g(vm.dir() + "/xenstore.sock", false);
  ASSERT_TRUE(g.connected());
  EXPECT_EQ(g.ask(XS_READ, z("vm")).payload, "/vm/abc");
  expect_ok(g.ask(XS_WRITE, z("reports/a") + "1"), XS_WRITE);
  expect_ok(g.ask(XS_SET_PERMS, z("reports/a") + z("n1")), XS_SET_PERMS);
  expect_error(g.ask(XS_SET_PERMS, z("reports/a") + z("n1") + z("r0")), "ENOSPC");
  expect_error(g.ask(XS_WRITE, z("control/zyr/x") + "1"), "EACCES");
  expect_error(g.ask(XS_WRITE, z("data/x") + "1"), "EACCES");
  // A setting of one watch allows two, as on a real host.
  for (const char *token : {"a", "b"}) {
    expect_ok(g.ask(XS_WATCH, z("reports") + z(token)), XS_WATCH);
    g.next();
  }
  expect_error(g.ask(XS_WATCH, z("reports") + z("c")), "E2BIG");
  // Without a layout the guest may neither read nor write its home.
  sim::host::TempMachine bare{sim::json{{"xenstore", nullptr}}};
  XenStore bare_store(bare.dir());
  Client b(bare.dir() + "/xenstore.sock", false);
  expect_error(b.ask(XS_READ, z("vm")), "EACCES");
  expect_error(b.ask(XS_WRITE, z("data/x") + "1"), "EACCES");
}

// A guest is held to the quotas, all its connections together (a real guest
// has one); domain 0 to none.
TEST_F(XenStored, QuotasHoldForGuestsOnly) {
  const Quotas q;
  auto w = wire();
  auto g = guest();
  auto g2 = guest();
  auto either = [&](size_t i) { return i % 2 ? g.get() : g2.get(); };

  // As a real host, one more than the setting: the 11th is accepted, the 12th not.
  for (size_t i = 0; i <= q.transactions; ++i)
    EXPECT_EQ(either(i)->ask(XS_TRANSACTION_START, z("")).type, XS_TRANSACTION_START);
  expect_error(g->ask(XS_TRANSACTION_START, z("")), "ENOSPC");
  expect_error(g2->ask(XS_TRANSACTION_START, z("")), "ENOSPC");
  for (size_t i = 0; i <= q.transactions + 1; ++i)
    EXPECT_EQ(w->ask(XS_TRANSACTION_START, z("")).type, XS_TRANSACTION_START);

  // The 129th watch is accepted, the 130th not.
  for (size_t i = 0; i <= q.watches; ++i) {
    Msg m = either(i)->ask(XS_WATCH, z("data/w" + std::to_string(i)) + z("q"));
    ASSERT_EQ(m.type, XS_WATCH) << m;
    either(i)->next();
  }
  expect_error(g->ask(XS_WATCH, z("data/w-last") + z("q")), "E2BIG");
  for (size_t i = 0; i <= q.watches + 1; ++i) {
    Msg m = w->ask(XS_WATCH, z("/local/domain/1/data/w" + std::to_string(i)) + z("q"));
    ASSERT_EQ(m.type, XS_WATCH) << m;
    w->next();
  }
  // A connection that goes gives its share back.
  g2.reset();
  ASSERT_TRUE(store->wait_until([&] { return store->connections_open() == 2; }, 60s));
  expect_ok(g->ask(XS_WATCH, z("data/w-last") + z("q")), XS_WATCH);
  g->next();
  EXPECT_EQ(g->ask(XS_TRANSACTION_START, z("")).type, XS_TRANSACTION_START);

  // Nodes: those the guest owns, however they came to be. (In groups, so
  // that no node's record reaches its quota; each write makes one node.)
  auto owned = [&] {
    size_t n = 0;
    for (auto &kv : store->dump_perms()) n += kv.second.substr(1, kv.second.find(',') - 1) == "1";
    return n;
  };
  const size_t kGroups = 20;
  for (size_t i = 0; i < kGroups; ++i) expect_ok(g->ask(XS_MKDIR, z("data/n/" + std::to_string(i))), XS_MKDIR);
  for (size_t i = 0;; ++i) {
    ASSERT_LT(i, q.nodes);
    Msg m = g->ask(XS_WRITE, z("data/n/" + std::to_string(i % kGroups) + "/" + std::to_string(i / kGroups)) + "x");
    if (m.type == XS_ERROR) {
      expect_error(m, "ENOSPC");
      break;
    }
  }
  EXPECT_EQ(owned(), q.nodes);
  expect_error(g->ask(XS_MKDIR, z("data/n/more")), "ENOSPC");
  expect_error(g->ask(XS_WRITE, z("data/deep/a/b") + "x"), "ENOSPC");
  expect_ok(g->ask(XS_WRITE, z("data/n/0") + "y"), XS_WRITE);  // no new node
  expect_ok(g->ask(XS_RM, z("data/n/0")), XS_RM);
  expect_ok(g->ask(XS_WRITE, z("data/n/again") + "x"), XS_WRITE);
  for (int i = 0; i < 1100; ++i) {
    Msg m = w->ask(XS_WRITE, z("/tool/n/" + std::to_string(i)) + "x");
    ASSERT_EQ(m.type, XS_WRITE) << m;
  }
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/n/host") + "x"), XS_WRITE);
}

// A commit that creates a node is held to the guest's node quota as it
// stands at the commit: the guest then owns fewer nodes than its quota, or
// nothing is committed. Directly the guest may own its quota.
TEST(XenStoredQuotas, ACommitIsHeldToTheNodeQuota) {
  sim::host::TempMachine vm{sim::json{{"xenstore", {{"quota", {{"nodes", 10}}}}}}};
  XenStore store(vm.dir());
  Client g(vm.dir() + "/xenstore.sock", false);
  ASSERT_TRUE(g.connected());
  // The toolstack gave the guest four nodes; each transaction makes one more
  // under a parent of its own, so that neither conflicts with the other.
  auto begin = [&] { return uint32_t(std::stoul(g.ask(XS_TRANSACTION_START, z("")).payload)); };
  uint32_t first = begin(), second = begin();
  expect_ok(g.ask(XS_WRITE, z("control/shutdown/t") + "1", 0, first), XS_WRITE);
  expect_ok(g.ask(XS_WRITE, z("control/choose_flag/t") + "1", 0, second), XS_WRITE);
  for (int i = 0; i < 4; ++i) expect_ok(g.ask(XS_WRITE, z("data/" + std::to_string(i)) + "x"), XS_WRITE);
  expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, first), XS_TRANSACTION_END);  // 9
  expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, second), "ENOSPC");        // 10
  EXPECT_EQ(store.read("control/shutdown/t"), "1");
  EXPECT_EQ(store.read("control/choose_flag/t"), std::nullopt);
  expect_error(g.ask(XS_TRANSACTION_END, z("F"), 0, second), "ENOENT");  // it has ended
  expect_ok(g.ask(XS_WRITE, z("data/more") + "x"), XS_WRITE);            // 10
  expect_error(g.ask(XS_WRITE, z("data/past") + "x"), "ENOSPC");
}

// A store whose guest may own 10 nodes, and the guest's connection. The
// guest owns the 4 of its layout and `made` more, data/0, data/1, ...
struct TenNodes {
  explicit TenNodes(int made) {
    EXPECT_TRUE(g.connected());
    for (int i = 0; i < made; ++i) expect_ok(g.ask(XS_WRITE, z("data/" + std::to_string(i)) + "x"), XS_WRITE);
  }
  sim::host::TempMachine vm{sim::json{{"xenstore", {{"quota", {{"nodes", 10}}}}}}};
  XenStore store{vm.dir()};
  Client g{vm.dir() + "/xenstore.sock", false};
};

// Inside a guest's transaction only the nodes the guest owns already count
// toward its quota: a creation is refused once they reach it, and the
// refusal leaves the transaction as it was. A transaction that creates no
// node commits whatever the guest owns.
TEST(XenStoredQuotas, ATransactionCountsOnlyTheCommittedNodes) {
  TenNodes t(5);  // 9
  XenStore &store = t.store;
  Client &g = t.g;

  uint32_t tx = begin_transaction(g);
  expect_ok(g.ask(XS_WRITE, z("data/u0") + "1", 0, tx), XS_WRITE);
  expect_ok(g.ask(XS_WRITE, z("data/u1") + "1", 0, tx), XS_WRITE);
  expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOSPC");  // 11
  tx = begin_transaction(g);
  expect_ok(g.ask(XS_WRITE, z("data/t") + "1", 0, tx), XS_WRITE);
  expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOSPC");  // 10
  for (const char *path : {"data/u0", "data/u1", "data/t"}) EXPECT_EQ(store.read(path), std::nullopt) << path;
  tx = begin_transaction(g);
  expect_ok(g.ask(XS_WRITE, z("data/0") + "y", 0, tx), XS_WRITE);
  expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store.read("data/0"), "y");

  expect_ok(g.ask(XS_WRITE, z("data/5") + "x"), XS_WRITE);  // 10
  tx = begin_transaction(g);
  expect_error(g.ask(XS_WRITE, z("data/t") + "1", 0, tx), "ENOSPC");
  expect_ok(g.ask(XS_WRITE, z("data/0") + "z", 0, tx), XS_WRITE);
  expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store.read("data/0"), "z");
  EXPECT_EQ(store.read("data/t"), std::nullopt);
}

// A commit past the node quota answers ENOSPC even where it also conflicts:
// the quota is held first.
TEST(XenStoredQuotas, ACommitPastTheQuotaAnswersEnospcBeforeEagain) {
  TenNodes t(5);  // 9
  XenStore &store = t.store;
  Client &g = t.g;
  uint32_t tx = begin_transaction(g);
  EXPECT_EQ(g.ask(XS_READ, z("data/0"), 0, tx).payload, "x");
  expect_ok(g.ask(XS_WRITE, z("data/t") + "1", 0, tx), XS_WRITE);
  store.write("data/0", "changed");
  expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOSPC");  // 10, and data/0 changed
  EXPECT_EQ(store.read("data/t"), std::nullopt);
}

// The node quota at a commit holds for a guest's transaction that created a
// node: each guest whose count of nodes it changes must then own fewer than
// its quota, counting what it owns at the commit and what the transaction
// adds or takes away. A transaction that creates nothing, or domain 0's, is
// not held to it.
TEST(XenStoredQuotas, ACommitIsHeldToTheQuotaWheneverItChangesTheGuestsNodes) {
  struct Env {
    XenStore &store;
    Client &g, &w;
  };
  struct Case {
    const char *name;
    int made;                                    // nodes the guest makes first; it owns 4 more
    std::function<void(Env &)> before;           // before the transaction starts
    bool host;                                   // the transaction is domain 0's
    std::function<void(Env &, uint32_t)> inside;  // its requests
    const char *error;                           // null: committed
    std::function<void(Env &)> after;            // what is there then
  } cases[] = {
      {"the guest makes the same node meanwhile", 4, nullptr, false,
       [](Env &e, uint32_t tx) {
         expect_ok(e.g.ask(XS_WRITE, z("data/t") + "1", 0, tx), XS_WRITE);
         expect_ok(e.g.ask(XS_WRITE, z("data/t") + "0"), XS_WRITE);  // 9
       },
       "ENOSPC", [](Env &e) { EXPECT_EQ(e.store.read("data/t"), "0"); }},
      {"permissions set at the quota, nothing created", 6, nullptr, false,
       [](Env &e, uint32_t tx) {
         expect_ok(e.g.ask(XS_SET_PERMS, z("data/0") + z("n1") + z("r0"), 0, tx), XS_SET_PERMS);
       },
       nullptr, [](Env &e) { EXPECT_EQ(e.store.dump_perms()["/local/domain/1/data/0"], "n1,r0"); }},
      {"permissions set below the quota", 5, nullptr, false,
       [](Env &e, uint32_t tx) {
         expect_ok(e.g.ask(XS_SET_PERMS, z("data/0") + z("n1") + z("r0"), 0, tx), XS_SET_PERMS);
       },
       nullptr, [](Env &e) { EXPECT_EQ(e.store.dump_perms()["/local/domain/1/data/0"], "n1,r0"); }},
      {"a removal that leaves the quota, nothing created", 6, [](Env &e) { e.store.write("data/h", "x"); }, false,
       [](Env &e, uint32_t tx) { expect_ok(e.g.ask(XS_RM, z("data/h"), 0, tx), XS_RM); }, nullptr,
       [](Env &e) { EXPECT_EQ(e.store.read("data/h"), std::nullopt); }},
      {"a removal that leaves fewer", 5, [](Env &e) { e.store.write("data/h", "x"); }, false,
       [](Env &e, uint32_t tx) { expect_ok(e.g.ask(XS_RM, z("data/h"), 0, tx), XS_RM); }, nullptr,
       [](Env &e) { EXPECT_EQ(e.store.read("data/h"), std::nullopt); }},
      {"domain 0 creates a node the guest owns", 5, nullptr, true,
       [](Env &e, uint32_t tx) {
         expect_ok(e.w.ask(XS_WRITE, z("/local/domain/1/data/t") + "1", 0, tx), XS_WRITE);
       },
       nullptr, [](Env &e) { EXPECT_EQ(e.store.read("data/t"), "1"); }},
      {"domain 0 creates a node of its own", 6, nullptr, true,
       [](Env &e, uint32_t tx) { expect_ok(e.w.ask(XS_WRITE, z("/tool/t") + "1", 0, tx), XS_WRITE); }, nullptr,
       [](Env &e) { EXPECT_EQ(e.store.read("/tool/t"), "1"); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    TenNodes t(c.made);
    Client w(t.vm.dir() + "/xenstored.socket", true);
    ASSERT_TRUE(w.connected());
    Env e{t.store, t.g, w};
    if (c.before) c.before(e);
    Client &sender = c.host ? w : t.g;
    uint32_t tx = begin_transaction(sender);
    c.inside(e, tx);
    Msg m = sender.ask(XS_TRANSACTION_END, z("T"), 0, tx);
    if (c.error) expect_error(m, c.error);
    else expect_ok(m, XS_TRANSACTION_END);
    c.after(e);
  }
}

// A guest's transaction may access 1024 nodes: each node it reads or writes,
// for a new node also the parent that gains a child, and for a missing one
// each ancestor up to the nearest existing one. A request that needs one more
// gets ENOSPC, has no effect and fails the transaction: its commit gets
// ENOMEM and changes nothing. Domain 0 has no such limit.
TEST_F(XenStored, AGuestsTransactionAccessesAtMost1024Nodes) {
  const Quotas q;
  ASSERT_EQ(q.transaction_nodes, 1024u);
  for (size_t i = 0; i <= q.transaction_nodes; ++i) store->write("/vm/4f1c/r/" + std::to_string(i), "r");
  store->write("data/old", "0");
  auto g = guest();
  auto w = wire();
  auto read_all = [&](uint32_t tx, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Msg m = g->ask(XS_READ, z("/vm/4f1c/r/" + std::to_string(i)), 0, tx);
      ASSERT_EQ(m.payload, "r") << i;
    }
  };
  // 1024 accesses commit.
  uint32_t tx = uint32_t(std::stoul(g->ask(XS_TRANSACTION_START, z("")).payload));
  read_all(tx, 0, q.transaction_nodes - 1);
  expect_ok(g->ask(XS_WRITE, z("data/old") + "1", 0, tx), XS_WRITE);  // 1024
  EXPECT_EQ(g->ask(XS_READ, z("/vm/4f1c/r/0"), 0, tx).payload, "r");  // already accessed
  expect_ok(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store->read("data/old"), "1");

  // One more fails the transaction.
  tx = uint32_t(std::stoul(g->ask(XS_TRANSACTION_START, z("")).payload));
  expect_ok(g->ask(XS_WRITE, z("data/x") + "1", 0, tx), XS_WRITE);  // data/x and data
  read_all(tx, 0, q.transaction_nodes - 3);                         // 1023
  // A missing node under a missing one: it, data/nodir and data (already
  // accessed) would make 1025.
  for (uint32_t type : {XS_READ, XS_RM, XS_SET_PERMS}) {
    SCOPED_TRACE(type);
    expect_error(g->ask(type, z("data/nodir/missing") + (type == XS_SET_PERMS ? z("n1") : ""), 0, tx), "ENOSPC");
  }
  expect_ok(g->ask(XS_WRITE, z("data/old") + "2", 0, tx), XS_WRITE);  // 1024
  expect_error(g->ask(XS_READ, z("/vm/4f1c/r/1023"), 0, tx), "ENOSPC");
  expect_error(g->ask(XS_WRITE, z("data/new") + "1", 0, tx), "ENOSPC");
  expect_error(g->ask(XS_MKDIR, z("data/new"), 0, tx), "ENOSPC");
  expect_error(g->ask(XS_DIRECTORY, z("/vm/4f1c/r"), 0, tx), "ENOSPC");
  EXPECT_EQ(g->ask(XS_READ, z("data/x"), 0, tx).payload, "1");         // already accessed
  expect_error(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOMEM");
  expect_error(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOENT");  // it has ended
  EXPECT_EQ(store->read("data/x"), std::nullopt);
  EXPECT_EQ(store->read("data/old"), "1");

  tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
  for (size_t i = 0; i <= q.transaction_nodes; ++i) {
    Msg m = w->ask(XS_READ, z("/vm/4f1c/r/" + std::to_string(i)), 0, tx);
    ASSERT_EQ(m.payload, "r") << i;
  }
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/new") + "1", 0, tx), XS_WRITE);
  expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(store->read("data/new"), "1");
}

// A removal reads the node, its parent and then each node below it: the
// access past a guest transaction's nodes answers ENOSPC when it is the node
// or its parent, and EIO, as for a store it cannot walk, when it is a node
// below. Either way the transaction fails.
TEST(XenStoredQuotas, ARemovalPastTheTransactionsNodesBelowTheNodeAnswersEio) {
  sim::host::TempMachine vm{sim::json{{"xenstore", {{"quota", {{"transaction_nodes", 4}}}}}}};
  XenStore store(vm.dir());
  Client g(vm.dir() + "/xenstore.sock", false);
  ASSERT_TRUE(g.connected());
  for (int i = 1; i <= 4; ++i) store.write("data/f" + std::to_string(i), "f");
  struct Case {
    const char *name;
    int read_before;    // nodes the transaction accessed before
    const char *error;  // null: OK
  } cases[] = {
      {"the node is past them", 4, "ENOSPC"},
      {"the parent is past them", 3, "ENOSPC"},
      {"the first node below is past them", 2, "EIO"},
      {"the last node below is past them", 1, "EIO"},
      {"all of them fit", 0, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    store.write("data/r/a/b", "1");
    uint32_t tx = begin_transaction(g);
    for (int i = 1; i <= c.read_before; ++i)
      EXPECT_EQ(g.ask(XS_READ, z("data/f" + std::to_string(i)), 0, tx).payload, "f");
    Msg m = g.ask(XS_RM, z("data/r"), 0, tx);
    if (!c.error) {
      expect_ok(m, XS_RM);
      expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
      EXPECT_EQ(store.read("data/r"), std::nullopt);
      continue;
    }
    expect_error(m, c.error);
    expect_error(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOMEM");
    EXPECT_EQ(store.read("data/r/a/b"), "1");
  }
  // A refused removal reads the node and its parent, nothing below.
  store.write("/tool/big/a/b", "1");
  uint32_t tx = begin_transaction(g);
  for (const char *path : {"data/f1", "data/f2"}) EXPECT_EQ(g.ask(XS_READ, z(path), 0, tx).payload, "f");
  expect_error(g.ask(XS_RM, z("/tool/big"), 0, tx), "EACCES");
  expect_ok(g.ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
}

// A guest's request is refused when a record that it writes would reach
// 2048 bytes: 24 for the header, 8 per permission entry, the value and each
// child's name with its NUL. Domain 0 is held to none of it.
TEST_F(XenStored, AGuestsRecordsStayUnderTheirQuota) {
  const Quotas q;
  ASSERT_EQ(q.node_bytes, 2048u);
  auto g = guest();
  auto w = wire();
  // New nodes below data are "n1": one entry.
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
    const char *error;  // null: OK
  } values[] = {
      {"the longest value", XS_WRITE, z("data/v") + std::string(2015, 'v'), nullptr},
      {"one byte more", XS_WRITE, z("data/v") + std::string(2016, 'v'), "ENOSPC"},
      {"a 2040-byte value", XS_WRITE, z("data/v") + std::string(2040, 'v'), "ENOSPC"},
      {"acknowledged", XS_WRITE_ACK, z("data/v") + std::string(2016, 'v'), "ENOSPC"},
      {"a new node", XS_WRITE, z("data/new") + std::string(2016, 'v'), "ENOSPC"},
      {"a new node below new ones", XS_WRITE, z("data/a/b/c") + std::string(2016, 'v'), "ENOSPC"},
      // A new node between holds one child: its name with the NUL.
      {"a long name below a new node", XS_WRITE, z("data/between/" + std::string(2015, 'n')) + "v", "ENOSPC"},
      {"a long name below an existing node", XS_MKDIR, z("data/" + std::string(2015, 'n')), "ENOSPC"},
      {"a name that fits", XS_MKDIR, z("data/between/" + std::string(2014, 'n')), nullptr},
  };
  for (auto &c : values) {
    SCOPED_TRACE(c.name);
    Msg m = g->ask(c.type, c.payload);
    if (c.error) expect_error(m, c.error);
    else expect_ok(m, c.type);
  }
  EXPECT_EQ(store->read("data/v"), std::string(2015, 'v'));
  EXPECT_EQ(store->read("data/new"), std::nullopt);
  EXPECT_EQ(store->read("data/a"), std::nullopt);
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/v") + std::string(3000, 'w')), XS_WRITE);

  // Children's names count for the parent: with 10-character names the
  // 184th child would make it 24 + 8 + 184 * 11 = 2056 bytes.
  auto child = [](int i) {
    char name[11];
    snprintf(name, sizeof(name), "child%05d", i);
    return std::string("data/kids/") + name;
  };
  int made = 0;
  for (; made < 200; ++made) {
    Msg m = g->ask(XS_WRITE, z(child(made)) + "x");
    if (m.type == XS_ERROR) {
      expect_error(m, "ENOSPC");
      break;
    }
  }
  EXPECT_EQ(made, 183);
  EXPECT_EQ(store->list("data/kids").size(), 183u);
  expect_error(g->ask(XS_MKDIR, z(child(made))), "ENOSPC");
  expect_error(g->ask(XS_WRITE, z(child(made) + "/below") + "x"), "ENOSPC");
  expect_ok(g->ask(XS_WRITE, z(child(0)) + "y"), XS_WRITE);  // its own record is small
  // A transaction's requests are held to it as well.
  uint32_t tx = uint32_t(std::stoul(g->ask(XS_TRANSACTION_START, z("")).payload));
  expect_error(g->ask(XS_WRITE, z(child(made)) + "x", 0, tx), "ENOSPC");
  expect_ok(g->ask(XS_TRANSACTION_END, z("F"), 0, tx), XS_TRANSACTION_END);
  // Domain 0 may go on; after that even a value the guest gives the parent
  // itself is refused.
  for (int i = made; i < 200; ++i) expect_ok(w->ask(XS_WRITE, z("/local/domain/1/" + child(i)) + "x"), XS_WRITE);
  EXPECT_EQ(store->list("data/kids").size(), 200u);
  expect_error(g->ask(XS_WRITE, z("data/kids") + "v"), "ENOSPC");
  expect_ok(g->ask(XS_RM, z(child(0))), XS_RM);

  // Permission entries count too.
  expect_ok(g->ask(XS_WRITE, z("data/p") + std::string(1984, 'p')), XS_WRITE);
  std::string entries = z("n1");
  for (int i = 2; i <= 4; ++i) entries += z("r" + std::to_string(i));
  expect_ok(g->ask(XS_SET_PERMS, z("data/p") + entries), XS_SET_PERMS);  // 24 + 4 * 8 + 1984 = 2040
  expect_error(g->ask(XS_SET_PERMS, z("data/p") + entries + z("r5")), "ENOSPC");
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, entries);
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/p") + entries + z("r5")), XS_SET_PERMS);
}

// A record refused in a guest's transaction fails the transaction, as a
// real store's write does once it has taken the node into it: the commit
// answers ENOMEM and changes nothing.
TEST_F(XenStored, ARefusedRecordFailsTheTransaction) {
  store->write("data/v", "0");
  store->write("data/p", std::string(1984, 'p'));
  auto g = guest();
  std::string entries = z("n1");
  for (int i = 2; i <= 5; ++i) entries += z("r" + std::to_string(i));
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
  } cases[] = {
      {"a value", XS_WRITE, z("data/v") + std::string(2016, 'v')},
      {"a new node's value", XS_WRITE, z("data/new") + std::string(2016, 'v')},
      {"a parent that a new child makes longer", XS_MKDIR, z("data/" + std::string(2015, 'n'))},
      {"permission entries", XS_SET_PERMS, z("data/p") + entries},  // 24 + 5 * 8 + 1984
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t tx = begin_transaction(*g);
    expect_ok(g->ask(XS_WRITE, z("data/done") + "1", 0, tx), XS_WRITE);
    expect_error(g->ask(c.type, c.payload, 0, tx), "ENOSPC");
    expect_error(g->ask(XS_TRANSACTION_END, z("T"), 0, tx), "ENOMEM");
    EXPECT_EQ(store->read("data/done"), std::nullopt);
  }
  EXPECT_EQ(store->read("data/v"), "0");
  EXPECT_EQ(store->read("data/new"), std::nullopt);
}

// A guest gives a node at most five permission entries, whatever their size
// would allow: they are counted before anything else is looked at. Domain 0
// gives any number.
TEST_F(XenStored, AGuestGivesANodeAtMostFivePermissions) {
  ASSERT_EQ(Quotas().node_perms, 5u);
  store->write("data/p", "v");
  auto g = guest();
  auto w = wire();
  auto entries = [](int n) {
    std::string out = z("n1");
    for (int i = 2; i <= n; ++i) out += z("r" + std::to_string(i));
    return out;
  };
  struct Case {
    const char *name;
    std::string payload;
    const char *error;  // null: OK
  } cases[] = {
      {"five", z("data/p") + entries(5), nullptr},
      {"six", z("data/p") + entries(6), "ENOSPC"},
      {"six, one of them invalid", z("data/p") + entries(5) + z("x9"), "ENOSPC"},
      {"six on a missing node", z("data/missing") + entries(6), "ENOSPC"},
      {"six on a special name", z("@releaseDomain") + entries(6), "ENOSPC"},
      {"five, one of them invalid", z("data/p") + entries(4) + z("x9"), "EINVAL"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = g->ask(XS_SET_PERMS, c.payload);
    if (c.error) expect_error(m, c.error);
    else expect_ok(m, XS_SET_PERMS);
  }
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, entries(5));
  expect_ok(w->ask(XS_SET_PERMS, z("/local/domain/1/data/p") + entries(20)), XS_SET_PERMS);
  EXPECT_EQ(w->ask(XS_GET_PERMS, z("/local/domain/1/data/p")).payload, entries(20));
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
  // At or past the end: an empty list.
  for (std::string offset : {std::to_string(expected.size()), std::string("999999"),
                             std::string("99999999999999999999"), std::string("-1")}) {
    SCOPED_TRACE(offset);
    Msg m = c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z(offset));
    EXPECT_EQ(m.type, XS_DIRECTORY_PART) << m;
    EXPECT_EQ(m.payload, z(gen) + z(""));
  }
  // The offset is read as C's atoi reads it: what is no number is 0.
  std::string first = c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z("0")).payload;
  ASSERT_EQ(first.compare(0, gen.size() + 1 + 11, z(gen) + z("child-1000")), 0);
  for (std::string offset : {"", "0x", "x1", " 0"}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z(offset)).payload, first);
  }
  std::string second = c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z("11")).payload;
  EXPECT_EQ(c->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/many") + z("11x")).payload, second);
}

// DIRECTORY_PART takes the payload's first two NUL-terminated strings: what
// follows the second does not count, and a payload with other than two NULs
// is refused.
TEST_F(XenStored, DirectoryPartTakesTwoStrings) {
  store->write("data/d/a", "1");
  store->write("data/d/b", "1");
  auto w = wire();
  const std::string dir = z("/local/domain/1/data/d");
  Msg whole = w->ask(XS_DIRECTORY_PART, dir + z("2"));
  ASSERT_EQ(whole.type, XS_DIRECTORY_PART) << whole;
  struct Case {
    const char *name;
    std::string payload;
    bool valid;
  } cases[] = {
      {"bytes after the offset's NUL", dir + z("2") + "junk", true},
      {"a NUL-less path alone", "/local/domain/1/data/d", false},
      {"an offset without its NUL", dir + "2", false},
      {"three strings", dir + z("2") + z("x"), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = w->ask(XS_DIRECTORY_PART, c.payload);
    if (c.valid) {
      EXPECT_EQ(m.type, XS_DIRECTORY_PART) << m;
      EXPECT_EQ(m.payload, whole.payload);
    } else {
      expect_error(m, "EINVAL");
    }
  }
}

// Children are listed in the order they were created; a removed and created
// again child comes last, and a removal takes the whole subtree.
TEST_F(XenStored, ChildrenInCreationOrder) {
  for (const char *name : {"b", "a-x", "c", "a", "a/deep"}) store->write(std::string("data/o/") + name, "1");
  auto w = wire();
  auto listing = [&] { return w->ask(XS_DIRECTORY, z("/local/domain/1/data/o")).payload; };
  EXPECT_EQ(listing(), z("b") + z("a-x") + z("c") + z("a"));
  EXPECT_EQ(store->list("data/o"), (std::vector<std::string>{"b", "a-x", "c", "a"}));
  std::string part = w->ask(XS_DIRECTORY_PART, z("/local/domain/1/data/o") + z("0")).payload;
  EXPECT_EQ(part.substr(part.find('\0') + 1), z("b") + z("a-x") + z("c") + z("a") + z(""));
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/o/a")), XS_RM);
  EXPECT_EQ(store->read("data/o/a/deep"), std::nullopt);
  EXPECT_EQ(store->read("data/o/a-x"), "1");
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/o/a") + "2"), XS_WRITE);
  EXPECT_EQ(listing(), z("b") + z("a-x") + z("c") + z("a"));
  expect_ok(w->ask(XS_RM, z("/local/domain/1/data/o/b")), XS_RM);
  expect_ok(w->ask(XS_MKDIR, z("/local/domain/1/data/o/b")), XS_MKDIR);
  EXPECT_EQ(listing(), z("a-x") + z("c") + z("a") + z("b"));
  // So does a commit, in the order of the transaction's requests.
  uint32_t tx = uint32_t(std::stoul(w->ask(XS_TRANSACTION_START, z("")).payload));
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/o/z") + "1", 0, tx), XS_WRITE);
  expect_ok(w->ask(XS_WRITE, z("/local/domain/1/data/o/y") + "1", 0, tx), XS_WRITE);
  expect_ok(w->ask(XS_TRANSACTION_END, z("T"), 0, tx), XS_TRANSACTION_END);
  EXPECT_EQ(listing(), z("a-x") + z("c") + z("a") + z("b") + z("z") + z("y"));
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
