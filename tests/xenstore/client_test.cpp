// The monitor's build of the XenStore client against the simulated store.
#include <cstring>
#include <thread>

#include "fixture.h"
#include "sim/xen/xenstored.h"
#include "xenstore/xenbus_shared.h"

using sim::xen::frame;
using namespace std::chrono_literals;

namespace {

class Client : public StoreTest {};

TEST_F(Client, ReadWriteAndMissingKey) {
  Conn c;
  ASSERT_NE(c.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(xb_write(c.h, "control/zyr/vm_state", "running"), 0);
  EXPECT_EQ(store->read("control/zyr/vm_state"), "running");
  store->write("control/shutdown", "reboot");
  EXPECT_EQ(take(xb_read(c.h, "control/shutdown")), "reboot");
  EXPECT_EQ(take(xb_read(c.h, "control/zyr/missing")), "ENOENT");
  EXPECT_TRUE(hook_log().errors.empty());
}

// Each case's expected wire bytes are a 16-byte header of four uint32 words (type, two zeros,
// payload length) followed by path, one NUL and the value with no NUL after it. For example, 400
// path bytes + 1 + 606 value bytes = 1007 payload, 1023 with the header; one more value byte makes
// 1008, which returns -1 and adds no request to the store.
TEST_F(Client, WrittenBytesAreExact) {
  Conn c;
  struct Case {
    const char *name;
    std::string path, value;
    int result;
  } cases[] = {
      {"no NUL behind the value", "control/zyr/cpu", "12 34", 0},
      {"1007 payload bytes are sent as 1023", std::string(400, 'k'), std::string(606, 'v'), 0},
      {"one more is refused before any I/O", std::string(400, 'k'), std::string(607, 'v'), -1},
  };
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    size_t before = requests();
    EXPECT_EQ(xb_write(c.h, cs.path.c_str(), cs.value.c_str()), cs.result);
    auto reqs = store->requests();
    if (cs.result < 0) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    std::string expected(16, '\0');
    uint32_t hdr[4] = {XS_WRITE, 0, 0, uint32_t(cs.path.size() + 1 + cs.value.size())};
    memcpy(&expected[0], hdr, 16);
    expected += cs.path + '\0' + cs.value;
    EXPECT_EQ(std::string(reqs.back().bytes.begin(), reqs.back().bytes.end()), expected);
  }
}

// A 1000-byte path is over the size limit, so the watch returns -1 before anything is sent, and
// nothing is logged.
TEST_F(Client, OversizedWatchFailsWithoutIo) {
  Conn c;
  size_t before = requests();
  EXPECT_EQ(xb_watch(c.h, std::string(1000, 'p').c_str(), "token6"), -1);
  EXPECT_EQ(requests(), before);
  EXPECT_TRUE(hook_log().errors.empty());
}

// script_reply swaps in raw bytes for the store's next XS_READ answer, so each case checks how the
// client trims a malformed reply. The long request path means any buffer bytes past what actually
// arrived would differ from the expected text.
TEST_F(Client, RepliesAreCutToWhatArrived) {
  Conn c;
  const std::string long_path = "control/zyr/a/rather/long/path/whose/bytes/would/show/through";
  struct Case {
    const char *name;
    std::vector<uint8_t> reply;
    std::string expected;
  } cases[] = {
      {"len above 1007 and more than fits", frame(XS_READ, std::string(1100, 'A')), std::string(1007, 'A')},
      {"len claims more than arrived", [] {
         // The length word at offset 12 is set to 50 while only 10 payload bytes follow; the
         // result must be the 10 that arrived.
         auto f = frame(XS_READ, "0123456789");
         uint32_t len = 50;
         memcpy(f.data() + 12, &len, 4);
         return f;
       }(),
       "0123456789"},
      {"short reply: no whole header", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "<null>"},
      {"error reply is returned as text", frame(16, std::string("EACCES", 7)), "EACCES"},
  };
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    hook_log().clear();
    store->script_reply(cs.reply, XS_READ);
    EXPECT_EQ(take(xb_read(c.h, long_path.c_str())), cs.expected);
    if (cs.expected == "<null>") {
      EXPECT_EQ(hook_log().errors, std::vector<std::string>{"read failed"});
    }
  }
}

