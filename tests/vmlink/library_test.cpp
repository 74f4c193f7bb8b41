// The library against a stand-in driver in the test process: what each
// export asks of the driver, what it hands the application, and what it
// logs. Blocks here hold 64 payload bytes, so that segmentation is cheap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "sharedmem/library/vmlink_internal.h"
#include "tests/vmlink/fake_bridge.h"

using namespace vmlink_test;

namespace {

const int B = 64;  // payload of one block with the stand-in's size

class Library : public ::testing::Test {
 protected:
  // Makes sure the machine exists and is entered before any library call. It lets information
  // entries reach the event log and turns off file logging. It also remembers the event count, so
  // logged() sees only this test's entries.
  void SetUp() override {
    Devices::machine();
    setenv("VMLINK_LOG_LEVEL", "info", 1);
    unsetenv("VMLINK_LOG_FILE");
    from_ = event_count();
  }
  // Entries logged since the test began whose text contains `text`.
  std::vector<sim::json> logged(const std::string &text) {
    std::vector<sim::json> r;
    for (auto &e : events_since(from_)) {
      // strings[0] holds the whole formatted line, so a match can be on any part of it.
      if (e["strings"][0].get<std::string>().find(text) != std::string::npos) r.push_back(e);
    }
    return r;
  }
  bool logged_once_as(const std::string &text, int type) {
    auto r = logged(text);
    // True only for exactly one matching entry whose event type is `type`.
    return r.size() == 1 && r[0]["type"] == type;
  }
  // Opens device 1 of a single-device machine.
  HANDLE open_one(Devices &d) {
    HANDLE h = vmlinkDevOpen(1);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // Drops the open's own requests (two IOCTL_GET_MAX_SIZE), so a test counts only what follows.
    d.bridges[0]->requests.clear();
    return h;
  }
  size_t from_ = 0;
};

// ---- discovery, open and close ----

TEST_F(Library, OpenFindsTheDeviceOfEachId) {
  struct Case {
    const char *name;
    int count;      // vmbridge_dev_nums, -1 for none
    unsigned id;
    bool opens;
    const char *message;
  } cases[] = {
      {"one device, id 0", 1, 0, true, nullptr},
      {"one device, id 1", 1, 1, true, nullptr},
      {"one device, id 2", 1, 2, false, " [ERROR] SetupDiEnumDeviceInterfaces failed: No more data is available.\n"},
      {"three devices, id 0", 3, 0, false, " [ERROR] id is NULL, device open failed!"},
      {"three devices, id 3", 3, 3, true, nullptr},
      {"id 21", 3, 21, false, " [ERROR] GUID is GUID_NULL, DeviceIDtoGUID failed!"},
      {"count missing", -1, 1, false, " [ERROR] device number is -1, device open failed!"},
      {"count 0", 0, 1, false, " [ERROR] device number is 0, device open failed!"},
  };
  // Each case builds and destroys its own Devices, so the registry count and the device interfaces
  // never carry over from one case to the next.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    from_ = event_count();
    // A missing count still gets one present device, so only the registry value is absent.
    Devices d(c.count, c.count < 0 ? 1 : c.count);
    HANDLE h = vmlinkDevOpen(c.id);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    if (c.message) EXPECT_FALSE(logged(c.message).empty());
    if (c.count < 0) {
      EXPECT_FALSE(logged(" [ERROR] Can't find reg info").empty());
      EXPECT_FALSE(logged(" [ERROR] Read register failed!").empty());
    }
    if (h != INVALID_HANDLE_VALUE) {
      // Id n opens ordinal n - 1. Id 0 opens ordinal 0, and the cases show this works only on a
      // single-device machine.
      size_t ordinal = c.id == 0 ? 0 : c.id - 1;
      // An open asks the max size twice, once for each pool type.
      EXPECT_EQ(d.bridges[ordinal]->count(IOCTL_GET_MAX_SIZE), 2u);
      EXPECT_EQ(vmlinkGetDevNum(), c.count);
      vmlinkDevClose(h);
    }
  }
}

TEST_F(Library, CloseOfAClosedHandleOnlyWarns) {
  Devices d(1);
  HANDLE h = vmlinkDevOpen(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  vmlinkDevClose(h);
  // Counts from after the first close, so only the second close's entries are checked.
  from_ = event_count();
  vmlinkDevClose(h);
  auto events = events_since(from_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], EVENTLOG_WARNING_TYPE);
  EXPECT_NE(events[0]["strings"][0].get<std::string>().find(" [WARNING] closeDevice 0x"), std::string::npos);
}

// A process holds as many handles as it opens; each keeps its own pools, and
// a handle's record is taken again after its close.
TEST_F(Library, ManyHandlesAtOnce) {
  Devices d(1);
  std::vector<HANDLE> handles;
  for (int i = 0; i < 300; ++i) {
    HANDLE h = vmlinkDevOpen(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "open " << i;
    handles.push_back(h);
  }
  // Both the first and the last of the 300 handles can still allocate.
  for (HANDLE h : {handles.front(), handles.back()}) {
    void *buf = vmlinkMalloc(h, 8);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(vmlinkFreeMem(h, buf), 1);  // its own block, kept unsent
  }
  for (HANDLE h : handles) vmlinkDevClose(h);
  // An open after all the closes still succeeds, so the closed handles' records were taken back.
  HANDLE again = vmlinkDevOpen(1);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  vmlinkDevClose(again);
}

// Every export refuses the handles 0 and -1 before it asks the driver anything.
TEST_F(Library, EveryExportRefusesHandlesZeroAndMinusOne) {
  Devices d(1);
  HANDLE live = open_one(d);
  char buf[32];
  mem_util_info_t info{};
  void *p = nullptr;
  int port = 0;
  // The live handle stays open, so a refusal comes from the handle value itself and not from
  // having no open device.
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(h == nullptr ? "0" : "-1");
    from_ = event_count();
    EXPECT_EQ(zyrGetFreePort(h), -1);
    EXPECT_EQ(zyrGetLoaclDomUuid(h, buf, sizeof(buf)), -1);
    EXPECT_EQ(zyrGetMemUtilInfo(h, &info), -1);
    EXPECT_EQ(vmlinkAccept(h), 0);
    EXPECT_EQ(vmlinkAcceptTimeout(h, 5), 0);
    EXPECT_EQ(vmlinkBindPort(h, 1), 0);
    EXPECT_EQ(vmlinkConnect(h, 1), -1);
    EXPECT_EQ(vmlinkCreatePort(h), -1);
    EXPECT_EQ(vmlinkFreeMem(h, buf + 16), 0);
    EXPECT_EQ(vmlinkGetMaxSize(h, 0), -1);
    EXPECT_EQ(vmlinkMalloc(h, 8), nullptr);
    EXPECT_EQ(vmlinkRecv(h, &p, 5), -1);
    EXPECT_EQ(vmlinkRecvFrom(h, &port, &p, 5), -1);
    EXPECT_EQ(vmlinkSend(h, buf + 16, 8), 0);
    EXPECT_EQ(vmlinkSendTo(h, 1, 2, buf + 16, 8), 0);
    // Fifteen exports, each of which logs the refusal once. The count restarts for each handle
    // value because from_ is reset above.
    EXPECT_EQ(logged(" [ERROR] Input Handle error!").size(), 15u);
  }
  // Nothing reached the driver, because open_one cleared the open's own requests.
  EXPECT_TRUE(d.bridges[0]->requests.empty());
  vmlinkDevClose(live);
}

// ---- logging ----

TEST_F(Library, LevelDecidesWhatReachesTheEventLog) {
  struct Case {
    const char *level;  // nullptr: unset
    int kind;
    int type;  // -1: dropped
  } cases[] = {
      {nullptr, 1, EVENTLOG_ERROR_TYPE},      {nullptr, 2, -1},
      {"INFO", 3, -1},                        {"INFO", 1, EVENTLOG_ERROR_TYPE},
      {"error", 7, EVENTLOG_ERROR_TYPE},      {"warning", 3, -1},
      {"warning", 2, EVENTLOG_WARNING_TYPE},  {"warning", 7, EVENTLOG_SUCCESS},
      {"info", 3, EVENTLOG_INFORMATION_TYPE}, {"info", 1, EVENTLOG_ERROR_TYPE},
  };
  // The cases show that the level is compared case by case: "INFO" acts like an unset level and
  // passes only kind 1. Kind 7 passes at error level and is logged as EVENTLOG_SUCCESS.
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.level ? c.level : "unset") + " kind " + std::to_string(c.kind));
    if (c.level) setenv("VMLINK_LOG_LEVEL", c.level, 1);
    else unsetenv("VMLINK_LOG_LEVEL");
    from_ = event_count();
    // The first argument is the number that appears after "Line:" in the logged line.
    PrintLog(77, c.kind, L" [X] case %d\n", c.kind);
    auto events = events_since(from_);
    if (c.type < 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], c.type);
    EXPECT_EQ(events[0]["source"], "VMBRIDGE_LOG");
    EXPECT_EQ(events[0]["id"], 16030);
    std::string line = events[0]["strings"][0];
    std::ostringstream want;
    // The line starts with the process and thread ids and "Line:N---->", followed by the formatted
    // text.
    want << "PID[" << GetCurrentProcessId() << "] TID[" << GetCurrentThreadId() << "] Line:77----> [X] case "
         << c.kind << "\n";
    EXPECT_EQ(line, want.str());
  }
}