// Filling the event buffer with 0x7F before each wait means any byte the client writes past the
// path's NUL, such as the token, would show up in the check below.
TEST_F(Client, WatchEventGivesOnlyThePath) {
  Conn w;
  ASSERT_EQ(xb_watch(w.h, "control/zyr/exinfo_flag", "token"), 0);
  char event[XS_MSG_SIZE];
  memset(event, 0x7F, sizeof(event));
  // A watch fires once when it is registered.
  ASSERT_EQ(xb_wait_event(w.h, event), 0);
  EXPECT_STREQ(event, "control/zyr/exinfo_flag");
  store->write("control/zyr/exinfo_flag", "1");
  memset(event, 0x7F, sizeof(event));
  ASSERT_EQ(xb_wait_event(w.h, event), 0);
  EXPECT_NE(strstr(event, "control/zyr/exinfo_flag"), nullptr);
  EXPECT_EQ(strlen(event), strlen("control/zyr/exinfo_flag"));
  EXPECT_EQ(event[strlen(event) + 1], 0x7F) << "the token must not be copied";
  // Events go only to the connection that registered the watch.
  Conn other;
  EXPECT_EQ(xb_write(other.h, "control/zyr/exinfo_flag/x", "2"), 0);
  ASSERT_EQ(xb_wait_event(w.h, event), 0);
  EXPECT_STREQ(event, "control/zyr/exinfo_flag/x");
}

// Every entry point must reject the invalid handle itself and return null or -1; zero accepted
// connections proves none of them reached the store.
TEST_F(Client, InvalidHandleDoesNoIo) {
  xenbus_handle bad = INVALID_HANDLE_VALUE;
  char event[XS_MSG_SIZE];
  EXPECT_EQ(xb_read(bad, "a"), nullptr);
  EXPECT_EQ(xb_write(bad, "a", "b"), -1);
  EXPECT_EQ(xb_watch(bad, "a", "t"), -1);
  EXPECT_EQ(xb_wait_event(bad, event), -1);
  EXPECT_EQ(xb_write_ack(bad, "a", "b"), -1);
  EXPECT_EQ(xb_read_syn_time(bad, XS_SYN_TIME), nullptr);
  EXPECT_EQ(store->connections_accepted(), 0);
  EXPECT_TRUE(hook_log().errors.empty());
}

// Each fault point makes open_xenbus_device fail at a different lookup step. The test checks that
// exactly one debug line names that step and that the handle count is back where it started.
TEST_F(Client, LookupAndOpenFailures) {
  struct Case {
    const char *point;
    std::string logged;
  } cases[] = {
      {"setupapi.get_class_devs", "get_xen_interface_path: SetupDiGetClassDevs failed."},
      {"setupapi.enum_interfaces", "get_xen_interface_path: SetupDiEnumDeviceInterfaces failed."},
      {"setupapi.get_detail", "get_xen_interface_path: SetupDiGetDeviceInterfaceDetail failed."},
      {"xenbus.open", "open_xenbus_device: CreateFile failed.(error 0x1f)."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.point);
    hook_log().clear();
    size_t handles = sim::handle_count();
    vm.fault(c.point, {});
    EXPECT_EQ(open_xenbus_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(hook_log().debug, std::vector<std::string>{c.logged});
    EXPECT_EQ(sim::handle_count(), handles) << "the device-information set is destroyed";
  }
  EXPECT_EQ(store->connections_accepted(), 0);
}

// The fault arguments are passed as they stand; in both loop cases the failure must be reported as
// a detail-lookup failure with a null result.
TEST_F(Client, FaultyDriverDetails) {
  // A required size too small for the record's own size field.
  for (DWORD size : {0u, 2u}) {
    SCOPED_TRACE(size);
    hook_log().clear();
    vm.fault("setupapi.detail_size", {0, 1, size});
    EXPECT_EQ(get_xen_interface_path(), nullptr);
    EXPECT_EQ(hook_log().debug, std::vector<std::string>{"get_xen_interface_path: SetupDiGetDeviceInterfaceDetail failed."});
  }
  // A path that fills its buffer without a NUL is cut inside it.
  vm.fault("setupapi.detail_unterminated", {0, 2});
  std::string full = sim::host::kXenbusDevicePath;
  // The unterminated path must come back one character short of the device path, so it is cut
  // inside the buffer rather than read past it.
  EXPECT_EQ(take(get_xen_interface_path()), full.substr(0, full.size() - 1));
}

// The logged strings must match exactly: the watch and wait failures end in a newline, while the
// read and write failures do not.
TEST_F(Client, FailedDeviceWriteAndReadAreReported) {
  Conn c;
  char event[XS_MSG_SIZE];
  struct Case {
    const char *name;
    const char *point;
    std::function<bool()> call;
    const char *logged;
  } cases[] = {
      {"read/write", "xenbus.write", [&] { return xb_read(c.h, "k") == nullptr; }, "write failed"},
      {"write/write", "xenbus.write", [&] { return xb_write(c.h, "k", "v") == -1; }, "write failed"},
      {"watch/write", "xenbus.write", [&] { return xb_watch(c.h, "k", "t") == -1; }, "write failed\n"},
      {"wait/read", "xenbus.read", [&] { return xb_wait_event(c.h, event) == -1; }, "read failed\n"},
  };
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    hook_log().clear();
    vm.fault(cs.point, {});
    EXPECT_TRUE(cs.call());
    EXPECT_EQ(hook_log().errors, std::vector<std::string>{cs.logged});
  }
}