TEST_F(Library, FileTakesEveryKindAndTheTextUnchanged) {
  auto &m = Devices::machine();
  setenv("VMLINK_LOG_LEVEL", "error", 1);
  // The level is error, so this kind-3 message is dropped on the event-log path and no file
  // appears.
  setenv("VMLINK_LOG_FILE", "TRUE", 1);  // not "true": the event log
  PrintLog(5, 3, L" [INFO] not in the file\n");
  EXPECT_FALSE(m.get_file("C:\\vmlink.log").has_value());
  setenv("VMLINK_LOG_FILE", "true", 1);
  from_ = event_count();
  {
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its log file open for the life of the process.
    __lsan::ScopedDisabler kept_open;
#endif
    // The format's "%%" becomes one percent sign, and %ls writes the wide argument.
    PrintLog(6, 3, L" [INFO] 100%% done %ls\n", L"w");
  }
  // Text passed as an argument is copied as it is, so the % sequences inside it are never
  // expanded.
  PrintLog(7, 3, L" [INFO] %ls\n", L"50% %s %n");
  unsetenv("VMLINK_LOG_FILE");
  // With file logging on, nothing goes to the event log.
  EXPECT_TRUE(events_since(from_).empty());
  auto text = m.get_file("C:\\vmlink.log");
  ASSERT_TRUE(text.has_value());
  // A text-mode stream: the line ends as Windows writes it.
  EXPECT_NE(text->find("Line:6----> [INFO] 100% done w\r\n"), std::string::npos);
  EXPECT_NE(text->find("Line:7----> [INFO] 50% %s %n\r\n"), std::string::npos);
}

// A caller that logs a failure reports GetLastError() after the message.
TEST_F(Library, LoggingKeepsTheLastError) {
  // Both the event-log path and the file path must keep the caller's last error.
  for (const char *file : {"false", "true"}) {
    SCOPED_TRACE(file);
    setenv("VMLINK_LOG_FILE", file, 1);
    // The value is set just before logging, so only PrintLog could change it.
    SetLastError(1234);
    {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler kept_open;  // the log file stays open
#endif
      PrintLog(1, 1, L" [ERROR] x\n");
    }
    EXPECT_EQ(GetLastError(), 1234u);
  }
  unsetenv("VMLINK_LOG_FILE");
}

// The first message of a process opens the event source or the file, and
// another thread's message may follow it with no lock between them: the
// second thread waits on a flag that orders nothing, so a plain read of what
// the first thread opened is a race the thread sanitizer reports.
TEST_F(Library, ThreadsThatLogFirstShareWhatTheFirstOpened) {
  auto &m = Devices::machine();
  for (const char *file : {"false", "true"}) {
    SCOPED_TRACE(file);
    setenv("VMLINK_LOG_FILE", file, 1);
    from_ = event_count();
    // The relaxed flag only makes the second thread log after the first. It gives no
    // happens-before for what the first thread opened.
    std::atomic<bool> first_done{false};
    std::thread first([&] {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler kept_open;  // the log file stays open
#endif
      PrintLog(1, 1, L" [ERROR] first\n");
      first_done.store(true, std::memory_order_relaxed);
    });
    std::thread second([&] {
      while (!first_done.load(std::memory_order_relaxed)) std::this_thread::yield();
      PrintLog(2, 1, L" [ERROR] second\n");
    });
    first.join();
    second.join();
    // Each thread's line must arrive exactly once, whichever sink the first thread opened.
    if (std::string(file) == "false") {
      EXPECT_EQ(logged(" [ERROR] first").size(), 1u);
      EXPECT_EQ(logged(" [ERROR] second").size(), 1u);
    } else {
      EXPECT_TRUE(events_since(from_).empty());
      auto text = m.get_file("C:\\vmlink.log");
      ASSERT_TRUE(text.has_value());
      EXPECT_NE(text->find("Line:1----> [ERROR] first"), std::string::npos);
      EXPECT_NE(text->find("Line:2----> [ERROR] second"), std::string::npos);
    }
  }
  unsetenv("VMLINK_LOG_FILE");
}

TEST_F(Library, LongTextIsCutToTheLine) {
  std::wstring big(3000, L'a');
  // Passing the text through %ls lets its 3000 characters exceed the line.
  PrintLog(1, 1, L"%ls", big.c_str());
  auto events = events_since(from_);
  ASSERT_EQ(events.size(), 1u);
  // The formatted line, prefix included, is cut to 1023 characters.
  EXPECT_EQ(events[0]["strings"][0].get<std::string>().size(), 1023u);
}

// ---- sizes ----

TEST_F(Library, MaxSizeTypesAndStatistics) {
  Devices d(1);
  HANDLE h = open_one(d);
  // Both pool types report 64, which is the driver's 80 minus the 16-byte head.
  EXPECT_EQ(vmlinkGetMaxSize(h, 0), B);
  EXPECT_EQ(vmlinkGetMaxSize(h, 1), B);
  size_t before = d.bridges[0]->requests.size();
  // A type other than 0 or 1 is refused before any request reaches the driver.
  EXPECT_EQ(vmlinkGetMaxSize(h, 2), -1);
  EXPECT_EQ(d.bridges[0]->requests.size(), before);
  EXPECT_FALSE(logged(" [ERROR] Input iType error!").empty());
  EXPECT_EQ(zyrGetMemUtilInfo(h, nullptr), -1);
  mem_util_info_t info{};
  info.version = 9;
  EXPECT_EQ(zyrGetMemUtilInfo(h, &info), 0);
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(info.pool_size, d.bridges[0]->tx.size());
  char uuid[5];
  // The 5-byte buffer gets the first four characters and a terminator.
  EXPECT_EQ(zyrGetLoaclDomUuid(h, uuid, sizeof(uuid)), 0);
  EXPECT_STREQ(uuid, "0b5d");
  vmlinkDevClose(h);
}

// The block sizes are set whole, and only by an open that succeeds: a
// later failed open leaves what the open handles rely on.
TEST_F(Library, FailedOpenLeavesTheBlockSizes) {
  // Two devices, so id 2 can fail while id 1's handle stays open.
  Devices d(2);
  HANDLE h = vmlinkDevOpen(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  d.bridges[1]->fail_rx_size = true;
  EXPECT_EQ(vmlinkDevOpen(2), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(logged(" [ERROR] Get RxBlockSize failed").empty());
  // The rx failure came first, and the sizes from the first open are still in place.
  EXPECT_EQ(rx_block_size(), B);
  d.bridges[1]->fail_rx_size = false;
  d.bridges[1]->fail_tx_size = true;
  EXPECT_EQ(vmlinkDevOpen(2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(rx_block_size(), B);
  EXPECT_EQ(tx_block_size(), B);
  // A full 64-byte block still comes from the open handle's pool, since the sizes were not
  // cleared.
  void *p = vmlinkMalloc(h, B);
  EXPECT_NE(p, nullptr);
  vmlinkDevClose(h);
}

// ---- ports ----

TEST_F(Library, PortRequests) {
  Devices d(1);
  HANDLE h = open_one(d);
  FakeBridge &f = *d.bridges[0];
  // A negative port is refused before any request, so the list stays empty.
  EXPECT_EQ(vmlinkBindPort(h, -1), 0);
  EXPECT_TRUE(f.requests.empty());
  EXPECT_EQ(vmlinkBindPort(h, 3), 1);
  // vmlinkCreatePort binds too, which is why two IOCTL_BIND_PORT requests are counted below.
  EXPECT_EQ(vmlinkCreatePort(h), 5);  // the port, not 1
  EXPECT_EQ(f.count(IOCTL_BIND_PORT), 2u);
  EXPECT_EQ(zyrGetFreePort(h), 5);
  EXPECT_EQ(vmlinkAcceptTimeout(h, 0xFFFFFFFFu), 1);
  EXPECT_EQ(vmlinkAcceptTimeout(h, 500), 1);
  EXPECT_EQ(vmlinkAccept(h), 1);
  auto accepts = f.of(IOCTL_ACCEPT);
  ASSERT_EQ(accepts.size(), 3u);
  ULONG t[3];
  for (int i = 0; i < 3; ++i) memcpy(&t[i], accepts[i].in.data(), 4);
  // The timeouts 0xFFFFFFFF and plain vmlinkAccept both reach the driver as 0, while 500 passes
  // unchanged.
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 500u);
  EXPECT_EQ(t[2], 0u);
  // A negative peer port is refused without a connect request.
  EXPECT_EQ(vmlinkConnect(h, -2), -1);
  EXPECT_EQ(f.count(IOCTL_CONNECT), 0u);
  vmlinkDevClose(h);
}

// The connect is asked again only while the driver's wait runs out; a
// refusal, a handle that is gone or a wait that was broken ends it at once.
TEST_F(Library, ConnectRetriesOnlyTimeOuts) {
  struct Case {
    const char *name;
    int failures;  // failed attempts before success (-1: never succeeds)
    DWORD error;
    int result;
    size_t attempts;
  } cases[] = {
      {"first attempt", 0, ERROR_SEM_TIMEOUT, 0, 1},
      {"third attempt", 2, ERROR_SEM_TIMEOUT, 0, 3},
      {"nobody accepts", -1, ERROR_SEM_TIMEOUT, -1, 200},
      {"refused", -1, ERROR_GEN_FAILURE, -1, 1},
      {"handle gone", -1, ERROR_INVALID_HANDLE, -1, 1},
      {"wait aborted", -1, 995, -1, 1},
  };
  // Each case gets a fresh device and handle, so attempt counts and hooks never mix between cases.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Devices d(1);
    HANDLE h = open_one(d);
    from_ = event_count();
    int seen = 0;
    d.bridges[0]->hook = [&](DWORD code, void *, DWORD, void *, DWORD, DWORD *error) {
      if (code != IOCTL_CONNECT) return false;
      *error = (c.failures < 0 || seen++ < c.failures) ? c.error : 0;
      return true;
    };
    EXPECT_EQ(vmlinkConnect(h, 9), c.result);
    // Only time-outs repeat, up to 200 attempts. Any other error stops after one.
    EXPECT_EQ(d.bridges[0]->count(IOCTL_CONNECT), c.attempts);
    // The retry warning with count 2 appears only in the case whose third attempt succeeds.
    EXPECT_EQ(logged(" [WARNING] DeviceIoControl IOCTL_CONNECT TimeOut 2 times").size(), c.failures == 2 ? 1u : 0u);
    // Type 4 is the information type.
    if (c.result == 0) EXPECT_TRUE(logged_once_as(" [INFO] vmlinkConnect peerPort 9 successfully", 4));
    if (c.result != 0) {
      EXPECT_FALSE(logged(" [ERROR] DeviceIoControl IOCTL_CONNECT failed, GetLastErrorCode[" +
                          std::to_string(c.error) + "]")
                       .empty());
    }
    vmlinkDevClose(h);
  }
}

// ---- blocks and send ----

const packet_head_t &head_of(const void *payload) {
  // The head sits in the 16 bytes just before the payload pointer.
  return *reinterpret_cast<const packet_head_t *>(static_cast<const char *>(payload) - 16);
}

TEST_F(Library, MallocGivesSharedBlocksUpToTheBlockSize) {
  Devices d(1);
  HANDLE h = open_one(d);
  // A request of exactly B bytes fits one shared block, so its head says kind 1.
  void *shared = vmlinkMalloc(h, B);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(head_of(shared).kind, 1);
  EXPECT_EQ(head_of(shared).len, B);
  LONG asked;
  memcpy(&asked, d.bridges[0]->of(IOCTL_GET_FREE_MEM).at(0).in.data(), 4);
  // The pool is asked for the payload plus the 16-byte head: 64 + 16 = 80.
  EXPECT_EQ(asked, B + 16);
  // One byte more than a block holds comes from the heap (kind 0). No pool request is made for it,
  // as the count of 1 below shows.
  void *heap = vmlinkMalloc(h, B + 1);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(head_of(heap).kind, 0);
  EXPECT_EQ(head_of(heap).total, B + 1);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_GET_FREE_MEM), 1u);
  EXPECT_EQ(vmlinkFreeMem(h, heap), 1);
  // A zero-length allocation is refused.
  EXPECT_EQ(vmlinkMalloc(h, 0), nullptr);
  vmlinkDevClose(h);
}