class AckTest : public StoreTest {};

// Only "OK", with or without its NUL, confirms. Any other reply is retried, up to three attempts,
// with a 300 ms sleep after each unconfirmed one, so three failures leave three sleeps. A failed
// device write returns -1 with no attempt reaching the store and no sleep.
TEST_F(AckTest, RetriesUntilOk) {
  struct Case {
    const char *name;
    std::vector<std::string> replies;
    const char *fault;
    int result;
    size_t attempts;
    std::vector<DWORD> sleeps;
  } cases[] = {
      {"OK at once", {std::string("OK", 3)}, nullptr, 0, 1, {}},
      {"OK without its NUL", {"OK"}, nullptr, 0, 1, {}},
      {"OK on the second attempt", {std::string("NO", 3), std::string("OK", 3)}, nullptr, 0, 2, {300}},
      {"\"OK \" never confirms", {std::string("OK ", 4)}, nullptr, -1, 3, {300, 300, 300}},
      {"\"ok\" never confirms", {std::string("ok", 3)}, nullptr, -1, 3, {300, 300, 300}},
      {"a store error text", {std::string("EACCES", 7)}, nullptr, -1, 3, {300, 300, 300}},
      {"the device write fails", {std::string("OK", 3)}, "xenbus.write", -1, 0, {}},
  };
  Conn c;
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    store->set_ack_replies(cs.replies);
    if (cs.fault) vm.fault(cs.fault, {});
    size_t before = requests();
    sim::clear_sleep_trace();
    hook_log().clear();
    EXPECT_EQ(xb_write_ack(c.h, "control/zyr/memory", "1024"), cs.result);
    EXPECT_EQ(sim::sleep_trace(), cs.sleeps);
    auto reqs = store->requests();
    ASSERT_EQ(reqs.size() - before, cs.attempts);
    // Each retry must resend exactly the first attempt's bytes, so the request is built once and
    // reused.
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].type, uint32_t(XS_WRITE_ACK));
      EXPECT_EQ(reqs[i].bytes, reqs[before].bytes) << "every attempt carries the same request";
    }
    EXPECT_TRUE(hook_log().errors.empty()) << "the acknowledged write never logs";
  }
}

// A 2-byte reply is shorter than a header, so it is treated as unconfirmed rather than as an
// error; the single 300 ms sleep shows exactly one retry happened.
TEST_F(AckTest, ShortReplyCountsAsUnconfirmed) {
  Conn c;
  store->script_reply({'O', 'K'}, XS_WRITE_ACK);
  EXPECT_EQ(xb_write_ack(c.h, "control/zyr/k", "v"), 0);  // the second attempt gets the store's OK
  EXPECT_EQ(sim::sleep_trace(), std::vector<DWORD>{300});
}

class TimeRequest : public StoreTest {};