// A pool that stays full ends the wait with an error instead of blocking
// the caller for good.
TEST_F(Library, MallocGivesUpOnAPoolThatStaysFull) {
  Devices d(1);
  HANDLE h = open_one(d);
  int asked = 0;
  d.bridges[0]->hook = [&](DWORD code, void *, DWORD, void *out, DWORD, DWORD *error) {
    // The first 2500 requests all fail with alternating statuses. The library stops at 2000, so
    // room never returns within its tries.
    if (code != IOCTL_GET_FREE_MEM || ++asked > 2500) return false;  // room again after 2500
    static_cast<malloc_output_info_t *>(out)->status = asked % 2 ? POOL_EXHAUSTED : ELEM_ALLOC_FAILED;
    *error = ERROR_GEN_FAILURE;
    return true;
  };
  EXPECT_EQ(vmlinkMalloc(h, 8), nullptr);
  EXPECT_EQ(asked, 2000);
  // 8 + 16 = 24 bytes are asked. Only two of the 2000 failures are logged, which keeps a full pool
  // from flooding the log.
  EXPECT_EQ(logged(" [ERROR] DeviceIoControl IOCTL_GET_FREE_MEM failed iShmemSize[24] iCount:").size(), 2u);
  EXPECT_EQ(logged(" [ERROR] vmlinkMalloc gave up after 2000 tries").size(), 1u);
  vmlinkDevClose(h);
}

TEST_F(Library, MallocStatusMessages) {
  struct Case {
    int status;
    const char *message;
  } cases[] = {
      {REMOTE_APP_EXIT, "failed REMOTE_APP_EXIT"},
      {LOCAL_APP_EXIT, "failed LOCAL_APP_EXIT"},
      {EVTCHN_NOT_READY, "failed evt chn not ready"},
      {APP_NOT_BOUND, "failed ErrorCode is -4"},
  };
  Devices d(1);
  HANDLE h = open_one(d);
  // The handle is shared across cases, and only the hook and from_ change between them.
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    from_ = event_count();
    d.bridges[0]->hook = [&](DWORD code, void *, DWORD, void *out, DWORD, DWORD *error) {
      if (code != IOCTL_GET_FREE_MEM) return false;
      static_cast<malloc_output_info_t *>(out)->status = c.status;
      *error = ERROR_GEN_FAILURE;
      return true;
    };
    EXPECT_EQ(vmlinkMalloc(h, 8), nullptr);
    // A status without its own text is logged by its number.
    EXPECT_EQ(logged(std::string(" [ERROR] vmlinkMalloc IOCTL_GET_FREE_MEM ") + c.message).size(), 1u);
  }
  vmlinkDevClose(h);
}

struct SentBlock {
  packet_head_t head;
  std::string payload;
  // The length the IOCTL_TX request gave for the block, head included.
  int size;
};

std::vector<SentBlock> sent(const FakeBridge &f) {
  std::vector<SentBlock> r;
  for (auto &q : f.of(IOCTL_TX)) {
    input_tx_info in;
    memcpy(&in, q.in.data(), sizeof(in));
    // The request's address points into tx in the test's memory, so the head and payload can be
    // read straight from it.
    const auto *head = reinterpret_cast<const packet_head_t *>(uintptr_t(in.addr));
    r.push_back({*head, std::string(reinterpret_cast<const char *>(head + 1), size_t(head->len)), in.len});
  }
  return r;
}

TEST_F(Library, LongMessagesGoOutInSegments) {
  struct Case {
    int len;
    std::vector<std::array<int, 3>> heads;  // len, num, total
  } cases[] = {
      {2 * B + 5, {{B, 0, 2 * B + 5}, {B, 1, B}, {5, 2, 5}}},
      {2 * B, {{B, 0, 2 * B}, {B, 1, B}}},
      {B, {{B, 0, B}}},
      {3, {{3, 0, 3}}},
  };
  // Cases: 2B + 5 = 133 bytes go out as 64, 64 and 5. Only the first segment's total is the whole
  // length. Each later segment's total is its own length, as {B, 1, B} and {5, 2, 5} show.
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    Devices d(1);
    HANDLE h = open_one(d);
    // Lengths above B come from the heap, yet every block sent is a kind-1 shared block.
    auto *buf = static_cast<char *>(vmlinkMalloc(h, c.len));
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < c.len; ++i) buf[i] = char('a' + i % 26);
    std::string message(buf, size_t(c.len));
    EXPECT_EQ(vmlinkSend(h, buf, c.len), 1);
    auto blocks = sent(*d.bridges[0]);
    ASSERT_EQ(blocks.size(), c.heads.size());
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].head.kind, 1);
      EXPECT_EQ(blocks[i].head.len, c.heads[i][0]);
      EXPECT_EQ(blocks[i].head.num, c.heads[i][1]);
      EXPECT_EQ(blocks[i].head.total, c.heads[i][2]);
      // The request's length is the segment's payload plus the 16-byte head.
      EXPECT_EQ(blocks[i].size, blocks[i].head.len + 16);
      joined += blocks[i].payload;
    }
    EXPECT_EQ(joined, message);
    vmlinkDevClose(h);
  }
}

// A send never carries more than the buffer was allocated for.
TEST_F(Library, SendChecksTheLengthAgainstTheBlock) {
  Devices d(1);
  HANDLE h = open_one(d);
  void *small = vmlinkMalloc(h, 10);
  void *heap = vmlinkMalloc(h, B + 10);
  // A small shared block of 10 and a heap buffer of B + 10 each refuse one byte more.
  EXPECT_EQ(vmlinkSend(h, small, 11), 0);
  EXPECT_EQ(vmlinkSend(h, heap, B + 11), 0);
  EXPECT_EQ(vmlinkSendTo(h, 1, 2, small, 11), 0);
  // Only the small block's send and sendto give this message. The heap buffer's refusal is worded
  // differently.
  EXPECT_EQ(logged(" [ERROR] Input len 11 is more than the block holds (10)!").size(), 2u);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_TX), 0u);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_SEND_TO), 0u);
  EXPECT_EQ(vmlinkSend(h, small, 10), 1);
  EXPECT_EQ(vmlinkSend(h, heap, B + 10), 1);
  // A null buffer is refused with its own message.
  EXPECT_EQ(vmlinkSend(h, nullptr, 1), 0);
  EXPECT_EQ(logged(" [ERROR] Input pAddr is Null!").size(), 1u);
  vmlinkDevClose(h);
}

TEST_F(Library, DatagramLengthLimit) {
  Devices d(1);
  HANDLE h = open_one(d);
  void *buf = vmlinkMalloc(h, B);
  // A datagram carries at most B - 16 = 48 bytes, so 49 is refused with the port message.
  EXPECT_EQ(vmlinkSendTo(h, 3, 4, buf, B - 15), 0);
  EXPECT_EQ(logged(" [ERROR] Input peerPort or ownPort error, len: 49!").size(), 1u);
  // A negative own port is refused.
  EXPECT_EQ(vmlinkSendTo(h, -1, 4, buf, 8), 0);
  EXPECT_EQ(vmlinkSendTo(h, 3, 4, buf, B - 16), 1);
  auto q = d.bridges[0]->of(IOCTL_SEND_TO);
  ASSERT_EQ(q.size(), 1u);
  input_sendTo_info in;
  memcpy(&in, q[0].in.data(), sizeof(in));
  EXPECT_EQ(in.ulOwnPort, 3u);
  EXPECT_EQ(in.peer_port, 4u);
  EXPECT_EQ(in.len, B - 16);
  // The request carries the head's address, 16 bytes before the payload.
  EXPECT_EQ(in.addr, uintptr_t(buf) - 16);
  vmlinkDevClose(h);
}

// A block allocated and never sent goes back to the handle, and the next
// allocation of its size takes it instead of asking the pool again.
TEST_F(Library, UnsentBlockCanBeGivenBack) {
  Devices d(1);
  HANDLE h = open_one(d);
  void *a = vmlinkMalloc(h, 40);
  ASSERT_NE(a, nullptr);
  // The block is kept by the handle, and nothing is sent to the peer.
  EXPECT_EQ(vmlinkFreeMem(h, a), 1);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_NOTIFY_PEER_PUT_FREE_MEM), 0u);
  // The next allocation that fits the kept block reuses it without asking the pool, and its head
  // is rewritten to the new length.
  EXPECT_EQ(vmlinkMalloc(h, 30), a);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_GET_FREE_MEM), 1u);
  EXPECT_EQ(head_of(a).len, 30);
  EXPECT_EQ(vmlinkFreeMem(h, a), 1);
  void *small = vmlinkMalloc(h, 8);  // a quarter of the kept block: a new one
  EXPECT_NE(small, a);
  EXPECT_EQ(d.bridges[0]->count(IOCTL_GET_FREE_MEM), 2u);
  vmlinkDevClose(h);
}

// ---- receive ----