// xb_read_syn_time gives the text up to its first NUL, capped at 1022 bytes.
// xb_read_syn_time_reply gives the whole reply up to that cap, with its length and a NUL at
// whole[length], and the caller releases it with free.
TEST_F(TimeRequest, ReplyTexts) {
  struct Case {
    const char *name;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"19 digits without a NUL", "1734160000000000000", "1734160000000000000"},
      {"text ends at its NUL", std::string("123\0garbage", 11), "123"},
      {"2000 bytes: only 1022 count", std::string(2000, '7'), std::string(1022, '7')},
      {"shorter than the request", "42", "42"},
  };
  Conn c;
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    store->set_time_reply(XS_FREE_TIME, std::vector<uint8_t>(cs.raw.begin(), cs.raw.end()));
    EXPECT_EQ(take(xb_read_syn_time(c.h, XS_FREE_TIME)), cs.expected);
    // The whole reply, NULs and what follows them included, within 1022 bytes.
    size_t length = 0;
    char *whole = xb_read_syn_time_reply(c.h, XS_FREE_TIME, &length);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole, length), cs.raw.substr(0, 1022));
    EXPECT_EQ(whole[length], '\0');
    free(whole);
  }
  // The request payload is "XEN_SYN_TIME" plus its NUL, 12 + 1 = 13 bytes, and its type is the one
  // passed in.
  auto reqs = store->requests();
  ASSERT_FALSE(reqs.empty());
  std::string expected(16, '\0');
  uint32_t hdr[4] = {XS_FREE_TIME, 0, 0, 13};
  memcpy(&expected[0], hdr, 16);
  expected += std::string("XEN_SYN_TIME", 13);
  EXPECT_EQ(std::string(reqs.back().bytes.begin(), reqs.back().bytes.end()), expected);
}

// With no scripted reply, the store answers the sync-time request with the host clock in
// nanoseconds, so the value must exceed 1600000000 seconds expressed in nanoseconds; the free-time
// request answers "0".
TEST_F(TimeRequest, HostClockByDefault) {
  Conn c;
  int64_t ns = 0;
  ASSERT_EQ(xb_parse_time_ns(take(xb_read_syn_time(c.h, XS_SYN_TIME)).c_str(), &ns), 0);
  EXPECT_GT(ns, 1600000000LL * 1000000000LL);
  EXPECT_EQ(take(xb_read_syn_time(c.h, XS_FREE_TIME)), "0");
}

// One fault is set before each call, and each logs one line in order. The write failure here reads
// "WriteFile failed", unlike the "write failed" that xb_write and xb_read log.
TEST_F(TimeRequest, FailuresAreReported) {
  Conn c;
  vm.fault("xenbus.write", {});
  EXPECT_EQ(xb_read_syn_time(c.h, XS_SYN_TIME), nullptr);
  vm.fault("xenbus.read", {});
  EXPECT_EQ(xb_read_syn_time(c.h, XS_SYN_TIME), nullptr);
  EXPECT_EQ(hook_log().errors, (std::vector<std::string>{"WriteFile failed", "read failed"}));
}

class SharedConnection : public StoreTest {};

// Two threads share one connection, 200 reads each. XbExchangeLock is held for the whole read,
// request and reply together, so each thread gets the answer to its own request; any swapped reply
// adds to wrong.
TEST_F(SharedConnection, EachThreadGetsItsOwnReply) {
  xenbus_shared conn;
  xb_shared_init(&conn, open_xenbus_device());
  ASSERT_NE(conn.h, INVALID_HANDLE_VALUE);
  store->write("key/a", "value-a");
  store->write("key/b", "value-b");
  std::atomic<int> wrong{0};
  auto worker = [&](const char *key, const char *value) {
    for (int i = 0; i < 200; ++i) {
      XbExchangeLock lock(conn);
      if (take(xb_read(conn.h, key)) != value) ++wrong;
    }
  };
  std::thread a(worker, "key/a", "value-a"), b(worker, "key/b", "value-b");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  xb_shared_close(&conn);
}

// On a machine without the xenbus device, open fails at the interface enumeration step and logs
// exactly that one debug line.
TEST(NoDevice, OpenGivesTheInvalidHandle) {
  sim::host::TempMachine vm(sim::json{{"xenbus", false}});
  vm.enter();
  hook_log().clear();
  EXPECT_EQ(open_xenbus_device(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(hook_log().debug, std::vector<std::string>{"get_xen_interface_path: SetupDiEnumDeviceInterfaces failed."});
}

}  // namespace