class Receive : public Library {
 protected:
  // Each receive test has one device with one open handle, which TearDown closes.
  void SetUp() override {
    Library::SetUp();
    d = std::make_unique<Devices>(1);
    h = open_one(*d);
    f = d->bridges[0].get();
  }
  void TearDown() override { vmlinkDevClose(h); }
  // The 8-byte address of each block given back to the peer, in order.
  std::vector<ULONGLONG> given_back() {
    std::vector<ULONGLONG> r;
    for (auto &q : f->of(IOCTL_NOTIFY_PEER_PUT_FREE_MEM)) {
      ULONGLONG a;
      memcpy(&a, q.in.data(), 8);
      r.push_back(a);
    }
    return r;
  }
  std::unique_ptr<Devices> d;
  HANDLE h = nullptr;
  FakeBridge *f = nullptr;
};

TEST_F(Receive, SingleBlockIsHandedOverInPlace) {
  f->put_rx(256, 1, 5, 0, 5, "hello");
  f->rx_entries.push_back(f->rx_addr(256));
  void *p = nullptr;
  EXPECT_EQ(vmlinkRecv(h, &p, 100), 5);
  // A single-block message is not copied: the pointer is 16 bytes past the block's head in rx.
  EXPECT_EQ(p, f->rx.data() + 256 + 16);
  EXPECT_EQ(vmlinkFreeMem(h, p), 1);
  EXPECT_EQ(given_back(), std::vector<ULONGLONG>{f->rx_addr(256)});
}

TEST_F(Receive, SegmentsAreReassembled) {
  std::string msg(2 * B + 5, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('A' + i % 26);
  f->put_rx(0, 1, B, 0, 2 * B + 5, msg.substr(0, B));
  f->put_rx(1024, 1, B, 1, B, msg.substr(B, B));
  f->put_rx(2048, 1, 5, 2, 5, msg.substr(2 * B));
  for (size_t at : {0, 1024, 2048}) f->rx_entries.push_back(f->rx_addr(at));
  void *p = nullptr;
  ASSERT_EQ(vmlinkRecv(h, &p, 0), 2 * B + 5);
  EXPECT_EQ(std::string(static_cast<char *>(p), msg.size()), msg);
  EXPECT_EQ(head_of(p).kind, 0);
  // All three rx blocks go back during the receive itself, before the caller frees anything.
  EXPECT_EQ(given_back(), (std::vector<ULONGLONG>{f->rx_addr(0), f->rx_addr(1024), f->rx_addr(2048)}));
  EXPECT_EQ(vmlinkFreeMem(h, p), 1);  // the heap buffer, freed here
  // Freeing the heap buffer sends nothing to the peer.
  EXPECT_EQ(given_back().size(), 3u);
}

TEST_F(Receive, BrokenSeriesAndTimeOuts) {
  struct Case {
    const char *name;
    std::vector<std::array<int, 4>> heads;  // len, num, total, offset
    int result;
    const char *message;
    int type;
  } cases[] = {
      {"nothing arrives", {}, -2, " [ERROR] DeviceIoControl IOCTL_RX timeout", EVENTLOG_INFORMATION_TYPE},
      {"second segment missing", {{B, 0, 2 * B, 0}}, -2, " [WARNING] DeviceIoControl IOCTL_RX timeout",
       EVENTLOG_INFORMATION_TYPE},
      {"wrong number", {{B, 0, 2 * B, 0}, {B, 2, B, 512}}, -1, "Recv encount error num 2", EVENTLOG_ERROR_TYPE},
      {"wrong length", {{B, 0, 2 * B, 0}, {B - 1, 1, B - 1, 512}}, -1, "Recv count 1 error len 63",
       EVENTLOG_ERROR_TYPE},
      {"first segment short", {{B - 1, 0, 2 * B, 0}}, -1, " [ERROR] Segment packet size error Head->len 63",
       EVENTLOG_ERROR_TYPE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is shared across cases, so the log start and the request list are reset for each.
    from_ = event_count();
    f->requests.clear();
    for (auto &hd : c.heads) {
      f->put_rx(size_t(hd[3]), 1, hd[0], hd[1], hd[2], std::string(size_t(hd[0]), 'q'));
      f->rx_entries.push_back(f->rx_addr(size_t(hd[3])));
    }
    // A non-null sentinel shows that a failed receive leaves the caller's pointer untouched.
    void *p = reinterpret_cast<void *>(1);
    EXPECT_EQ(vmlinkRecv(h, &p, -1), c.result);
    EXPECT_EQ(p, reinterpret_cast<void *>(1));
    // The cases show that the time-outs log at the information type, even though their text says
    // error or warning.
    EXPECT_TRUE(logged_once_as(c.message, c.type));
    // Every block taken went back to the peer.
    EXPECT_EQ(given_back().size(), c.heads.size());
    ULONG t;
    memcpy(&t, f->of(IOCTL_RX).at(0).in.data(), 4);
    EXPECT_EQ(t, 0u);  // -1 asks as 0 does
  }
}

// What is left of a message whose series broke (the segments after its first)
// is no message: each such block is given back, and the next whole message
// is what the receive returns.
TEST_F(Receive, LeftoverSegmentsAreNoMessages) {
  // Segments numbered 1 and 2 with no segment 0 before them belong to no message.
  f->put_rx(0, 1, B, 1, B, std::string(B, 'm'));
  f->put_rx(1024, 1, 5, 2, 5, "tail!");
  f->put_rx(2048, 1, 5, 0, 5, "whole");
  for (size_t at : {0, 1024, 2048}) f->rx_entries.push_back(f->rx_addr(at));
  void *p = nullptr;
  ASSERT_EQ(vmlinkRecv(h, &p, 100), 5);
  EXPECT_EQ(std::string(static_cast<char *>(p), 5), "whole");
  EXPECT_EQ(given_back(), (std::vector<ULONGLONG>{f->rx_addr(0), f->rx_addr(1024)}));
  // Each dropped segment is logged once.
  EXPECT_EQ(logged(" [ERROR] vmlinkRecv dropped segment").size(), 2u);
  EXPECT_EQ(vmlinkFreeMem(h, p), 1);
}

// The head of a received block is the peer's: each lie is refused before
// anything is copied or allocated, and the block still goes back.
TEST_F(Receive, HostileHeadsAreRefused) {
  const int pool = 64 * 1024;
  struct Case {
    const char *name;
    size_t offset;
    int len, total;
    bool given_back;
  } cases[] = {
      {"len above total", 0, B, 10, true},
      {"len above the block size", 0, B + 1, B + 1, true},
      {"payload past the pool's end", size_t(pool - 16 - 8), 20, 20, true},
      {"head past the pool's end", size_t(pool - 8), 4, 4, false},
      {"total above the library's maximum", 0, B, 0x7FFFFFF0, true},
      {"negative length", 0, -5, 10, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    f->requests.clear();
    // A head at 65528 has only 8 bytes left in the pool, so nothing is written there. Its entry
    // still points past the pool's data.
    if (c.offset + 16 <= f->rx.size()) f->put_rx(c.offset, 1, c.len, 0, c.total);
    f->rx_entries.push_back(f->rx_addr(c.offset));
    void *p = nullptr;
    EXPECT_EQ(vmlinkRecv(h, &p, 10), -1);
    EXPECT_EQ(p, nullptr);
    // A head that does not fit in the pool is not given back. Every other refused block is.
    EXPECT_EQ(given_back().size(), c.given_back ? 1u : 0u);
  }
}

// Where a buffer lies decides where it goes back: a received block whose
// head says "heap" still goes back to the peer, never to free().
TEST_F(Receive, FreeMemGoesByAddressNotByKind) {
  // A block in rx whose head says kind 0 (heap) must still go back to the peer.
  f->put_rx(512, 0, 4, 0, 4, "abcd");
  f->rx_entries.push_back(f->rx_addr(512));
  void *p = nullptr;
  ASSERT_EQ(vmlinkRecv(h, &p, 10), 4);
  EXPECT_EQ(vmlinkFreeMem(h, p), 1);
  EXPECT_EQ(given_back(), std::vector<ULONGLONG>{f->rx_addr(512)});
  // A heap buffer whose head holds kind 7.
  auto *odd = static_cast<int *>(malloc(32));
  odd[0] = 7;
  // An unknown kind is refused, and the test frees the buffer itself.
  EXPECT_EQ(vmlinkFreeMem(h, odd + 4), 0);
  EXPECT_TRUE(logged_once_as(" [ERROR] Free Mem Error kind 7!", EVENTLOG_ERROR_TYPE));
  free(odd);
}

TEST_F(Receive, Datagrams) {
  // The head's length 99 and number 77 are ignored for datagrams.
  f->put_rx(128, 1, 99, 77, 99, "ping");
  recvFrom_info_t good{};
  good.own_port = 3;
  good.peer_port = 4;
  good.addr = f->rx_addr(128);
  good.len = 4;
  recvFrom_info_t too_long = good;
  // A driver length as large as the whole pool is refused, and that block is given back to the
  // peer.
  too_long.len = 64 * 1024;
  f->datagrams = {good, too_long};
  int port = -1;
  void *p = nullptr;
  EXPECT_EQ(vmlinkRecvFrom(h, &port, &p, 10), 4);  // the driver's length, not the head's
  EXPECT_EQ(port, 4);
  EXPECT_EQ(std::string(static_cast<char *>(p), 4), "ping");
  EXPECT_EQ(vmlinkRecvFrom(h, &port, &p, 10), -1);
  EXPECT_EQ(given_back(), std::vector<ULONGLONG>{f->rx_addr(128)});  // the refused one
  // With both datagrams taken, the empty queue times out, and that is logged as an error.
  EXPECT_EQ(vmlinkRecvFrom(h, &port, &p, 10), -2);
  EXPECT_TRUE(logged_once_as(" [ERROR] DeviceIoControl IOCTL_RECV_FROM timeout", EVENTLOG_ERROR_TYPE));
  // A null port pointer or a null buffer pointer is refused.
  EXPECT_EQ(vmlinkRecvFrom(h, nullptr, &p, 10), -1);
  EXPECT_EQ(vmlinkRecvFrom(h, &port, nullptr, 10), -1);
}

}  // namespace
