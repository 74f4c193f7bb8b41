// The driver's own logic in-process on a simulated machine: the buddy
// allocator, the hash map, port ids, the log, the uuid read, the BAR layouts
// prepare hardware accepts, and device ordinals.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <windows.h>

#include "sharedmem/driver/driver_log.h"
#include "sharedmem/driver/vmbridge.h"
#include "sim/core/registry_store.h"
#include "sim/host/machine.h"
#include "sim/kernel/evtchn.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/shm_device_guest.h"
#include "sim/win32/sim_win32.h"
#include "sim/xen/shm_device.h"

namespace {

const char kParameters[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Vmbridge\\Parameters";

class DriverUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.enter();
    sim::reg::create_key(machine.dir(), kParameters);
    g_event_log_level = LOG_INFO;
    g_driver_object = &driver_object;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (auto &r : machine.records("errorlog")) out.push_back(r["strings"][0].get<std::string>());
    return out;
  }
  bool logged(const std::string &text) {
    for (auto &t : log_texts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  sim::host::TempMachine machine;
  DRIVER_OBJECT driver_object{};
};

// ---- buddy allocator ----

class Buddy : public DriverUnit {
 protected:
  buddy_pool_t *make(ULONG order) {
    memory.assign(size_t(1) << order, 0);
    return buddy_init(memory.data(), order, BUDDY_PAGE_SHIFT);
  }
  ULONG block_order(buddy_pool_t *p, PVOID area) {
    return p->order[(static_cast<PUCHAR>(area) - BUDDY_HEADER_SIZE - p->base_addr) >> BUDDY_PAGE_SHIFT];
  }
  std::vector<UCHAR> memory;
};

TEST_F(Buddy, SizesTakeTheirOrder) {
  struct Case {
    const char *name;
    ULONG pool_order;
    ULONGLONG size;
    int order;  // -1: refused
  } cases[] = {
      {"1 byte and the header round up to 64", 20, 1, 6},
      {"33 bytes take 128", 20, 33, 7},
      {"96 bytes take 128", 20, 96, 7},
      {"the whole 8 MiB pool less its header", 23, 0x7FFFE0, 23},
      {"one byte more than the pool holds", 23, 0x7FFFE1, -1},
      {"a size near 2^31", 23, 0x7FFFFFFF, -1},
      {"the largest 32-bit size", 23, 0xFFFFFFFFull, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    buddy_pool_t *p = make(c.pool_order);
    ASSERT_NE(p, nullptr);
    PVOID a = buddy_alloc(p, c.size);
    if (c.order < 0) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(buddy_free_bytes(p), 1ull << c.pool_order);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(block_order(p, a), ULONG(c.order));
      EXPECT_EQ(buddy_free_bytes(p), (1ull << c.pool_order) - (1ull << c.order));
    }
    buddy_destroy(p);
  }
}

TEST_F(Buddy, SplitsMergesAndRefusesDoubleFree) {
  buddy_pool_t *p = make(16);
  PVOID a = buddy_alloc(p, 96), b = buddy_alloc(p, 96);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<PUCHAR>(b) - static_cast<PUCHAR>(a), 128);  // the split's upper half
  EXPECT_EQ(buddy_list_length(p, 16), 0u);
  EXPECT_EQ(__buddy_free(p, static_cast<PUCHAR>(a) - 32, 7), 0);
  EXPECT_EQ(__buddy_free(p, static_cast<PUCHAR>(b) - 32, 7), 0);
  EXPECT_EQ(buddy_list_length(p, 16), 1u);
  EXPECT_EQ(buddy_free_bytes(p), 1ull << 16);
  EXPECT_EQ(__buddy_free(p, static_cast<PUCHAR>(b) - 32, 7), -1);
  EXPECT_TRUE(logged("__buddy_free double free"));
  // Last released, first handed out.
  PVOID c = buddy_alloc(p, 1);
  EXPECT_EQ(c, a);
  buddy_destroy(p);
}

TEST_F(Buddy, ExhaustionAndRecovery) {
  buddy_pool_t *p = make(12);
  std::vector<PVOID> blocks;
  while (PVOID a = buddy_alloc(p, 1)) blocks.push_back(a);
  EXPECT_EQ(blocks.size(), 4096u / 64);
  EXPECT_EQ(buddy_free_bytes(p), 0u);
  for (PVOID a : blocks) EXPECT_EQ(__buddy_free(p, static_cast<PUCHAR>(a) - 32, 6), 0);
  EXPECT_EQ(buddy_list_length(p, 12), 1u);
  buddy_destroy(p);
}

TEST_F(Buddy, PoolContentsCannotSteerTheAllocator) {
  buddy_pool_t *p = make(16);
  std::vector<PVOID> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(buddy_alloc(p, 50 + i * 13));
  // Clients and the peer VM can write anything into the pool.
  memset(memory.data(), 0xA5, memory.size());
  for (PVOID a : blocks) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(__buddy_free(p, static_cast<PUCHAR>(a) - 32, block_order(p, a)), 0);
  }
  EXPECT_EQ(buddy_free_bytes(p), 1ull << 16);
  EXPECT_EQ(buddy_list_length(p, 16), 1u);
  buddy_destroy(p);
}

TEST_F(Buddy, PoolNeverExtendsBeyondItsBar) {
  struct Case {
    const char *name;
    ULONG len;
    ULONG order;
  } cases[] = {{"a power of two", 0x800000, 23}, {"one page more", 0x801000, 23}, {"just under", 0x7FF000, 22}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> bar(c.len);
    static vmbridge_info_t xi;
    memset(&xi, 0, sizeof(xi));
    xi.vmbridge_device_info.own_pool_len = c.len;
    xi.vmbridge_device_info.buddy_base_addr = bar.data();
    mempool_t *mp = tx_mem_pool_init(&xi);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->buddy->pool_order, c.order);
    EXPECT_LE(mp->buddy->max_addr, bar.data() + c.len);
    tx_mem_pool_destroy(mp);
  }
}

TEST_F(Buddy, FreeByOffsetChecksTheAddress) {
  std::vector<UCHAR> bar(1 << 16);
  static vmbridge_info_t xi;
  memset(&xi, 0, sizeof(xi));
  xi.vmbridge_device_info.own_pool_len = ULONG(bar.size());
  xi.vmbridge_device_info.buddy_base_addr = bar.data();
  KeInitializeSpinLock(&xi.pool_lock);
  xi.mempool = tx_mem_pool_init(&xi);
  PVOID a = buddy_alloc(xi.mempool->buddy, 100);
  LONG off = LONG(static_cast<PUCHAR>(a) - bar.data());
  struct Case {
    const char *name;
    LONG offset;
    int result;
  } cases[] = {
      {"beyond the pool", 1 << 16, -1},
      {"negative", -64, -1},
      {"inside a block, not its start", off + 32, -1},
      {"the block", off, 0},
      {"the block again", off, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buddy_free(&xi, c.offset), c.result);
  }
  EXPECT_TRUE(logged("Addr is not in mempool"));
  EXPECT_TRUE(logged("one_block_gc failed"));
  tx_mem_pool_destroy(xi.mempool);
}

// ---- hash map ----

TEST_F(DriverUnit, HashMapPutGetRemove) {
  hashmap_t *m = hashmap_create();
  ASSERT_NE(m, nullptr);
  static char keys[300][16];
  for (int i = 0; i < 300; ++i) snprintf(keys[i], sizeof(keys[i]), "%d", i * 7919);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(hashmap_put(m, keys[i], keys[i]), HM_OK);
  EXPECT_EQ(m->table_size, 256);
  ASSERT_EQ(hashmap_put(m, keys[128], keys[128]), HM_OK);
  EXPECT_EQ(m->table_size, 512);
  for (int i = 129; i < 300; ++i) ASSERT_EQ(hashmap_put(m, keys[i], keys[i]), HM_OK);
  void *v = nullptr;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(hashmap_get(m, keys[i], &v), HM_OK);
    EXPECT_EQ(v, keys[i]);
  }
  char other[] = "other";
  EXPECT_EQ(hashmap_put(m, keys[5], other), HM_EXISTS);
  hashmap_get(m, keys[5], &v);
  EXPECT_EQ(v, keys[5]);
  EXPECT_EQ(hashmap_remove(m, keys[5], &v), HM_OK);
  EXPECT_EQ(hashmap_get(m, keys[5], &v), HM_MISSING);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(hashmap_remove(m, keys[5], nullptr), HM_MISSING);
  EXPECT_EQ(hashmap_put(m, keys[5], other), HM_OK);
  hashmap_get(m, keys[5], &v);
  EXPECT_EQ(v, other);
  int seen = 0;
  hashmap_destroy(m, [](void *, void *arg) { ++*static_cast<int *>(arg); return 0; }, &seen);
  EXPECT_EQ(seen, 300);
}

TEST_F(DriverUnit, HashMapNeighboursAndEmptyMaps) {
  hashmap_t *m = hashmap_create();
  // Keys that share a home slot: the second stays reachable after the first goes.
  static char keys[2000][8];
  int a = -1, b = -1;
  for (int i = 0; i < 2000 && b < 0; ++i) {
    snprintf(keys[i], sizeof(keys[i]), "k%d", i);
    for (int j = 0; j < i; ++j) {
      if (hashmap_slot_of(keys[j], 256) == hashmap_slot_of(keys[i], 256)) {
        a = j;
        b = i;
        break;
      }
    }
  }
  ASSERT_GE(b, 0);
  hashmap_put(m, keys[a], keys[a]);
  hashmap_put(m, keys[b], keys[b]);
  hashmap_remove(m, keys[a], nullptr);
  void *v = nullptr;
  EXPECT_EQ(hashmap_get(m, keys[b], &v), HM_OK);
  hashmap_remove(m, keys[b], nullptr);
  int calls = 0;
  EXPECT_EQ(hashmap_iterate(m, [](void *, void *arg) { ++*static_cast<int *>(arg); return 0; }, &calls), HM_MISSING);
  EXPECT_EQ(hashmap_iterate(nullptr, nullptr, nullptr), HM_MISSING);
  EXPECT_EQ(calls, 0);
  for (LONG size : {256, 512, 1024}) EXPECT_EQ(hashmap_slot_of("", size), 0u);
  hashmap_destroy(m, nullptr, nullptr);
}

// Keys that share a home slot in a table of 256: the second lies one slot on.
std::pair<const char *, const char *> colliding_keys() {
  static char keys[2000][8];
  for (int i = 0; i < 2000; ++i) {
    snprintf(keys[i], sizeof(keys[i]), "k%d", i);
    for (int j = 0; j < i; ++j) {
      if (hashmap_slot_of(keys[j], 256) == hashmap_slot_of(keys[i], 256)) return {keys[j], keys[i]};
    }
  }
  return {nullptr, nullptr};
}

TEST_F(DriverUnit, HashMapPutFindsAKeyBehindAHole) {
  auto [a, b] = colliding_keys();
  ASSERT_NE(b, nullptr);
  hashmap_t *m = hashmap_create();
  char first[] = "first", second[] = "second";
  ASSERT_EQ(hashmap_put(m, a, first), HM_OK);
  ASSERT_EQ(hashmap_put(m, b, first), HM_OK);
  ASSERT_EQ(hashmap_remove(m, a, nullptr), HM_OK);
  // The slot in front of b is free now; b is still there and stays one copy.
  EXPECT_EQ(hashmap_put(m, b, second), HM_EXISTS);
  EXPECT_EQ(m->size, 1);
  void *v = nullptr;
  ASSERT_EQ(hashmap_remove(m, b, &v), HM_OK);
  EXPECT_EQ(v, first);
  EXPECT_EQ(hashmap_get(m, b, &v), HM_MISSING);
  hashmap_destroy(m, nullptr, nullptr);
}

// The home slots follow from the reflected CRC-32 of 0xEDB88320 with no
// inversion, and the mixing steps: a few keys pinned per table size.
TEST_F(DriverUnit, HashMapHomeSlots) {
  struct Case {
    const char *key;
    ULONG slot256, slot1024;
  } cases[] = {{"a", 40, 552}, {"123456789", 192, 704}, {"4096", 1, 1}, {"vmbridge", 227, 739}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(hashmap_slot_of(c.key, 256), c.slot256);
    EXPECT_EQ(hashmap_slot_of(c.key, 1024), c.slot1024);
  }
}

TEST_F(DriverUnit, HashMapOutOfMemoryKeepsTheMap) {
  hashmap_t *m = hashmap_create();
  static char keys[129][8];
  for (int i = 0; i < 129; ++i) snprintf(keys[i], sizeof(keys[i]), "%d", i);
  for (int i = 0; i < 128; ++i) hashmap_put(m, keys[i], keys[i]);
  machine.fault("pool.alloc.lfds", {0, -1, 8});
  EXPECT_EQ(hashmap_put(m, keys[128], keys[128]), HM_NO_MEMORY);
  sim::clear_faults(machine.dir());
  void *v = nullptr;
  for (int i = 0; i < 128; ++i) EXPECT_EQ(hashmap_get(m, keys[i], &v), HM_OK);
  EXPECT_EQ(m->table_size, 256);
  hashmap_destroy(m, nullptr, nullptr);
}

// ---- port ids ----

TEST_F(DriverUnit, PortIds) {
  static vmbridge_info_t xi;
  memset(&xi, 0, sizeof(xi));
  UCHAR bitmap[5] = {0x0F, 0, 0, 0, 0};
  xi.appid_bitmap = bitmap;
  xi.next_port_id = CREATE_PORT_BEGIN;
  KeInitializeSpinLock(&xi.bitmap_lock);
  KeInitializeSpinLock(&xi.appid_lock);
  for (LONG want : {4, 5, 6, 7, 8}) EXPECT_EQ(get_id(&xi, bitmap), want);
  for (LONG i = 9; i < 32; ++i) EXPECT_EQ(get_id(&xi, bitmap), i);
  EXPECT_EQ(xi.next_port_id, 32u);
  EXPECT_EQ(get_id(&xi, bitmap), -1);
  EXPECT_TRUE(logged("find_first_zero_bit from CREATE_PORT_BEGIN again!"));
  EXPECT_TRUE(logged("find_first_zero_bit error! id: -1, ul_bitmap_port: 4294967295"));
  xi.map_local_dest[5][0] = 5;
  change_connection(&xi, 5, kConnAccept);
  change_connection(&xi, 5, kConnAsked, 9);
  change_connection(&xi, 5, kConnAccepted);
  EXPECT_EQ(peer_port_of(&xi, 5), 9);
  release_port(&xi, 5);
  EXPECT_EQ(xi.map_local_dest[5][0], INVALID_PORT);
  EXPECT_EQ(xi.map_local_dest[5][1], INVALID_PORT);
  EXPECT_EQ(xi.conn_state[5], CONN_IDLE);
  EXPECT_EQ(get_id(&xi, bitmap), 5);  // wraps to the start and finds 5
  ULONG before = *reinterpret_cast<ULONG *>(bitmap);
  release_port(&xi, 40);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(bitmap), before);
  EXPECT_TRUE(logged("input id illegal, id = 40"));
  EXPECT_TRUE(logged("release id failed, id = 40!"));
  release_port(&xi, 2);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(bitmap) & 4u, 0u);
  EXPECT_EQ(find_first_zero_bit(reinterpret_cast<ULONG *>(bitmap), 32, -1), -2);
}

// ---- log ----

TEST_F(DriverUnit, LogLevelsAndEntryCutting) {
  struct Case {
    const char *name;
    ULONG level_setting;
    ULONG level;
    size_t text_len;
    std::vector<size_t> pieces;
    const char *code;
  } cases[] = {
      {"error at level 0", 0, LOG_ERROR, 10, {15}, "0xC0080003"},
      {"warning at level 0 is dropped", 0, LOG_WARNING, 10, {}, ""},
      {"warning at level 1", 1, LOG_WARNING, 10, {15}, "0x80080002"},
      {"information at level 1 is dropped", 1, LOG_INFO, 10, {}, ""},
      {"200 characters in three entries", 2, LOG_INFO, 195, {93, 93, 14}, "0x40080001"},
      {"186 characters in two", 2, LOG_INFO, 181, {93, 93}, "0x40080001"},
      {"239 characters still fit", 2, LOG_INFO, 234, {93, 93, 53}, "0x40080001"},
      {"240 characters of text are dropped", 2, LOG_INFO, 240, {}, ""},
      {"name, space and text over 239 are dropped", 2, LOG_INFO, 235, {}, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = machine.records("errorlog").size();
    g_event_log_level = c.level_setting;
    std::string text(c.text_len, 'x');
    vmbridge_log("name", c.level, "%s", text.c_str());
    auto recs = machine.records("errorlog");
    ASSERT_EQ(recs.size() - before, c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      auto &r = recs[before + i];
      std::string s = r["strings"][0];
      EXPECT_EQ(s.size(), c.pieces[i]);
      EXPECT_EQ(r["code"], c.code);
      joined += s;
    }
    if (!c.pieces.empty()) EXPECT_EQ(joined, "name " + text);
  }
}

TEST_F(DriverUnit, LogWritesNothingAboveThePassiveLevel) {
  size_t before = machine.records("errorlog").size();
  sim::kernel::run_at_dispatch([] { vmbridge_log("timer", LOG_ERROR, "from a timer\n"); });
  EXPECT_EQ(machine.records("errorlog").size(), before);
  vmbridge_log("passive", LOG_ERROR, "at passive level\n");
  EXPECT_EQ(machine.records("errorlog").size(), before + 1);
}

// ---- event channels ----

// The channel table changed by the test as a peer domain changes it.
void edit_channel_table(const std::string &xen, const std::function<void(sim::json &)> &edit) {
  sim::FileLock lock(sim::xen::evtchn_table_lock(xen));
  sim::json t = sim::read_json(xen + "/evtchn.json", sim::json::object());
  edit(t);
  sim::write_json(xen + "/evtchn.json", t);
}

// The next event on a peer's socket (its port as text), or "" after the wait.
std::string next_event(int peer, int wait_ms) {
  pollfd p{peer, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return "";
  char buf[32];
  ssize_t n = recv(peer, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// This process is domain 3 with a channel bound to port 5 of domain 7, which
// the test plays: its socket takes the events, its half of the table is the
// test's to change.
class EventChannel : public DriverUnit {
 protected:
  void SetUp() override {
    DriverUnit::SetUp();
    mkdir(xen.c_str(), 0755);
    peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", sim::xen::evtchn_socket(xen, 7).c_str());
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    sim::xen::start_event_channels(xen, 3);
    edit_channel_table(xen, [](sim::json &t) { t["7"]["5"] = {{"state", "unbound"}, {"remote_dom", 3}}; });
    port = EvtChn_Bind_Interdomain_Export(7, 5);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    sim::xen::stop_event_channels();
    close(peer);
  }
  std::string xen = machine.dir() + "/xen";
  int peer = -1;
  LONG port = 0;
};

// The peer does not read its socket while it is paused.
TEST_F(EventChannel, NotifyNeverWaitsForAPausedPeer) {
  // Far more notifications than a socket queues.
  auto notified = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 200; ++i) ok += EvtChn_Notify_Export(ULONG(port)) == STATUS_SUCCESS;
    return ok;
  });
  bool returned = notified.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The peer reads again: what was held back arrives, every event for its port.
  std::vector<std::string> got;
  for (std::string e; !(e = next_event(peer, got.empty() || !returned ? 5000 : 500)).empty();) got.push_back(e);
  EXPECT_TRUE(returned);
  EXPECT_EQ(notified.get(), 200);
  EXPECT_FALSE(got.empty());
  for (auto &g : got) EXPECT_EQ(g, "5");
}

// A notify goes where the channel table says at that moment, however often
// the VM notified before: once the peer has closed its end, nowhere; once
// the channel is bound again, to the peer's new port.
TEST_F(EventChannel, NotifyFollowsTheChannelTable) {
  std::string mine = std::to_string(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(EvtChn_Notify_Export(ULONG(port)), STATUS_SUCCESS);
    EXPECT_EQ(next_event(peer, 60000), "5");
  }
  // The peer closes its end: this side's falls back to unbound.
  edit_channel_table(xen, [&](sim::json &t) {
    t["7"].erase("5");
    t["3"][mine] = {{"state", "unbound"}, {"remote_dom", 7}};
  });
  EXPECT_EQ(EvtChn_Notify_Export(ULONG(port)), STATUS_INVALID_PARAMETER);
  // The peer binds it again, from its port 6.
  edit_channel_table(xen, [&](sim::json &t) {
    t["7"]["6"] = {{"state", "interdomain"}, {"remote_dom", 3}, {"remote_port", port}};
    t["3"][mine] = {{"state", "interdomain"}, {"remote_dom", 7}, {"remote_port", 6}};
  });
  EXPECT_EQ(EvtChn_Notify_Export(ULONG(port)), STATUS_SUCCESS);
  EXPECT_EQ(next_event(peer, 60000), "6");
  EXPECT_EQ(next_event(peer, 200), "");
}

// ---- devices on the simulated VM ----

class Device : public DriverUnit {
 protected:
  void SetUp() override {
    DriverUnit::SetUp();
    pair = std::make_unique<sim::xen::ShmPair>(machine.dir() + "/pair");
    ASSERT_EQ(sim::kernel::load_driver(DriverEntry, "Vmbridge"), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (int s : sim::kernel::device_slots()) sim::kernel::remove_device(s, false);
    sim::xen::stop_event_channels();
    sim::kernel::stop_dpc_thread();
  }
  sim::xen::ShmVmConfig vm() {
    sim::xen::ShmVmConfig v;
    v.role = sim::xen::kRoleAppVm;
    v.local_domid = 7;
    v.remote_domid = 3;
    v.own_vm_id = 17;
    v.dest_vm_id = 0xFFFFFFFF;
    v.uuid = "0f9e8d7c-6b5a-4321-8765-0123456789ab";
    return v;
  }
  NTSTATUS start(const sim::xen::ShmVmConfig &v, int *slot) {
    pair->attach(machine.dir(), v);
    NTSTATUS s = sim::kernel::add_device(slot);
    if (!NT_SUCCESS(s)) return s;
    return sim::kernel::start_device(*slot, resources());
  }
  // The resources of the machine's device, as PnP hands them to a start.
  std::vector<sim::kernel::Resource> resources() {
    std::vector<sim::kernel::Resource> list;
    for (auto &r : sim::xen::install_shm_device()) {
      list.push_back({UCHAR(r.port ? CmResourceTypePort : CmResourceTypeMemory), r.start, r.len});
    }
    return list;
  }
  // A fresh shared device whose BAR 3 has the given length.
  void new_pair(uint32_t bar3_len) {
    sim::xen::ShmPairConfig config;
    config.bar3_len = bar3_len;
    pair.reset();
    pair = std::make_unique<sim::xen::ShmPair>(machine.dir() + "/pair", config);
  }
  vmbridge_info_t *context(int slot) { return GetDeviceContext(sim::kernel::device_handle(slot)); }
  std::vector<sim::json> reg_writes() { return machine.records("pci_reg_write"); }
  std::unique_ptr<sim::xen::ShmPair> pair;
};

TEST_F(Device, UuidRead) {
  struct Case {
    const char *name;
    std::string uuid;
    uint32_t len;
    std::string expected;
  } cases[] = {
      {"a usual uuid", "0f9e8d7c-6b5a-4321-8765-0123456789ab", 0xFFFFFFFF, "0f9e8d7c-6b5a-4321-8765-0123456789ab"},
      {"length 0 is empty", "abc", 0, ""},
      {"length 300 reads 255", std::string(300, 'u'), 300, std::string(255, 'u')},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = vm();
    v.uuid = c.uuid;
    v.uuid_len_override = c.len;
    int slot = -1;
    ASSERT_EQ(start(v, &slot), STATUS_SUCCESS);
    EXPECT_EQ(std::string(context(slot)->local_domid_uuid), c.expected);
    // The shared slot carries it too, with its NUL.
    auto *info = pair->bar(3) + 0x7E000;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info + 268)), c.expected);
    sim::kernel::remove_device(slot);
  }
}

TEST_F(Device, BarLayouts) {
  using L = std::vector<std::string>;
  struct Case {
    const char *name;
    L layout;
    uint32_t port_len;
    uint32_t role;
    bool starts;
  } cases[] = {
      {"the usual order", {}, 64, 2, true},
      {"the register block after the memory", {"bar0", "bar3", "bar4", "bar5", "port"}, 64, 1, true},
      {"a fifth memory resource is ignored", {"port", "bar0", "bar3", "bar4", "bar5", "extra"}, 64, 2, true},
      {"no register block", {"bar0", "bar3", "bar4", "bar5"}, 64, 2, false},
      {"a register block of 32 bytes", {}, 32, 2, false},
      {"three memory resources", {"port", "bar0", "bar3", "bar4"}, 64, 2, false},
      {"role 0", {}, 64, 0, false},
      {"role 3", {}, 64, 3, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine.fault("none", {0, 0});
    auto v = vm();
    v.layout = c.layout;
    v.port_len = c.port_len;
    v.role = c.role;
    size_t maps_before = machine.records("mmio_map").size();
    size_t unmaps_before = machine.records("mmio_unmap").size();
    int slot = -1;
    NTSTATUS s = start(v, &slot);
    EXPECT_EQ(NT_SUCCESS(s), c.starts) << std::hex << s;
    size_t maps = machine.records("mmio_map").size() - maps_before;
    if (!c.starts) {
      // Whatever was mapped before the failure is gone again, and its BARs reported unmapped.
      EXPECT_EQ(machine.records("mmio_unmap").size() - unmaps_before, maps);
    }
    if (c.role == 0 || c.role == 3) EXPECT_TRUE(logged("Read PIO VMBRIDGE_ROLE error!"));
    EXPECT_TRUE(machine.records("mmio_refused").empty());
    sim::kernel::remove_device(slot);
  }
}

TEST_F(Device, Bar3PiecesStayInsideTheBar) {
  struct Case {
    const char *name;
    uint32_t bar3_len;
    bool starts;
    const char *message;
  } cases[] = {
      {"rings only", 0x7E000, false, "shm spes info large than bar3 size!"},
      {"rings and the identity page", 0x7F000, false, "evtchn info large than bar3 size!"},
      {"all three pieces", 0x80000, true, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    new_pair(c.bar3_len);
    int slot = -1;
    EXPECT_EQ(NT_SUCCESS(start(vm(), &slot)), c.starts);
    if (c.message) EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(machine.records("mmio_refused").empty());
    sim::kernel::remove_device(slot);
  }
}

// A start that fails at any step gives back what it took: no pool block
// stays once the device is gone, and every BAR mapping is undone.
TEST_F(Device, FailedStartGivesEverythingBack) {
  struct Case {
    const char *name;
    const char *fault;
    int after;
    uint32_t bar3_len;
  } cases[] = {
      {"the handshake page after the heartbeat started", nullptr, 0, 0x7F000},
      {"the first map of the send path", "pool.alloc.lfds", 0, 0x80000},
      {"a map of the send path", "pool.alloc.lfds", 40, 0x80000},
      {"a map of the port tables", "pool.alloc.lfds", 100, 0x80000},
      {"the receive table", "pool.alloc.vbrg", 0, 0x80000},
      {"the id bitmap", "pool.alloc.vbrg", 1, 0x80000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    new_pair(c.bar3_len);
    size_t maps_before = machine.records("mmio_map").size();
    size_t unmaps_before = machine.records("mmio_unmap").size();
    size_t leaks_before = machine.records("pool_leak").size();
    if (c.fault) machine.fault(c.fault, {c.after, 1, 8});
    int slot = -1;
    EXPECT_FALSE(NT_SUCCESS(start(vm(), &slot)));
    sim::clear_faults(machine.dir());
    sim::kernel::remove_device(slot);
    EXPECT_EQ(machine.records("mmio_unmap").size() - unmaps_before, machine.records("mmio_map").size() - maps_before);
    EXPECT_EQ(machine.records("pool_leak").size(), leaks_before);
    EXPECT_TRUE(machine.records("bugcheck").empty());
  }
}

// A resume that fails after it rebuilt the pool, then another save and
// restore: the second rebuild frees the pool the first one left.
TEST_F(Device, FailedResumeLeavesNoPoolBehind) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  EXPECT_EQ(sim::xen::suspend_registered_drivers(), 0);
  // The sixth mapping of a resume is the handshake page, after the pool.
  machine.fault("mm.map_io_space", {5, 1});
  EXPECT_EQ(sim::xen::resume_registered_drivers(), 1);
  sim::clear_faults(machine.dir());
  EXPECT_TRUE(logged("[Resume]failed to reiommap!"));
  EXPECT_EQ(sim::xen::suspend_registered_drivers(), 0);
  EXPECT_EQ(sim::xen::resume_registered_drivers(), 0);
  EXPECT_EQ(ReadNoFence(&context(slot)->suspending), 0);
  sim::kernel::remove_device(slot);
  EXPECT_TRUE(machine.records("pool_leak").empty());
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

// The appvm's request ring as the GSD VM (played by the test) answers it.
struct PeerOfTxRing {
  uint8_t *ring;
  uint32_t rsp_prod() const { return load(8); }
  uint32_t req_prod() const { return load(0); }
  uint32_t load(uint32_t at) const {
    uint32_t v;
    memcpy(&v, ring + at, 4);
    return v;
  }
  // Request i as this side wrote it: src_port, dst_port, flags, offset.
  std::tuple<int16_t, int16_t, uint16_t, uint32_t> request(uint32_t i) const {
    const uint8_t *slot = ring + 64 + (i & 8191) * 16;
    int16_t src, dst;
    uint16_t flags;
    uint32_t offset;
    memcpy(&src, slot, 2);
    memcpy(&dst, slot + 2, 2);
    memcpy(&flags, slot + 4, 2);
    memcpy(&offset, slot + 8, 4);
    return {src, dst, flags, offset};
  }
  // One response after those already published.
  void respond(int16_t src, int16_t dst, int16_t kind, uint32_t offset = 0) {
    uint32_t p = rsp_prod();
    uint8_t *slot = ring + 64 + (p & 8191) * 16;
    memcpy(slot, &src, 2);
    memcpy(slot + 2, &dst, 2);
    memcpy(slot + 4, &offset, 4);
    memcpy(slot + 8, &kind, 2);
    ++p;
    memcpy(ring + 8, &p, 4);
  }
  // n responses of `kind` after those already published.
  void answer(uint32_t n, int16_t kind, int16_t port) {
    uint32_t p = rsp_prod();
    for (uint32_t i = 0; i < n; ++i, ++p) {
      uint8_t *slot = ring + 64 + (p & 8191) * 16;
      memcpy(slot, &port, 2);
      memcpy(slot + 2, &port, 2);
      memset(slot + 4, 0, 4);
      memcpy(slot + 8, &kind, 2);
    }
    memcpy(ring + 8, &p, 4);
  }
};

TEST_F(Device, CreditIsTheRingsFreeSlots) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  vmbridge_info_t *xi = context(slot);
  PeerOfTxRing peer{pair->bar(3)};
  auto credit = [&] { return ReadNoFence(&xi->tx_free_slots); };
  auto push = [&] { return VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED); };
  auto consume = [&] { sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); }); };
  EXPECT_EQ(credit(), 8192);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(push());
  EXPECT_EQ(credit(), 8189);
  peer.answer(3, GPURXF_exit_reply, CONTROL_PORT);
  consume();
  EXPECT_EQ(credit(), 8192);
  // A full ring takes no further request: the next one would land on a slot
  // whose response this side has not read.
  int pushed = 0;
  while (pushed < 9000 && push()) ++pushed;
  EXPECT_EQ(pushed, 8192);
  EXPECT_EQ(credit(), 0);
  EXPECT_EQ(peer.req_prod(), 3u + 8192u);
  peer.answer(8192, GPURXF_exit_reply, CONTROL_PORT);
  consume();
  EXPECT_EQ(credit(), 8192);
  // Answers to requests never made (heartbeat replies, say) give nothing.
  peer.answer(5, GPURXF_heartbeat_reply, HEARTBEAT_PORT);
  consume();
  EXPECT_EQ(credit(), 8192);
  EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 1);
  sim::kernel::remove_device(slot);
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

// A block is answered only when its reader gives it back; the other requests
// as soon as the peer reads them. Blocks leave the last 256 free slots to the
// others: the heartbeat, connects, exits and the power-off notice still go
// out while a reader holds every block it may be sent.
TEST_F(Device, BlocksLeaveRoomForControlRequests) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  vmbridge_info_t *xi = context(slot);
  PeerOfTxRing peer{pair->bar(3)};
  auto fill = [&](USHORT flags) {
    int n = 0;
    while (n < 9000 && VGPU_PutCbOnRing(xi, 5, 9, flags, 64, 0, NOTIFY_TESTED)) ++n;
    return n;
  };
  struct Case {
    const char *name;
    USHORT flags;
    int room;  // requests of the kind that fit on an empty ring
  } cases[] = {
      {"connection blocks", GPUTXF_tx_data, 8192 - 256},
      {"datagrams", GPUTXF_udp_data, 8192 - 256},
      {"connects", GPUTXF_connect_data, 8192},
      {"exits", GPUTXF_exit_data, 8192},
      {"heartbeats", GPUTXF_heartbeat_data, 8192},
      {"power-off notices", GPUVM_poweroff_data, 8192},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(c.flags), c.room);
    EXPECT_EQ(fill(GPUTXF_exit_data), 8192 - c.room);
    EXPECT_EQ(fill(GPUTXF_heartbeat_data), 0);
    EXPECT_EQ(ReadNoFence(&xi->tx_free_slots), 0);
    peer.answer(8192, GPURXF_exit_reply, CONTROL_PORT);
    sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
    EXPECT_EQ(ReadNoFence(&xi->tx_free_slots), 8192);
  }
  EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 0);
  sim::kernel::remove_device(slot);
}

// A client process played in-process: its mappings land in this process.
struct InProcessClient : sim::kernel::ClientContext {
  explicit InProcessClient(DWORD p) : pid_(p) { sim::kernel::register_client(this); }
  ~InProcessClient() override { sim::kernel::unregister_client(this); }
  DWORD pid() const override { return pid_; }
  uint64_t map_into_client(const std::string &file, uint64_t offset, uint64_t len) override {
    int fd = open(file.c_str(), O_RDWR);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    close(fd);
    return p == MAP_FAILED ? 0 : uint64_t(uintptr_t(p));
  }
  void unmap_from_client(uint64_t addr, uint64_t len) override { munmap(reinterpret_cast<void *>(addr), len); }
  bool alerted() const override { return false; }
  DWORD pid_;
};

// The last handle of a process closed by another process (a duplicated or
// inherited handle): the mapping goes in the process that owns it.
TEST_F(Device, LastHandleClosedByAnotherProcess) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  InProcessClient owner(4242), other(4343);
  FILE_CONTEXT fc{};
  {
    sim::kernel::ClientScope scope(&owner);
    ASSERT_EQ(createMemMap(sim::kernel::device_handle(slot), nullptr, &fc), STATUS_SUCCESS);
  }
  ASSERT_NE(fc.tx_mappedUserMem, nullptr);
  {
    sim::kernel::ClientScope scope(&other);
    destroyMemMap(context(slot), &fc);
  }
  auto unmaps = machine.records("user_unmap");
  ASSERT_EQ(unmaps.size(), 2u);
  for (auto &u : unmaps) EXPECT_EQ(u["pid"], 4242);
  EXPECT_EQ(ReadNoFence(&context(slot)->mmapNums), 0);
  sim::kernel::remove_device(slot);
  EXPECT_TRUE(machine.records("pool_leak").empty());
}

TEST_F(Device, MapAndUnmapRegistersPair) {
  for (uint32_t role : {sim::xen::kRoleGsd, sim::xen::kRoleAppVm}) {
    SCOPED_TRACE(role);
    size_t before = reg_writes().size();
    auto v = vm();
    v.role = role;
    int slot = -1;
    ASSERT_EQ(start(v, &slot), STATUS_SUCCESS);
    sim::kernel::remove_device(slot);
    std::map<uint32_t, uint32_t> map_value, unmap_value, unmap_count;
    auto writes = reg_writes();
    for (size_t i = before; i < writes.size(); ++i) {
      uint32_t reg = writes[i]["reg"], value = writes[i]["value"];
      if (reg >= 16 && reg <= 24) map_value[reg] = value;
      if (reg >= 28 && reg <= 36) {
        unmap_value[reg] = value;
        ++unmap_count[reg];
      }
    }
    ASSERT_EQ(map_value.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
      EXPECT_EQ(unmap_value[28 + 4 * n], map_value[16 + 4 * n]) << "BAR " << (3 + n);
      EXPECT_EQ(unmap_count[28 + 4 * n], 1u);
    }
  }
  EXPECT_TRUE(machine.records("pool_leak").empty());
}

// A start that fails after BAR 4 was mapped and before BAR 5 was: each
// unmap register written belongs to a map register written, with its value.
TEST_F(Device, UnmapRegistersFollowTheMapRegisters) {
  for (uint32_t role : {sim::xen::kRoleGsd, sim::xen::kRoleAppVm}) {
    SCOPED_TRACE(role);
    size_t before = reg_writes().size();
    auto v = vm();
    v.role = role;
    v.layout = {"port", "bar0", "bar3", "bar4"};
    int slot = -1;
    EXPECT_FALSE(NT_SUCCESS(start(v, &slot)));
    sim::kernel::remove_device(slot);
    std::map<uint32_t, uint32_t> mapped, unmapped;
    auto writes = reg_writes();
    for (size_t i = before; i < writes.size(); ++i) {
      uint32_t reg = writes[i]["reg"], value = writes[i]["value"];
      if (reg >= 16 && reg <= 24) mapped[reg + 12] = value;
      if (reg >= 28 && reg <= 36) unmapped[reg] = value;
    }
    EXPECT_EQ(mapped.size(), 2u);
    EXPECT_EQ(unmapped, mapped);
  }
}

// Only a resume that follows a suspend maps anything again.
TEST_F(Device, ResumeWithoutSuspendChangesNothing) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  size_t maps = machine.records("mmio_map").size();
  EXPECT_EQ(sim::xen::resume_registered_drivers(), 0);
  EXPECT_EQ(machine.records("mmio_map").size(), maps);
  EXPECT_EQ(ReadNoFence(&context(slot)->suspending), 0);
  sim::kernel::remove_device(slot);
  EXPECT_EQ(machine.records("mmio_unmap").size(), machine.records("mmio_map").size());
}

// A domain id register reading 0xFFFF (no domain) keeps the handshake at
// its start: no port is asked for.
TEST_F(Device, NoPortForAnUnknownDomain) {
  struct Case {
    const char *name;
    uint32_t local, remote;
    bool allocates;
  } cases[] = {
      {"both known", 7, 3, true},
      {"local 0xFFFF", 0xFFFF, 3, false},
      {"remote 0xFFFF", 7, 0xFFFF, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto v = vm();
    v.local_domid = c.local;
    v.remote_domid = c.remote;
    v.dest_vm_id = 5;
    int slot = -1;
    // Counted from before the start: the device's own timer may tick first.
    size_t before = machine.records("evtchn").size();
    ASSERT_EQ(start(v, &slot), STATUS_SUCCESS);
    vmbridge_info_t *xi = context(slot);
    for (int tick = 0; tick < 3; ++tick) sim::kernel::run_at_dispatch([&] { EvtEvtchnTimerFunc(xi->evtchn_timer); });
    bool asked = false;
    auto records = machine.records("evtchn");
    for (size_t i = before; i < records.size(); ++i) asked |= records[i]["op"] == "alloc_unbound";
    EXPECT_EQ(asked, c.allocates);
    sim::kernel::remove_device(slot);
  }
}

TEST_F(Device, OrdinalsComeFromFreeSlots) {
  std::vector<int> slots;
  for (int i = 0; i < 20; ++i) {
    int slot = -1;
    ASSERT_EQ(sim::kernel::add_device(&slot), STATUS_SUCCESS);
    slots.push_back(slot);
    EXPECT_EQ(sim::reg::get_value(machine.dir(), kParameters, "vmbridge_dev_nums")->data[0], i + 1);
  }
  int slot = -1;
  EXPECT_EQ(sim::kernel::add_device(&slot), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(logged("Error the number of vmbridge devices is greater than 20 in gsd vm!"));
  // The third device goes: its ordinal, and only its, is free for the next device.
  sim::kernel::remove_device(slots[2]);
  EXPECT_EQ(sim::reg::get_value(machine.dir(), kParameters, "vmbridge_dev_nums")->data[0], 20);
  ASSERT_EQ(sim::kernel::add_device(&slot), STATUS_SUCCESS);
  EXPECT_EQ(context(slot)->device_ordinal, 2u);
  std::set<ULONG> ordinals;
  for (int s : sim::kernel::device_slots()) ordinals.insert(context(s)->device_ordinal);
  EXPECT_EQ(ordinals.size(), 20u);
  sim::kernel::remove_device(slots[19]);
  EXPECT_EQ(sim::reg::get_value(machine.dir(), kParameters, "vmbridge_dev_nums")->data[0], 19);
}

TEST_F(Device, UnloadRemovesTheCountOnTheGsdVmOnly) {
  for (LONG gsd : {0, 1}) {
    SCOPED_TRACE(gsd);
    sim::reg::set_dword(machine.dir(), kParameters, "vmbridge_dev_nums", 1);
    g_is_gsd = gsd;
    sim::kernel::unload_driver();
    EXPECT_EQ(sim::reg::get_value(machine.dir(), kParameters, "vmbridge_dev_nums").has_value(), gsd == 0);
  }
}

TEST_F(Device, EventLogLevelMustBeADword) {
  struct Case {
    const char *name;
    DWORD type;
    std::vector<uint8_t> data;
    ULONG level;
  } cases[] = {
      {"a DWORD of 0", REG_DWORD, {0, 0, 0, 0}, 0},
      {"a DWORD of 1", REG_DWORD, {1, 0, 0, 0}, 1},
      {"a string", REG_SZ, {'0', 0, 0, 0}, 2},
      {"8 bytes", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::reg::set_value(machine.dir(), kParameters, "EventLogLevel", c.type, c.data);
    g_event_log_level = 99;
    ASSERT_EQ(sim::kernel::load_driver(DriverEntry, "Vmbridge"), STATUS_SUCCESS);
    EXPECT_EQ(g_event_log_level, c.level);
  }
}

TEST_F(Device, InterfaceCarriesItsSecurity) {
  int slot = -1;
  ASSERT_EQ(start(vm(), &slot), STATUS_SUCCESS);
  std::vector<sim::DeviceInterface> ifs;
  for (auto &d : sim::device_interfaces(machine.dir())) {
    if (d.kind == "kdevice") ifs.push_back(d);
  }
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_TRUE(sim::iequals(ifs[0].guid, "{c028b6e1-7de1-4fbe-bdd7-2d5b6cde1413}"));
  EXPECT_EQ(ifs[0].extra["reference"], "vmbridge");
  EXPECT_EQ(ifs[0].extra["sddl"], "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)");
}

// ---- control requests, from a handle opened in this process ----

class Handle : public Device {
 protected:
  void SetUp() override {
    Device::SetUp();
    auto v = vm();
    v.dest_vm_id = 5;
    ASSERT_EQ(start(v, &slot), STATUS_SUCCESS);
    xi = context(slot);
    h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    Device::TearDown();
  }
  HANDLE open_device() {
    std::string path;
    for (auto &d : sim::device_interfaces(machine.dir())) {
      if (d.kind == "kdevice") path = d.path;
    }
    std::wstring wide(path.begin(), path.end());
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The channel to the peer as the handshake leaves it when complete. The
  // test plays a peer that is not in the identity page and answers no
  // heartbeat: the heartbeat is held, or its next tick gives the peer up.
  void channel_ready(UCHAR ready) {
    if (ready) WdfTimerStop(xi->heartbeat_timer, TRUE);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
    xi->b_evtchn_has_ready = ready;
    if (ready) xi->peer_poweroff = 0;
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  // The device stops (D0 exit to D3Final) and starts again.
  void restart() {
    ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
    ASSERT_EQ(sim::kernel::start_device(slot, resources()), STATUS_SUCCESS);
  }
  // Waits (real time, as a hang guard) until the driver holds `n` requests
  // of its default queue.
  bool driver_holds(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (sim::kernel::driver_owned_requests(slot) == n) return true;
      Sleep(10);
    }
    return false;
  }
  struct Result {
    bool ok;
    DWORD got;
    std::vector<uint8_t> out;
  };
  Result call(HANDLE handle, DWORD code, const void *in, DWORD nin, DWORD nout, uint8_t fill = 0xAA) {
    Result r{false, 0, std::vector<uint8_t>(nout, fill)};
    r.ok = DeviceIoControl(handle, code, const_cast<void *>(in), nin, nout ? r.out.data() : nullptr, nout, &r.got,
                           nullptr) != FALSE;
    return r;
  }
  Result call(DWORD code, const void *in, DWORD nin, DWORD nout) { return call(h, code, in, nin, nout); }
  static int32_t word_at(const Result &r, size_t at) {
    int32_t v;
    memcpy(&v, r.out.data() + at, 4);
    return v;
  }
  void bind(HANDLE handle, int32_t port) { ASSERT_TRUE(call(handle, IOCTL_BIND_PORT, &port, 4, 0).ok); }
  // The driver's context of the handle this test opened last.
  PFILE_CONTEXT last_opened() {
    std::vector<WDFFILEOBJECT> files = sim::kernel::open_files(slot);
    return files.empty() ? nullptr : GetFileContext(files.back());
  }
  // Port `port` is connected to the peer's port `peer`, as an accept leaves it.
  void connected_to(SHORT port, SHORT peer) {
    change_connection(xi, port, kConnAccept);
    change_connection(xi, port, kConnAsked, peer);
    change_connection(xi, port, kConnAccepted);
  }
  // Port p's connection: CONN_*.
  UCHAR connection(LONG p) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->appid_lock, &lh);
    UCHAR state = xi->conn_state[p];
    KeReleaseInStackQueuedSpinLock(&lh);
    return state;
  }
  int slot = -1;
  vmbridge_info_t *xi = nullptr;
  HANDLE h = INVALID_HANDLE_VALUE;
};

// Every control code with a short buffer, on an unbound handle, and the
// status its record carries after the failure.
TEST_F(Handle, ControlCodeTable) {
  channel_ready(1);
  int32_t four = 4;
  uint8_t in24[24] = {};
  const uint8_t type0[4] = {0, 0, 0, 0}, type1[4] = {1, 0, 0, 0}, type2[4] = {2, 0, 0, 0};
  struct Case {
    const char *name;
    DWORD code;
    const void *in;
    DWORD nin, nout;
    bool ok;
    size_t status_at;  // the status field, or SIZE_MAX
    int32_t status;
  } cases[] = {
      {"mapped addresses, short output", IOCTL_GET_MAPPED_ADDR, nullptr, 0, 31, false, SIZE_MAX, 0},
      {"mapped addresses", IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32, true, SIZE_MAX, 0},
      {"free memory, short output", IOCTL_GET_FREE_MEM, &four, 4, 15, false, SIZE_MAX, 0},
      {"free memory, unbound", IOCTL_GET_FREE_MEM, &four, 4, 16, false, 8, APP_NOT_BOUND},
      {"transmit, short output", IOCTL_TX, in24, 16, 3, false, SIZE_MAX, 0},
      {"transmit, unbound", IOCTL_TX, in24, 16, 4, false, 0, APP_NOT_BOUND},
      {"receive, short output", IOCTL_RX, &four, 4, 15, false, SIZE_MAX, 0},
      {"receive, unbound", IOCTL_RX, &four, 4, 16, false, 12, APP_NOT_BOUND},
      {"give back, unbound", IOCTL_NOTIFY_PEER_PUT_FREE_MEM, in24, 8, 4, false, 0, APP_NOT_BOUND},
      {"bind, short input", IOCTL_BIND_PORT, &four, 3, 0, false, SIZE_MAX, 0},
      {"create port, short output", IOCTL_CREATE_PORT, nullptr, 0, 3, false, SIZE_MAX, 0},
      {"connect, unbound", IOCTL_CONNECT, &four, 4, 0, false, SIZE_MAX, 0},
      {"maximum size, type 0", IOCTL_GET_MAX_SIZE, type0, 4, 4, true, SIZE_MAX, 0},
      {"maximum size, type 2", IOCTL_GET_MAX_SIZE, type2, 4, 4, false, SIZE_MAX, 0},
      {"maximum size, short output", IOCTL_GET_MAX_SIZE, type0, 4, 3, false, SIZE_MAX, 0},
      {"free port, short output", IOCTL_GET_FREE_PORT, nullptr, 0, 3, false, SIZE_MAX, 0},
      {"receive from, unbound", IOCTL_RECV_FROM, &four, 4, 24, false, SIZE_MAX, 0},
      {"send to, unbound", IOCTL_SEND_TO, in24, 24, 0, false, SIZE_MAX, 0},
      {"memory use, short output", IOCTL_GET_MEM_UTIL_INFO, nullptr, 0, 23, false, SIZE_MAX, 0},
      {"accept, unbound", IOCTL_ACCEPT, &four, 4, 0, false, SIZE_MAX, 0},
      {"uuid, no output", IOCTL_GET_LOCAL_DOM_UUID, nullptr, 0, 0, false, SIZE_MAX, 0},
      {"uuid, 4 bytes", IOCTL_GET_LOCAL_DOM_UUID, nullptr, 0, 4, true, SIZE_MAX, 0},
      {"function 0x80F", VMBRIDGE_CTL_CODE(0x80F), nullptr, 0, 4, false, SIZE_MAX, 0},
      {"another device type", 0x00222002, nullptr, 0, 4, false, SIZE_MAX, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.code, c.in, c.nin, c.nout);
    EXPECT_EQ(r.ok, c.ok);
    if (c.status_at != SIZE_MAX) {
      EXPECT_EQ(word_at(r, c.status_at), c.status);
    } else if (!c.ok) {
      // Nothing is written into an output that a failed request could not retrieve.
      for (uint8_t b : r.out) EXPECT_EQ(b, 0xAA);
    }
  }
  EXPECT_TRUE(logged("bad ioctl code!"));
  // A refused connect is no time-out, which the library would ask again.
  EXPECT_FALSE(call(IOCTL_CONNECT, &four, 4, 0).ok);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(word_at(call(IOCTL_GET_MAX_SIZE, type1, 4, 4), 0), 0x7FFFE0);
  Result uuid = call(IOCTL_GET_LOCAL_DOM_UUID, nullptr, 0, 4);
  EXPECT_EQ(uuid.got, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(uuid.out.data())), "0f9");
}

// Ports: ids handed out, a port bound by one handle and refused to another,
// and ids given back when the handle that took them goes.
TEST_F(Handle, PortsAreTheirHandles) {
  Result id = call(IOCTL_GET_FREE_PORT, nullptr, 0, 4);
  ASSERT_TRUE(id.ok);
  EXPECT_EQ(word_at(id, 0), 4);
  bind(h, 4);
  EXPECT_EQ(word_at(call(IOCTL_CREATE_PORT, nullptr, 0, 4), 0), 4);
  HANDLE other = open_device();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  int32_t four = 4, five = 5;
  EXPECT_FALSE(call(other, IOCTL_BIND_PORT, &four, 4, 0).ok);
  EXPECT_TRUE(logged("port 4 is bound by another handle!"));
  // The other handle takes id 5 and goes without binding it: 5 is free again.
  EXPECT_EQ(word_at(call(other, IOCTL_GET_FREE_PORT, nullptr, 0, 4), 0), 5);
  CloseHandle(other);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(xi->appid_bitmap), 0x1Fu);
  HANDLE third = open_device();
  EXPECT_TRUE(call(third, IOCTL_BIND_PORT, &five, 4, 0).ok);
  CloseHandle(third);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(xi->appid_bitmap), 0x1Fu);
}

// Blocks: only a block the handle was given goes out, once, and its length
// stays within it.
TEST_F(Handle, OnlyOwnBlocksGoOutOnce) {
  channel_ready(1);
  bind(h, 6);
  int32_t len = 100;
  Result block = call(IOCTL_GET_FREE_MEM, &len, 4, 16);
  ASSERT_TRUE(block.ok);
  ASSERT_EQ(word_at(block, 8), XFER_OK);
  uint64_t addr;
  memcpy(&addr, block.out.data(), 8);
  auto send_to = [&](uint64_t a, int32_t n) {
    input_sendTo_info info{6, 9, a, n, 0};
    return call(IOCTL_SEND_TO, &info, sizeof(info), 0).ok;
  };
  EXPECT_FALSE(send_to(addr + 32, 10));  // not a block it was given
  EXPECT_FALSE(send_to(addr, 101));      // longer than the block
  EXPECT_TRUE(send_to(addr, 100));
  EXPECT_FALSE(send_to(addr, 100));  // the same block again
  input_tx_info tx{addr, 100, 0};
  Result again = call(IOCTL_TX, &tx, sizeof(tx), 4);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(word_at(again, 0), BAD_OFFSET);
  mem_util_info_t util{2, 0, 0, 0};
  Result use = call(IOCTL_GET_MEM_UTIL_INFO, nullptr, 0, 24);
  EXPECT_FALSE(use.ok);  // version 0xAAAAAAAA is not 2
  (void)util;
}

// The GSD VM's request ring as the GSD VM (played by the test) fills it for
// the appvm, and the answers the appvm writes back into it.
struct PeerOfRxRing {
  uint8_t *ring;
  uint32_t produced = 0;
  uint32_t load(uint32_t at) const {
    uint32_t v;
    memcpy(&v, ring + at, 4);
    return v;
  }
  void put(int16_t src, int16_t dst, uint16_t flags, uint32_t offset, uint32_t size) {
    uint8_t *slot = ring + 64 + (produced & 8191) * 16;
    memcpy(slot, &src, 2);
    memcpy(slot + 2, &dst, 2);
    memcpy(slot + 4, &flags, 2);
    memcpy(slot + 8, &offset, 4);
    memcpy(slot + 12, &size, 4);
    ++produced;
  }
  void publish(uint32_t req_prod) { memcpy(ring, &req_prod, 4); }
  void publish() { publish(produced); }
  uint32_t rsp_prod() const { return load(8); }
  // Response i as the appvm wrote it: dst_port, offset, kind.
  std::tuple<int16_t, uint32_t, int16_t> response(uint32_t i) const {
    const uint8_t *slot = ring + 64 + (i & 8191) * 16;
    int16_t dst, kind;
    uint32_t offset;
    memcpy(&dst, slot + 2, 2);
    memcpy(&offset, slot + 4, 4);
    memcpy(&kind, slot + 8, 2);
    return {dst, offset, kind};
  }
};

class HostilePeer : public Handle {
 protected:
  // Raises the appvm's event as the peer's notification would, and waits
  // (real time, as a hang guard) until the appvm has answered `answers`.
  bool deliver_and_wait(uint32_t answers) {
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000; ++i) {
      if (peer.rsp_prod() >= answers) return peer.rsp_prod() == answers;
      Sleep(10);
      if (i % 50 == 49) Vmbridge_HandleEvent(xi);
    }
    return false;
  }
  // The test plays the GSD VM: its request ring and a channel ready.
  void play_the_peer() {
    peer.ring = pair->bar(3) + 0x3F000;
    channel_ready(1);
  }
  HANDLE open_bound(int32_t port) {
    HANDLE handle = open_device();
    bind(handle, port);
    return handle;
  }
  // The peer's power-off notice, read and its clean-up over (the channel is
  // closed then).
  void power_off_notice() {
    peer.put(0, 0, GPUVM_poweroff_data, 0, 0);
    peer.publish();
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000 && !ReadUCharNoFence(&xi->peer_poweroff); ++i) Sleep(10);
    ASSERT_EQ(ReadUCharNoFence(&xi->peer_poweroff), 1);
    KeFlushQueuedDpcs();
  }
  // The port is connected to the peer's port 9, as an accept leaves it: the
  // peer's blocks from port 9 are the port's.
  void connect_to_peer(int32_t port) { connected_to(SHORT(port), 9); }
  HANDLE open_connected(int32_t port) {
    HANDLE handle = open_bound(port);
    connect_to_peer(port);
    return handle;
  }
  // Bytes of the own pool in blocks handed out.
  ULONGLONG pool_in_use() {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->pool_lock, &lh);
    ULONGLONG used = (1ull << xi->mempool->buddy->pool_order) - buddy_free_bytes(xi->mempool->buddy);
    KeReleaseInStackQueuedSpinLock(&lh);
    return used;
  }
  // A block of the own pool for the handle's port: its address, or 0.
  uint64_t new_block(HANDLE handle, int32_t len) {
    Result r = call(handle, IOCTL_GET_FREE_MEM, &len, 4, 16);
    uint64_t addr = 0;
    if (r.ok) memcpy(&addr, r.out.data(), 8);
    return addr;
  }
  bool send_block(HANDLE handle, uint64_t addr, int32_t len) {
    input_tx_info tx{addr, len, 0};
    return addr && call(handle, IOCTL_TX, &tx, sizeof(tx), 4).ok;
  }
  bool send_datagram(HANDLE handle, uint32_t own, uint32_t to, uint64_t addr, int32_t len) {
    input_sendTo_info info{own, to, addr, len, 0};
    return addr && call(handle, IOCTL_SEND_TO, &info, sizeof(info), 0).ok;
  }
  // Whether another handle can bind the port now; it lets the port go again.
  bool bindable(int32_t port) {
    HANDLE other = open_device();
    bool ok = call(other, IOCTL_BIND_PORT, &port, 4, 0).ok;
    CloseHandle(other);
    return ok;
  }
  void close_own_handle() {
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  // The offset in the own pool of a block the handle was given.
  uint32_t offset_of(HANDLE handle, uint64_t addr) {
    uint64_t base = 0;
    memcpy(&base, call(handle, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data(), 8);
    return uint32_t(addr - base);
  }
  // The peer gives a block of port `port` back, and the reply has been read.
  void free_reply_read(int16_t port, uint32_t offset) {
    PeerOfTxRing own{pair->bar(3)};
    own.respond(9, port, GPURXF_free_reply, offset);
    sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
  }
  bool port_taken(int port) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->bitmap_lock, &lh);
    bool taken = (*reinterpret_cast<ULONG *>(xi->appid_bitmap) >> port) & 1;
    KeReleaseInStackQueuedSpinLock(&lh);
    return taken;
  }
  PeerOfRxRing peer{nullptr};
};

TEST_F(HostilePeer, EveryRequestIsJudgedAndAnsweredOnce) {
  peer.ring = pair->bar(3) + 0x3F000;
  channel_ready(1);
  bind(h, 6);
  connected_to(6, 9);
  ULONG pool = xi->vmbridge_device_info.peer_pool_len;
  struct Case {
    const char *name;
    int16_t dst;
    uint16_t flags;
    uint32_t offset, size;
    bool filed;
  } cases[] = {
      {"no port", -1, GPUTXF_tx_data, 64, 0, false},
      {"port 40", 40, GPUTXF_tx_data, 64, 0, false},
      {"port -7", -7, GPUTXF_udp_data, 64, 8, false},
      {"offset inside the allocator's header", 6, GPUTXF_tx_data, 16, 0, false},
      {"a head beyond the pool", 6, GPUTXF_tx_data, pool - 8, 0, false},
      {"a datagram beyond the pool", 6, GPUTXF_udp_data, 64, pool, false},
      {"a datagram length that wraps", 6, GPUTXF_udp_data, 64, 0xFFFFFFF0u, false},
      {"an unknown kind", 6, 4, 64, 0, false},
      {"a connect nobody accepts", 6, GPUTXF_connect_data, 0, 0, false},
      {"a block of the connection", 6, GPUTXF_tx_data, 96, 0, true},
  };
  uint32_t answered = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ULONG filed = ReadULongNoFence(&xi->rx_nums[6]);
    peer.put(9, c.dst, c.flags, c.offset, c.size);
    peer.publish();
    if (!c.filed) ++answered;
    // A filed block is answered when it is given back: wait for the
    // answers of the others, then for the filing.
    EXPECT_TRUE(deliver_and_wait(answered));
    if (c.filed) {
      for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[6]) == filed; ++i) Sleep(10);
    }
    EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[6]), filed + (c.filed ? 1 : 0));
  }
  // The filed block reaches the client at its place in the peer pool and
  // goes back to its sender once.
  uint32_t wait_ms = 1000;
  Result rx = call(IOCTL_RX, &wait_ms, 4, 16);
  ASSERT_TRUE(rx.ok);
  uint64_t addr;
  memcpy(&addr, rx.out.data(), 8);
  Result mapped = call(IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32);
  uint64_t rx_base;
  memcpy(&rx_base, mapped.out.data() + 16, 8);
  EXPECT_EQ(addr - rx_base, 96u);
  Result back = call(IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4);
  EXPECT_TRUE(back.ok);
  Result twice = call(IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4);
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(word_at(twice, 0), BAD_OFFSET);
  ++answered;
  EXPECT_TRUE(deliver_and_wait(answered));
  auto [dst, offset, kind] = peer.response(answered - 1);
  EXPECT_EQ(kind, GPURXF_free_reply);
  EXPECT_EQ(offset, 96u);
  EXPECT_EQ(dst, 9);
}

// More requests than the DPC takes in one run: a run takes 1024 and queues
// the DPC again, whose later runs answer the rest with no further event.
TEST_F(HostilePeer, LongRingsAreFinishedInLaterRuns) {
  play_the_peer();
  for (int i = 0; i < 5000; ++i) peer.put(9, 40, GPUTXF_tx_data, 64, 0);
  peer.publish();
  {
    // One run, under the DPC's own lock: the run it queues waits for it.
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->dpc_lock, &lh);
    vGPU_RxBufferCheck(xi);
    EXPECT_EQ(xi->rx_ring.req_cons, 1024u);
    EXPECT_EQ(peer.rsp_prod(), 1024u);
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  for (int i = 0; i < 6000 && peer.rsp_prod() < 5000; ++i) Sleep(10);
  EXPECT_EQ(peer.rsp_prod(), 5000u);
  // req_cons moves after the run's answers: read it once the runs are over.
  KeFlushQueuedDpcs();
  EXPECT_EQ(xi->rx_ring.req_cons, 5000u);
}

// A producer index that no peer keeping to the ring could publish, either
// further ahead than the ring holds counted from the answers still owed, or
// moved back behind what was read: the peer is broken and nothing more is read.
struct IndexCase {
  const char *name;
  uint32_t req_prod;  // with 8192 requests read and 8189 answered
};

void PrintTo(const IndexCase &c, std::ostream *os) { *os << c.name; }

class ProducerIndex : public HostilePeer, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(ProducerIndex, JudgesThePeerBroken) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  // Three blocks filed and held: their answers are owed.
  for (int i = 0; i < 3; ++i) peer.put(9, 6, GPUTXF_tx_data, 64 + 64 * i, 0);
  peer.publish();
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[6]) < 3; ++i) Sleep(10);
  ASSERT_EQ(ReadULongNoFence(&xi->rx_nums[6]), 3u);
  // 8189 more fit (8192 unanswered at most), and are answered at once.
  for (uint32_t i = 3; i < 3 + 8189; ++i) peer.put(9, 40, GPUTXF_tx_data, 64, 0);
  peer.publish();
  ASSERT_TRUE(deliver_and_wait(8189));
  ASSERT_EQ(ReadUCharNoFence(&xi->peer_broken), 0);
  peer.publish(GetParam().req_prod);
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && !ReadUCharNoFence(&xi->peer_broken) && peer.rsp_prod() == 8189; ++i) Sleep(10);
  EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 1);
  EXPECT_EQ(peer.rsp_prod(), 8189u);
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[6]), 3u);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, ProducerIndex,
                         ::testing::Values(IndexCase{"OneTooManyAheadOfTheOwedAnswers", 8189 + 8193},
                                           IndexCase{"OneBehindWhatWasRead", 8191},
                                           IndexCase{"BackAtTheAnswersWritten", 8189}),
                         [](const ::testing::TestParamInfo<IndexCase> &i) { return std::string(i.param.name); });

// The peer goes while blocks of a connection are out: the credit starts
// again at a full ring, never above it, also when the handle that sent them
// goes afterwards, and every block is back in the pool. No block meant for
// the peer that went is put on the fresh ring, where its successor would take
// it for its own port: not those that waited in the queue for room, nor one
// whose send raced the power-off.
enum class PeerGoes {
  kNoticeWithBlocksOnTheRing,
  kNoticeWithBlocksQueued,
  kHeartbeatWithBlocksQueued,
  // Sent before the port was connected: the heartbeat's clean-up frees only
  // connected ports' blocks, and the requests name no peer port.
  kHeartbeatWithUnconnectedBlocksQueued,
  kNoticeBeforeASend,
};

std::string peer_goes_name(PeerGoes how) {
  switch (how) {
    case PeerGoes::kNoticeWithBlocksOnTheRing: return "NoticeWithBlocksOnTheRing";
    case PeerGoes::kNoticeWithBlocksQueued: return "NoticeWithBlocksQueued";
    case PeerGoes::kHeartbeatWithBlocksQueued: return "HeartbeatWithBlocksQueued";
    case PeerGoes::kHeartbeatWithUnconnectedBlocksQueued: return "HeartbeatWithUnconnectedBlocksQueued";
    case PeerGoes::kNoticeBeforeASend: return "NoticeBeforeASend";
  }
  return "";
}
void PrintTo(PeerGoes how, std::ostream *os) { *os << peer_goes_name(how); }

class PowerOff : public HostilePeer, public ::testing::WithParamInterface<PeerGoes> {};

TEST_P(PowerOff, WithBlocksOut) {
  PeerGoes how = GetParam();
  bool heartbeat = how == PeerGoes::kHeartbeatWithBlocksQueued || how == PeerGoes::kHeartbeatWithUnconnectedBlocksQueued;
  play_the_peer();
  bind(h, 6);
  if (how != PeerGoes::kHeartbeatWithUnconnectedBlocksQueued) connected_to(6, 9);
  PeerOfTxRing own{pair->bar(3)};
  auto credit = [&] { return ReadNoFence(&xi->tx_free_slots); };
  auto drain = [&] { sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); }); };
  if (how == PeerGoes::kNoticeBeforeASend) {
    // The send passed its tests of the channel and of the connection before
    // the notice came.
    power_off_notice();
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->evtchn_lock, &lh);
    xi->b_evtchn_has_ready = 1;
    KeReleaseInStackQueuedSpinLock(&lh);
    KeAcquireInStackQueuedSpinLock(&xi->exit_lock, &lh);
    xi->exit_flag[6] = 0;
    KeReleaseInStackQueuedSpinLock(&lh);
  }
  // Queued: every slot that blocks may take holds an unanswered request.
  bool queued = how == PeerGoes::kNoticeWithBlocksQueued || heartbeat;
  const uint32_t filled = queued ? 8192 - 256 : 0;
  for (uint32_t i = 0; i < filled; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  for (int i = 0; i < 3; ++i) {
    int32_t len = 64;
    Result block = call(IOCTL_GET_FREE_MEM, &len, 4, 16);
    ASSERT_TRUE(block.ok);
    input_tx_info tx{0, len, 0};
    memcpy(&tx.addr, block.out.data(), 8);
    Result sent = call(IOCTL_TX, &tx, sizeof(tx), 4);
    // Once the notice is taken a block is refused: queued, it would be
    // dropped unsent.
    bool refused = how == PeerGoes::kNoticeBeforeASend;
    ASSERT_EQ(sent.ok, !refused);
    EXPECT_EQ(word_at(sent, 0), refused ? DEST_VM_ABSENT : XFER_OK);
  }
  EXPECT_GT(pool_in_use(), 0u);
  if (how == PeerGoes::kNoticeWithBlocksOnTheRing) {
    EXPECT_EQ(own.req_prod(), 3u);
    EXPECT_EQ(credit(), 8192 - 3);
  } else if (queued) {
    EXPECT_EQ(own.req_prod(), filled);
    EXPECT_EQ(credit(), 256);
  }
  if (heartbeat) {
    sim::kernel::run_at_dispatch([&] { clean_up_after_peer_vm(xi); });
    // The peer is back and the handshake done before anything drained.
    channel_ready(1);
  } else if (how != PeerGoes::kNoticeBeforeASend) {
    power_off_notice();
  }
  drain();
  EXPECT_EQ(credit(), 8192);
  EXPECT_EQ(own.req_prod(), 0u);
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  drain();
  EXPECT_EQ(credit(), 8192);
  EXPECT_EQ(own.req_prod(), 0u);
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, PowerOff,
                         ::testing::Values(PeerGoes::kNoticeWithBlocksOnTheRing, PeerGoes::kNoticeWithBlocksQueued,
                                           PeerGoes::kHeartbeatWithBlocksQueued,
                                           PeerGoes::kHeartbeatWithUnconnectedBlocksQueued, PeerGoes::kNoticeBeforeASend),
                         [](const ::testing::TestParamInfo<PeerGoes> &i) { return peer_goes_name(i.param); });

// Blocks that wait in the queue for room go back to the pool with the rest
// of their port's when both ends of the connection have gone: a request
// naming a block that the pool may hand to another port never reaches the
// ring, also once room comes back.
TEST_F(HostilePeer, QueuedBlocksGoWithTheirPort) {
  play_the_peer();
  bind(h, 6);
  connected_to(6, 9);
  PeerOfTxRing own{pair->bar(3)};
  for (uint32_t i = 0; i < 8192 - 256; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  for (int i = 0; i < 3; ++i) {
    int32_t len = 64;
    Result block = call(IOCTL_GET_FREE_MEM, &len, 4, 16);
    ASSERT_TRUE(block.ok);
    input_tx_info tx{0, len, 0};
    memcpy(&tx.addr, block.out.data(), 8);
    ASSERT_TRUE(call(IOCTL_TX, &tx, sizeof(tx), 4).ok);
  }
  ASSERT_EQ(own.req_prod(), 8192u - 256);
  // The peer's application goes, then this one, whose exit notice takes a
  // slot kept for such requests.
  peer.put(9, 6, GPUTXF_exit_data, 0, 0);
  peer.publish();
  ASSERT_TRUE(deliver_and_wait(1));
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  ASSERT_EQ(own.req_prod(), 8192u - 256 + 1);
  EXPECT_EQ(std::get<2>(own.request(8192 - 256)), GPUTXF_exit_data);
  own.answer(8192 - 256 + 1, GPURXF_exit_reply, CONTROL_PORT);
  sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
  EXPECT_EQ(ReadNoFence(&xi->tx_free_slots), 8192);
  EXPECT_EQ(own.req_prod(), 8192u - 256 + 1);
}

// The peer VM is given up while handles hold their ports: each port stays
// its handle's, with the block it has not sent, until the handle goes, and
// no other handle binds it meanwhile; what the ports sent comes back at once.
TEST_F(HostilePeer, PeerGivenUpLeavesLiveHandlesTheirPorts) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  HANDLE datagrams = open_bound(7);
  ASSERT_NE(new_block(h, 64), 0u);
  ULONGLONG unsent = pool_in_use();
  ASSERT_TRUE(send_block(h, new_block(h, 64), 64));
  ASSERT_TRUE(send_datagram(datagrams, 7, 9, new_block(datagrams, 1000), 1000));
  sim::kernel::run_at_dispatch([&] { clean_up_after_peer_vm(xi); });
  EXPECT_EQ(pool_in_use(), unsent);
  EXPECT_FALSE(bindable(6));
  EXPECT_FALSE(bindable(7));
  close_own_handle();
  CloseHandle(datagrams);
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_TRUE(bindable(6));
}

// However many exit notices the peer sends for a port, they are the peer
// side's exit: the port's blocks and its id stay until its own handle goes.
// Then the block it never sent goes back; the one it lent stays, and the
// port with it, until the peer gives the block back.
TEST_F(HostilePeer, PeerExitsAndTheLocalExitAreCountedApart) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  ASSERT_NE(new_block(h, 64), 0u);
  ULONGLONG unsent = pool_in_use();
  uint64_t sent = new_block(h, 64);
  uint32_t lent = offset_of(h, sent);
  ASSERT_TRUE(send_block(h, sent, 64));
  ULONGLONG used = pool_in_use();
  for (int i = 0; i < 2; ++i) peer.put(9, 6, GPUTXF_exit_data, 0, 0);
  peer.publish();
  EXPECT_TRUE(deliver_and_wait(2));
  KeFlushQueuedDpcs();
  EXPECT_EQ(pool_in_use(), used);
  EXPECT_FALSE(bindable(6));
  close_own_handle();
  EXPECT_EQ(pool_in_use(), used - unsent);
  EXPECT_FALSE(bindable(6));
  free_reply_read(6, lent);
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_TRUE(bindable(6));
}

// A connection block counts only from the connection's peer port; any other
// is given back to its sender, counted and never filed. While a connect
// waits for its reply, the port it asked is the peer: its first block may
// be read before the reply.
TEST_F(HostilePeer, ConnectionBlocksComeOnlyFromThePeer) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  HANDLE unconnected = open_bound(7);
  struct Case {
    const char *name;
    int16_t src, dst;
    bool filed;
  } cases[] = {
      {"another port of the peer", 12, 6, false},
      {"no port at all", CONTROL_PORT, 6, false},
      {"a port that never connected", 9, 7, false},
      {"the connection's peer", 9, 6, true},
  };
  uint32_t answered = 0;
  LONG dropped = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ULONG filed = ReadULongNoFence(&xi->rx_nums[c.dst]);
    peer.put(c.src, c.dst, GPUTXF_tx_data, 96, 0);
    peer.publish();
    if (!c.filed) ++answered, ++dropped;
    EXPECT_TRUE(deliver_and_wait(answered));
    for (int i = 0; i < 6000 && c.filed && ReadULongNoFence(&xi->rx_nums[c.dst]) == filed; ++i) Sleep(10);
    KeFlushQueuedDpcs();
    EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[c.dst]), filed + (c.filed ? 1 : 0));
    EXPECT_EQ(ReadNoFence(&xi->foreign_blocks_dropped), dropped);
    if (!c.filed) EXPECT_EQ(peer.response(answered - 1), std::make_tuple(c.src, 96u, int16_t(GPURXF_free_reply)));
  }
  HANDLE connecting = open_bound(8);
  PeerOfTxRing own{pair->bar(3)};
  uint32_t asked = own.req_prod();
  int32_t eleven = 11;
  auto connected = std::async(std::launch::async, [&] { return call(connecting, IOCTL_CONNECT, &eleven, 4, 0).ok; });
  for (int i = 0; i < 6000 && own.req_prod() == asked; ++i) Sleep(10);
  ASSERT_EQ(own.req_prod(), asked + 1);
  peer.put(11, 8, GPUTXF_tx_data, 160, 0);
  peer.publish();
  own.respond(11, 8, GPURXF_connect_reply);
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[8]) == 0; ++i) Sleep(10);
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[8]), 1u);
  EXPECT_EQ(ReadNoFence(&xi->foreign_blocks_dropped), dropped);
  // A connect whose wait ended before the reply was read takes it next time.
  bool ok = connected.get() || call(connecting, IOCTL_CONNECT, &eleven, 4, 0).ok;
  EXPECT_TRUE(ok);
  for (HANDLE hd : {unconnected, connecting}) CloseHandle(hd);
}

// A port closed while a datagram it sent is still read by its receiver
// keeps the block, and itself, until the block's free reply comes: the
// block is not handed out again meanwhile, nor the port bound by another
// handle. A datagram for a port the receiver does not have comes back at once.
TEST_F(HostilePeer, ClosedPortKeepsItsDatagramsUntilTheyComeBack) {
  play_the_peer();
  peer.put(9, 40, GPUTXF_udp_data, 96, 8);
  peer.publish();
  EXPECT_TRUE(deliver_and_wait(1));
  EXPECT_EQ(peer.response(0), std::make_tuple(int16_t(9), 96u, int16_t(GPURXF_free_reply)));

  HANDLE sender = open_bound(7);
  uint64_t base = 0;
  memcpy(&base, call(sender, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data(), 8);
  uint64_t datagram = new_block(sender, 100);
  ASSERT_TRUE(send_datagram(sender, 7, 9, datagram, 100));
  ULONGLONG lent = pool_in_use();
  ASSERT_NE(new_block(sender, 64), 0u);
  CloseHandle(sender);
  EXPECT_EQ(pool_in_use(), lent);
  EXPECT_FALSE(bindable(7));
  PeerOfTxRing own{pair->bar(3)};
  own.respond(9, 7, GPURXF_free_reply, uint32_t(datagram - base));
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && port_taken(7); ++i) Sleep(10);
  EXPECT_FALSE(port_taken(7));
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_TRUE(bindable(7));
}

// A connected port may send datagrams too. When both ends of its connection
// have gone, in either order, what it lent the peer (a datagram, a
// connection block) is still the peer's to read: the blocks stay out of the
// pool, and the port stays taken, until their free replies come. The next
// port's blocks are other blocks.
TEST_F(HostilePeer, ConnectedPortKeepsWhatItLentUntilItComesBack) {
  for (bool peer_first : {true, false}) {
    SCOPED_TRACE(peer_first ? "the peer's end goes first" : "this end goes first");
    play_the_peer();
    HANDLE handle = open_connected(6);
    uint64_t datagram = new_block(handle, 100), block = new_block(handle, 64);
    uint32_t datagram_at = offset_of(handle, datagram), block_at = offset_of(handle, block);
    ASSERT_TRUE(send_datagram(handle, 6, 9, datagram, 100));
    ASSERT_TRUE(send_block(handle, block, 64));
    ASSERT_NE(new_block(handle, 64), 0u);  // never sent: goes back with the port
    ULONGLONG lent = pool_in_use();
    auto peer_exits = [&] {
      peer.put(9, 6, GPUTXF_exit_data, 0, 0);
      peer.publish();
      EXPECT_TRUE(deliver_and_wait(peer.rsp_prod() + 1));
      KeFlushQueuedDpcs();
    };
    if (peer_first) peer_exits();
    CloseHandle(handle);
    if (!peer_first) peer_exits();
    EXPECT_LT(pool_in_use(), lent);
    lent = pool_in_use();
    EXPECT_GT(lent, 0u);
    EXPECT_TRUE(port_taken(6));
    EXPECT_FALSE(bindable(6));
    // Another port's blocks are never the lent ones.
    HANDLE other = open_bound(7);
    uint64_t fresh[3] = {new_block(other, 100), new_block(other, 64), new_block(other, 64)};
    for (uint64_t f : fresh) {
      EXPECT_NE(offset_of(other, f), datagram_at);
      EXPECT_NE(offset_of(other, f), block_at);
    }
    CloseHandle(other);
    EXPECT_EQ(pool_in_use(), lent);
    free_reply_read(6, datagram_at);
    EXPECT_TRUE(port_taken(6));
    free_reply_read(6, block_at);
    EXPECT_EQ(pool_in_use(), 0u);
    EXPECT_FALSE(port_taken(6));
    EXPECT_TRUE(bindable(6));
    EXPECT_EQ(ReadNoFence(&xi->stale_free_replies), 0);
  }
}

// The peer's application closes while a block of the connection is on its
// way; the peer's driver gives the block back with a free reply after that
// application's exit notice. This side's application closes in between.
// The late reply frees the lent block, never a block of the port's next
// binding, and the port's next binding comes only after it.
TEST_F(HostilePeer, LateFreeReplyFreesNothingOfTheNextBinding) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  uint64_t block = new_block(h, 64);
  uint32_t lent = offset_of(h, block);
  ASSERT_TRUE(send_block(h, block, 64));
  peer.put(9, 6, GPUTXF_exit_data, 0, 0);
  peer.publish();
  ASSERT_TRUE(deliver_and_wait(1));
  KeFlushQueuedDpcs();
  close_own_handle();
  // A new application takes the port if it can, else another, and a block.
  HANDLE next = open_device();
  int32_t six = 6, seven = 7;
  bool got_six = call(next, IOCTL_BIND_PORT, &six, 4, 0).ok;
  EXPECT_FALSE(got_six);
  if (!got_six) bind(next, seven);
  uint64_t mine = new_block(next, 64);
  ASSERT_NE(mine, 0u);
  EXPECT_NE(offset_of(next, mine), lent);
  ULONGLONG in_use = pool_in_use();
  free_reply_read(6, lent);
  // The new block is still handed out, once: no third allocation gets it.
  EXPECT_EQ(pool_in_use(), in_use - 128);
  uint64_t third = new_block(next, 64);
  EXPECT_NE(third, mine);
  EXPECT_TRUE(bindable(6));
  EXPECT_EQ(ReadNoFence(&xi->stale_free_replies), 0);
  CloseHandle(next);
  EXPECT_EQ(pool_in_use(), 0u);
}

// A free reply frees a block only when the port named lent it to the peer;
// a reply for any other block is counted and changes nothing.
TEST_F(HostilePeer, FreeReplyFreesOnlyWhatThePortLent) {
  play_the_peer();
  bind(h, 6);
  HANDLE connected = open_connected(8);
  uint64_t kept = new_block(h, 64), nowhere = new_block(h, 64), datagram = new_block(h, 64);
  uint64_t lent = new_block(connected, 64);
  // Requests the replies below may answer, as far as the ring goes.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  ASSERT_TRUE(send_block(h, nowhere, 64));  // no connection: nobody answers it
  ASSERT_TRUE(send_datagram(h, 6, 9, datagram, 64));
  ASSERT_TRUE(send_block(connected, lent, 64));
  struct Case {
    const char *name;
    int16_t port;
    uint32_t offset;
    bool frees;
  } cases[] = {
      {"a block handed out and not sent", 6, offset_of(h, kept), false},
      {"a block sent without a connection", 6, offset_of(h, nowhere), false},
      {"another port's lent block", 6, offset_of(connected, lent), false},
      {"an offset never handed out", 6, 0x4000, false},
      {"a port that does not exist", 40, offset_of(h, datagram), false},
      {"the port's datagram", 6, offset_of(h, datagram), true},
      {"the same datagram again", 6, offset_of(h, datagram), false},
      {"the connection's block", 8, offset_of(connected, lent), true},
  };
  LONG stale = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ULONGLONG before = pool_in_use();
    free_reply_read(c.port, c.offset);
    if (!c.frees && c.port < PORT_COUNT) ++stale;
    EXPECT_EQ(pool_in_use(), c.frees ? before - 128 : before);
    EXPECT_EQ(ReadNoFence(&xi->stale_free_replies), stale);
  }
  // The block never sent is still the handle's: it goes out now.
  EXPECT_TRUE(send_datagram(h, 6, 9, kept, 64));
  CloseHandle(connected);
}

// Every block of a connection that this side received goes back to the port
// that sent it with its offset, once: given back by the client, or at the
// client's clean-up whether it took the block or not. A block the client
// never took cannot be given back by it.
TEST_F(HostilePeer, ReceivedBlocksGoBackWithTheirOffsets) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  for (uint32_t offset : {96u, 160u, 224u}) peer.put(9, 6, GPUTXF_tx_data, offset, 0);
  peer.publish();
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[6]) < 3; ++i) Sleep(10);
  ASSERT_EQ(ReadULongNoFence(&xi->rx_nums[6]), 3u);
  KeFlushQueuedDpcs();
  uint64_t rx_base = 0;
  memcpy(&rx_base, call(IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data() + 16, 8);
  uint32_t wait_ms = 1000;
  uint64_t taken[2];
  for (uint64_t &addr : taken) {
    Result rx = call(IOCTL_RX, &wait_ms, 4, 16);
    ASSERT_TRUE(rx.ok);
    memcpy(&addr, rx.out.data(), 8);
  }
  uint64_t untaken = rx_base + 224;
  Result refused = call(IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &untaken, 8, 4);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(word_at(refused, 0), BAD_OFFSET);
  EXPECT_TRUE(call(IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &taken[0], 8, 4).ok);
  close_own_handle();
  ASSERT_EQ(peer.rsp_prod(), 3u);
  std::set<uint32_t> back;
  for (uint32_t i = 0; i < 3; ++i) {
    auto [dst, offset, kind] = peer.response(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(kind, GPURXF_free_reply);
    EXPECT_EQ(dst, 9);
    back.insert(offset);
  }
  EXPECT_EQ(back, (std::set<uint32_t>{96u, 160u, 224u}));
  EXPECT_EQ(ReadNoFence(&xi->rx_held[6]), 0);
}

// The peer starts both rings afresh on its own (its restore) after this side
// answered it and lent it a block: this side follows, reads the peer's new
// requests from the first slot and answers them, and takes back what the
// peer's earlier session had; it never judges the peer broken for it, which
// would leave the peer's heartbeat unanswered until one side gave the other up.
TEST_F(HostilePeer, PeerThatStartsTheRingsAgainIsFollowed) {
  play_the_peer();
  bind(h, 6);
  connect_to_peer(6);
  ASSERT_TRUE(send_block(h, new_block(h, 64), 64));
  peer.put(HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0);
  peer.publish();
  ASSERT_TRUE(deliver_and_wait(1));
  KeFlushQueuedDpcs();
  // Both ring headers as a fresh start leaves them, then the peer's first request.
  const uint32_t fresh[4] = {0, 1, 0, 1};
  for (uint8_t *ring : {pair->bar(3), pair->bar(3) + 0x3F000}) memcpy(ring, fresh, sizeof(fresh));
  peer.produced = 0;
  peer.put(HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0);
  peer.publish();
  EXPECT_TRUE(deliver_and_wait(1));
  KeFlushQueuedDpcs();
  EXPECT_EQ(std::get<2>(peer.response(0)), GPURXF_heartbeat_reply);
  EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 0);
  EXPECT_EQ(ReadNoFence16(&xi->exit_flag[6]), 1);
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_EQ(ReadNoFence(&xi->tx_free_slots), 8192);
  // This side's next request lands in the first slot of its fresh ring.
  PeerOfTxRing own{pair->bar(3)};
  ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  EXPECT_EQ(own.req_prod(), 1u);
}

// The own request ring through its wrap: with a few requests left
// unanswered, more than a ring's worth goes out and comes back. Each request
// lands in slot index & 8191, whatever the 32-bit indexes, the credit follows
// the free slots, and a tested push notifies only when it reaches the index
// at which the peer asked to be told.
TEST_F(Handle, RingWrapsAndNotifiesWhenAsked) {
  PeerOfTxRing peer{pair->bar(3)};
  for (int i = 0; i < 6000 && ReadNoFence16(&xi->i_local_evtchn_port) <= 0; ++i) Sleep(10);
  SHORT evtchn = ReadNoFence16(&xi->i_local_evtchn_port);
  ASSERT_GT(evtchn, 0);
  channel_ready(1);
  auto notifications = [&] {
    size_t n = 0;
    for (auto &r : machine.records("evtchn")) n += r["op"] == "notify" && r["port"] == evtchn;
    return n;
  };
  auto credit = [&] { return ReadNoFence(&xi->tx_free_slots); };
  auto consume = [&] { sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); }); };
  auto slot_offset = [&](uint32_t index) { return peer.load(64 + (index & 8191) * 16 + 8); };
  struct Case {
    const char *name;
    uint32_t start;    // the ring's indexes when the case begins
    uint32_t event;    // req_event, counted from start
    size_t notified;   // tested pushes that notify
  } cases[] = {
      {"from 0, told at the 8193rd request", 0, 8193, 1},
      {"across the 32-bit wrap, told at the 8193rd", 0xFFFFFF00u, 8193, 1},
      {"an event index already passed", 0, 0, 0},
  };
  const uint32_t kHeld = 5, kMessages = 8300, kBatch = 64;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      KLOCK_QUEUE_HANDLE lh;
      KeAcquireInStackQueuedSpinLock(&xi->tx_gc_lock, &lh);
      KLOCK_QUEUE_HANDLE rh;
      KeAcquireInStackQueuedSpinLock(&xi->tx_ring_lock, &rh);
      xi->tx_ring.req_prod_pvt = c.start;
      xi->tx_ring.rsp_cons = c.start;
      ioring_sring_t *s = xi->tx_ring.sring;
      s->req_prod = c.start;
      s->rsp_prod = c.start;
      s->req_event = c.start + c.event;
      s->rsp_event = c.start + 1;
      KeReleaseInStackQueuedSpinLock(&rh);
      KeReleaseInStackQueuedSpinLock(&lh);
    }
    ASSERT_EQ(credit(), 8192);
    size_t notified_before = notifications();
    uint32_t index = c.start;
    // Requests the peer keeps without an answer, as blocks it holds.
    for (uint32_t i = 0; i < kHeld; ++i, ++index) {
      ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_tx_data, index, 0, NOTIFY_TESTED));
    }
    for (uint32_t sent = 0; sent < kMessages; sent += kBatch) {
      for (uint32_t i = 0; i < kBatch; ++i, ++index) {
        ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_tx_data, index, 0, NOTIFY_TESTED)) << index - c.start;
        ASSERT_EQ(slot_offset(index), index);
        ASSERT_EQ(peer.req_prod(), index + 1);
      }
      EXPECT_EQ(credit(), LONG(8192 - kHeld - kBatch));
      peer.answer(kBatch, GPURXF_exit_reply, CONTROL_PORT);
      consume();
      ASSERT_EQ(credit(), LONG(8192 - kHeld));
    }
    EXPECT_EQ(notifications() - notified_before, c.notified);
    peer.answer(kHeld, GPURXF_exit_reply, CONTROL_PORT);
    consume();
    EXPECT_EQ(credit(), 8192);
    EXPECT_EQ(xi->tx_ring.rsp_cons, index);
    EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 0);
  }
}

// A connect whose reply comes after its wait fails; the reply counts for the
// peer port that sent it, and only until the port's connection can no longer
// be the one it answered.
TEST_F(HostilePeer, LateConnectReplyCountsForItsPeerPortOnly) {
  play_the_peer();
  PeerOfTxRing own{pair->bar(3)};
  auto connect = [&](HANDLE handle, int32_t to) { return call(handle, IOCTL_CONNECT, &to, 4, 0).ok; };
  auto consumed = [&] {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->tx_gc_lock, &lh);
    uint32_t cons = xi->tx_ring.rsp_cons;
    KeReleaseInStackQueuedSpinLock(&lh);
    return cons;
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  int32_t port = 0;
  auto bind_anew = [&] {
    // The session ends with its exit, and the port is free once the peer's comes.
    uint32_t exits = own.req_prod();
    CloseHandle(handle);
    ASSERT_EQ(own.req_prod(), exits + 1);
    EXPECT_EQ(own.request(exits), std::make_tuple(int16_t(port), int16_t(9), uint16_t(GPUTXF_exit_data), 0u));
    peer.put(9, int16_t(port), GPUTXF_exit_data, 0, 0);
    peer.publish();
    ASSERT_TRUE(deliver_and_wait(peer.rsp_prod() + 1));
    KeFlushQueuedDpcs();
    handle = open_bound(port);
  };
  auto peer_powers_off = [&] {
    power_off_notice();
    peer.produced = 0;
    channel_ready(1);  // the peer is back
  };
  struct Case {
    const char *name;
    int32_t port;
    std::function<void()> between;
    bool taken;  // the next connect to that peer port takes the late reply
  } cases[] = {
      {"nothing between", 6, [] {}, true},
      {"the port bound anew", 7, bind_anew, false},
      {"the peer VM powered off", 8, peer_powers_off, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    channel_ready(1);
    port = c.port;
    handle = open_bound(port);
    // Unanswered within its wait, which the caller is told apart from a
    // refusal; the peer port accepts it afterwards.
    EXPECT_FALSE(connect(handle, 9));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));
    own.respond(9, int16_t(port), GPURXF_connect_reply);
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000 && consumed() != own.rsp_prod(); ++i) Sleep(10);
    ASSERT_EQ(consumed(), own.rsp_prod());
    // The session the peer port accepted is the port's: no connect goes to
    // another peer port while it lasts.
    EXPECT_EQ(peer_port_of(xi, port), 9);
    uint32_t asked = own.req_prod();
    EXPECT_FALSE(connect(handle, 10));
    EXPECT_EQ(own.req_prod(), asked);
    EXPECT_EQ(peer_port_of(xi, port), 9);
    c.between();
    // A connect to the port that accepted takes that connection as it is:
    // a second request would be a second connection there.
    uint32_t requests = own.req_prod();
    EXPECT_EQ(connect(handle, 9), c.taken);
    EXPECT_EQ(own.req_prod() - requests, c.taken ? 0u : 1u);
    EXPECT_EQ(peer_port_of(xi, port), c.taken ? 9 : INVALID_PORT);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
}

// A block for a port arrives exactly as its receive parks, between the
// receive's last look for an entry and its joining the port's queue: the
// consumer finds the receive parked and completes it with the block.
TEST_F(HostilePeer, EntryFiledAsTheReceiveParksCompletesIt) {
  play_the_peer();
  HANDLE rx = open_connected(6);
  std::atomic<bool> delivered{false};
  sim::kernel::set_forward_hook([&](WDFREQUEST, WDFQUEUE) {
    if (delivered.load()) return;
    peer.put(9, 6, GPUTXF_tx_data, 96, 0);
    peer.publish();
    Vmbridge_HandleEvent(xi);
    // The consumer files the block, then waits for the port's queue, which
    // the parking receive holds, or has looked into it already and found no
    // receive, and woke the port's waiter, which is none (a hang guard).
    for (int i = 0; i < 600000; ++i) {
      if (sim::kernel::spin_lock_awaited(&xi->port_queue_lock) || KeReadStateEvent(&xi->rx_event[6])) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    delivered.store(true);
  });
  uint32_t no_limit = 0;
  auto received = std::async(std::launch::async, [&] { return call(rx, IOCTL_RX, &no_limit, 4, 16); });
  for (int i = 0; i < 6000 && !delivered.load(); ++i) Sleep(10);
  ASSERT_TRUE(delivered.load());
  KeFlushQueuedDpcs();
  sim::kernel::set_forward_hook(nullptr);
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums_user[6]), 1u);
  if (ReadULongNoFence(&xi->rx_nums_user[6]) == 1) {
    Result got = received.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(word_at(got, 12), XFER_OK);
    uint64_t addr, base;
    memcpy(&addr, got.out.data(), 8);
    memcpy(&base, call(rx, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data() + 16, 8);
    EXPECT_EQ(addr - base, 96u);
  }
  // A receive that lost its wake-up ends with its handle.
  CloseHandle(rx);
}

// Requests that wait in the driver let the device leave D0: a receive
// without a time-out parks and is completed by the next block after the
// wake-up, the other waits end; back in D0 the waits are whole again.
TEST_F(HostilePeer, WaitingRequestsLetTheDeviceSleep) {
  play_the_peer();
  struct Waiter {
    const char *name;
    int32_t port;
    DWORD code;
    uint32_t ms;
    DWORD nout;
    bool parks;
    size_t status_at;  // the status field, or SIZE_MAX
    int32_t status;
  } waiters[] = {
      {"receive, no time-out", 6, IOCTL_RX, 0, 16, true, 12, XFER_OK},
      {"receive, 10 minutes", 7, IOCTL_RX, 600000, 16, false, 12, XFER_WAIT_INTERRUPTED},
      {"accept, no time-out", 8, IOCTL_ACCEPT, 0, 0, false, SIZE_MAX, 0},
      {"receive from, no time-out", 9, IOCTL_RECV_FROM, 0, 24, false, SIZE_MAX, 0},
  };
  std::vector<HANDLE> handles;
  std::vector<std::future<Result>> results;
  for (auto &w : waiters) {
    HANDLE hd = w.parks ? open_connected(w.port) : open_bound(w.port);
    handles.push_back(hd);
    results.push_back(std::async(std::launch::async, [this, hd, w] { return call(hd, w.code, &w.ms, 4, w.nout); }));
  }
  ASSERT_TRUE(driver_holds(4));
  ASSERT_EQ(sim::kernel::sleep_device(slot, WdfPowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(sim::kernel::driver_owned_requests(slot), 0u);
  for (size_t i = 0; i < results.size(); ++i) {
    const Waiter &w = waiters[i];
    SCOPED_TRACE(w.name);
    if (w.parks) {
      EXPECT_EQ(results[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      peer.put(9, int16_t(w.port), GPUTXF_tx_data, 96, 0);
      peer.publish();
      Vmbridge_HandleEvent(xi);
    }
    Result r = results[i].get();
    EXPECT_EQ(r.ok, w.parks);
    if (w.status_at != SIZE_MAX) EXPECT_EQ(word_at(r, w.status_at), w.status);
  }
  // A wait after the wake-up runs its course.
  uint32_t briefly = 10;
  Result later = call(handles[1], IOCTL_RX, &briefly, 4, 16);
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(word_at(later, 12), XFER_TIMEOUT);
  for (HANDLE hd : handles) CloseHandle(hd);
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

// Handles open while the device stops, starts again and is removed: a
// receive parked in the first start ends with it, the port's next binding
// gets its own blocks, the old handle has no port in the new start, and
// after the removal the handles fail; nothing is left behind.
TEST_F(HostilePeer, HandlesKeptOpenAcrossStopAndRemoval) {
  play_the_peer();
  HANDLE old_rx = open_bound(6);
  uint32_t no_limit = 0;
  auto parked = std::async(std::launch::async, [&] { return call(old_rx, IOCTL_RX, &no_limit, 4, 16); });
  ASSERT_TRUE(driver_holds(1));
  ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
  EXPECT_EQ(parked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(sim::kernel::start_device(slot, resources()), STATUS_SUCCESS);
  play_the_peer();
  peer.produced = 0;
  HANDLE fresh = open_connected(6);
  uint32_t limit = 20000;
  Result refused = call(old_rx, IOCTL_RX, &limit, 4, 16);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(word_at(refused, 12), APP_NOT_BOUND);
  peer.put(9, 6, GPUTXF_tx_data, 96, 0);
  peer.publish();
  Vmbridge_HandleEvent(xi);
  Result got = call(fresh, IOCTL_RX, &limit, 4, 16);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(word_at(got, 12), XFER_OK);
  Result old = parked.get();
  EXPECT_FALSE(old.ok);
  // Removed while a request waits on the fresh handle (its port, connected,
  // accepts nothing more).
  auto waiting = std::async(std::launch::async, [&] { return call(fresh, IOCTL_RECV_FROM, &no_limit, 4, 24); });
  ASSERT_TRUE(driver_holds(1));
  ASSERT_EQ(sim::kernel::remove_device(slot, false), STATUS_SUCCESS);
  EXPECT_FALSE(waiting.get().ok);
  for (HANDLE hd : {old_rx, fresh, h}) {
    EXPECT_FALSE(call(hd, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).ok);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(hd));
  }
  h = INVALID_HANDLE_VALUE;
  for (const char *kind : {"bugcheck", "pool_leak", "request_leak"}) {
    EXPECT_TRUE(machine.records(kind).empty()) << kind;
  }
}

// A handle opened before the device's last start keeps its own mapping and
// has no port in the new start: it takes no id and binds nothing, and its
// close leaves the ids and mappings of the new start as they are.
TEST_F(Handle, HandleOfAnEarlierStartLeavesTheNewOneAlone) {
  auto mapped = [&](HANDLE hd) {
    Result r = call(hd, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32);
    uint64_t tx = 0;
    if (r.ok) memcpy(&tx, r.out.data(), 8);
    return tx;
  };
  auto free_port = [&](HANDLE hd) {
    Result r = call(hd, IOCTL_GET_FREE_PORT, nullptr, 0, 4);
    return r.ok ? word_at(r, 0) : -1;
  };
  EXPECT_EQ(free_port(h), 4);
  uint64_t old_mapping = mapped(h);
  restart();
  HANDLE first = open_device();
  EXPECT_EQ(free_port(first), 4);
  uint64_t new_mapping = mapped(first);
  EXPECT_NE(new_mapping, 0u);
  EXPECT_EQ(mapped(h), old_mapping);
  EXPECT_EQ(free_port(h), -1);
  int32_t five = 5;
  EXPECT_FALSE(call(h, IOCTL_BIND_PORT, &five, 4, 0).ok);
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(*reinterpret_cast<ULONG *>(xi->appid_bitmap), 0x1Fu);  // 4 is still the first handle's
  HANDLE second = open_device();
  EXPECT_EQ(free_port(second), 5);
  EXPECT_EQ(mapped(second), new_mapping);
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 1);
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 0);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(xi->appid_bitmap), 0xFu);
}

// Holds the first client thread that takes a lock `holds` picks, inside it
// or just short of it, until let go; the hook goes with the hold.
class LockHold {
 public:
  enum Where { kInside, kShortOf };
  explicit LockHold(std::function<bool(const void *lock)> holds, Where where = kInside)
      : s_(std::make_shared<State>()), set_(where == kInside ? sim::kernel::set_lock_hook
                                                              : sim::kernel::set_lock_approach_hook) {
    set_([s = s_, holds](const void *lock) {
      if (!sim::kernel::current_client() || !holds(lock) || s->taken.exchange(true)) return;
      std::unique_lock<std::mutex> g(s->mu);
      s->held = true;
      s->cv.notify_all();
      s->cv.wait(g, [&] { return s->go; });
    });
  }
  ~LockHold() {
    let_go();
    set_(nullptr);
  }
  bool held() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->held;
  }
  // Waits (real time, as a hang guard) until a thread is held.
  bool wait_held() {
    std::unique_lock<std::mutex> g(s_->mu);
    return s_->cv.wait_for(g, std::chrono::seconds(60), [&] { return s_->held; });
  }
  void let_go() {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->go = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::atomic<bool> taken{false};
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
  };
  std::shared_ptr<State> s_;
  void (*set_)(std::function<void(const void *lock)>);
};

// A process's only handle, opened in an earlier start, is closed while the
// device starts again, its clean-up standing inside one of the locks it
// takes as the D0 entry runs. The clean-up removes that handle's mapping
// and leaves the new start's count of mapped processes alone, and the new
// start maps and counts its own handles.
TEST_F(Handle, EarlierHandleClosedWhileTheDeviceStartsAgain) {
  struct Case {
    const char *name;
    std::function<bool(const void *lock)> holds;
  } cases[] = {
      {"inside file_lock", [&](const void *lock) { return lock == &xi->file_lock; }},
      {"inside pidToMemMap_mutex", [&](const void *lock) { return lock == &xi->pidToMemMap_mutex; }},
      // Past the test whether the element belongs to an earlier start.
      {"inside the element's lock",
       [&](const void *lock) { return lock != &xi->file_lock && lock != &xi->pidToMemMap_mutex; }},
  };
  HANDLE old = h;
  h = INVALID_HANDLE_VALUE;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ReadNoFence(&xi->mmapNums), 1);
    size_t unmaps = machine.records("user_unmap").size();
    ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
    std::future<bool> closed;
    std::future<NTSTATUS> started;
    {
      LockHold hold(c.holds);
      closed = std::async(std::launch::async, [old] { return CloseHandle(old) != FALSE; });
      ASSERT_TRUE(hold.wait_held());
      started = std::async(std::launch::async, [&] { return sim::kernel::start_device(slot, resources()); });
      // The entry runs to its end, or waits for the lock the clean-up holds.
      for (int i = 0; i < 6000 && started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
                      !sim::kernel::fast_mutex_awaited(&xi->pidToMemMap_mutex);
           ++i) {
      }
    }
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(started.get(), STATUS_SUCCESS);
    EXPECT_EQ(machine.records("user_unmap").size(), unmaps + 2);
    EXPECT_EQ(ReadNoFence(&xi->mmapNums), 0);
    old = open_device();
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 1);
  CloseHandle(old);
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 0);
  sim::kernel::remove_device(slot);
  EXPECT_TRUE(machine.records("pool_leak").empty());
}

// A queued block whose push finds the last slot it may take gone to another
// push (a datagram of another handle that came just before it) keeps its
// place in the queue: the send reported success, and the block goes out with
// the next credit.
TEST_F(Handle, QueuedBlockWaitsForTheSlotAnotherPushTook) {
  channel_ready(1);
  PeerOfTxRing peer{pair->bar(3)};
  bind(h, 6);
  connected_to(6, 9);
  HANDLE other = open_device();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  bind(other, 7);
  auto block = [&](HANDLE handle) {
    int32_t len = 64;
    Result b = call(handle, IOCTL_GET_FREE_MEM, &len, 4, 16);
    uint64_t addr = 0;
    if (b.ok) memcpy(&addr, b.out.data(), 8);
    return addr;
  };
  uint64_t mine = block(h), datagram = block(other);
  ASSERT_NE(mine, 0u);
  ASSERT_NE(datagram, 0u);
  Result mapped = call(IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32);
  uint64_t tx_base;
  memcpy(&tx_base, mapped.out.data(), 8);
  // Room for one more block.
  const uint32_t kFilled = 8192 - 256 - 1;
  for (uint32_t i = 0; i < kFilled; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  std::future<Result> sent_to, sent;
  {
    // The datagram's push stands inside the ring's lock, with the transmit
    // queue's lock that it holds from its block's marking to its push, until
    // the block's send, which finds room so far, waits for the queue's lock.
    LockHold hold([&](const void *lock) { return lock == &xi->tx_ring_lock; });
    sent_to = std::async(std::launch::async, [&] {
      input_sendTo_info info{7, 9, datagram, 64, 0};
      return call(other, IOCTL_SEND_TO, &info, sizeof(info), 0);
    });
    ASSERT_TRUE(hold.wait_held());
    sent = std::async(std::launch::async, [&] {
      input_tx_info tx{mine, 64, 0};
      return call(IOCTL_TX, &tx, sizeof(tx), 4);
    });
    for (int i = 0; i < 6000 && !sim::kernel::spin_lock_awaited(&xi->tx_queue_lock); ++i) Sleep(10);
    ASSERT_TRUE(sim::kernel::spin_lock_awaited(&xi->tx_queue_lock));
  }
  EXPECT_TRUE(sent_to.get().ok);
  Result tx = sent.get();
  EXPECT_TRUE(tx.ok);
  EXPECT_EQ(word_at(tx, 0), XFER_OK);
  ASSERT_EQ(peer.req_prod(), kFilled + 1);
  EXPECT_EQ(std::get<2>(peer.request(kFilled)), GPUTXF_udp_data);
  // One answer gives a slot back: the block goes out.
  peer.answer(1, GPURXF_exit_reply, CONTROL_PORT);
  sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
  ASSERT_EQ(peer.req_prod(), kFilled + 2);
  auto [src, dst, flags, offset] = peer.request(kFilled + 1);
  EXPECT_EQ(src, 6);
  EXPECT_EQ(dst, 9);
  EXPECT_EQ(flags, GPUTXF_tx_data);
  EXPECT_EQ(offset, mine - tx_base);
  CloseHandle(other);
}

class Teardown : public HostilePeer {
 protected:
  // A handle bound to port 6 with a block of the peer's filed for it, held
  // and not yet taken: its clean-up answers the block and reads the port's
  // receive table.
  HANDLE bound_with_a_held_block() {
    play_the_peer();
    peer.produced = 0;
    HANDLE bound = open_connected(6);
    peer.put(9, 6, GPUTXF_tx_data, 96, 0);
    peer.publish();
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[6]) == 0; ++i) Sleep(10);
    EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[6]), 1u);
    EXPECT_EQ(ReadNoFence(&xi->rx_held[6]), 1);
    // The DPC is done with the ring before a row holds one of its locks.
    KeFlushQueuedDpcs();
    return bound;
  }
};

// A bound handle is closed as the device leaves D0 for good (in one row, and
// starts again), its clean-up standing inside one of the locks it takes. The
// final D0 exit waits for the clean-up to end before it tears anything down,
// so the clean-up answers the block its client held, and no lock it holds is
// set up anew under it.
TEST_F(Teardown, HandleClosedWhileTheDeviceLeaves) {
  struct Case {
    const char *name;
    std::function<bool(const void *lock)> holds;
    bool starts_again;
  } cases[] = {
      {"inside file_lock", [&](const void *lock) { return lock == &xi->file_lock; }, false},
      // Past answering the blocks its client held: next it removes its port
      // entry and clears the port's receive table.
      {"answering the entries its client never took",
       [&](const void *lock) { return lock == &xi->rsp_lock && ReadNoFence(&xi->rx_held[6]) == 0; }, false},
      {"inside exit_lock, the device starting again", [&](const void *lock) { return lock == &xi->exit_lock; },
       true},
  };
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE bound = bound_with_a_held_block();
    size_t unmaps = machine.records("user_unmap").size();
    std::future<bool> closed, left;
    {
      LockHold hold(c.holds);
      closed = std::async(std::launch::async, [bound] { return CloseHandle(bound) != FALSE; });
      ASSERT_TRUE(hold.wait_held());
      left = std::async(std::launch::async, [&, again = c.starts_again] {
        return sim::kernel::stop_device(slot) == STATUS_SUCCESS &&
               (!again || sim::kernel::start_device(slot, resources()) == STATUS_SUCCESS);
      });
      // The D0 exit waits for file_lock; one that did not would run on to its
      // end, or to rsp_lock, which its ring detach takes.
      bool waits = false;
      for (int i = 0; i < 6000 && !(waits = sim::kernel::kernel_mutex_awaited(&xi->file_lock)) &&
                      !sim::kernel::spin_lock_awaited(&xi->rsp_lock) &&
                      left.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
           ++i) {
      }
      EXPECT_TRUE(waits);
      EXPECT_NE(left.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    EXPECT_TRUE(closed.get());
    EXPECT_TRUE(left.get());
    EXPECT_TRUE(machine.records("bugcheck").empty());
    EXPECT_EQ(machine.records("user_unmap").size(), unmaps + 2);
    EXPECT_EQ(ReadNoFence(&xi->mmapNums), 0);
    if (!c.starts_again) {
      // Given back to its sender on the rings before they went.
      EXPECT_EQ(peer.rsp_prod(), 1u);
      EXPECT_EQ(peer.response(0), std::make_tuple(int16_t(9), 96u, int16_t(GPURXF_free_reply)));
      ASSERT_EQ(sim::kernel::start_device(slot, resources()), STATUS_SUCCESS);
    }
  }
  sim::kernel::remove_device(slot);
  EXPECT_TRUE(machine.records("pool_leak").empty());
}

// A handle closed after the final D0 exit finds the device gone: its
// clean-up removes the process's mapping and touches nothing of the start
// that ended, and the next start hands its port out again.
TEST_F(Teardown, HandleClosedAfterTheDeviceLeft) {
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  HANDLE bound = bound_with_a_held_block();
  size_t unmaps = machine.records("user_unmap").size();
  ASSERT_EQ(sim::kernel::stop_device(slot), STATUS_SUCCESS);
  EXPECT_TRUE(CloseHandle(bound));
  EXPECT_EQ(machine.records("user_unmap").size(), unmaps + 2);
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 0);
  EXPECT_EQ(peer.rsp_prod(), 0u);
  ASSERT_EQ(sim::kernel::start_device(slot, resources()), STATUS_SUCCESS);
  h = open_bound(6);
  EXPECT_EQ(ReadNoFence(&xi->mmapNums), 1);
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  sim::kernel::remove_device(slot);
  for (const char *kind : {"bugcheck", "pool_leak"}) EXPECT_TRUE(machine.records(kind).empty()) << kind;
}

// ---- a port's receives and give-backs against its clean-ups ----

// What a receive takes: a connection block (IOCTL_RX), a datagram
// (IOCTL_RECV_FROM) or a connect request (IOCTL_ACCEPT).
enum class Taken { kBlock, kDatagram, kConnect };

class PortRace : public HostilePeer {
 protected:
  static const int32_t kPort = 6;
  static const uint32_t kOffset = 96;
  // Starts `request` of the own handle in another thread and holds it just
  // short of its handle's `nth` step, or of `change` (the lock under which it
  // changes the port's state) should it come first; there the handle closes
  // and `meanwhile` runs, and then the request goes on. Its result in *late.
  void late_request(std::future<Result> *late, std::function<Result(HANDLE)> request,
                    const std::function<void()> &meanwhile = nullptr, int nth = 1, const void *change = nullptr) {
    PFILE_CONTEXT fc = last_opened();
    std::atomic<int> steps{0};
    LockHold hold(
        [&](const void *lock) { return (lock == &fc->hold_lock && ++steps == nth) || (change && lock == change); },
        LockHold::kShortOf);
    *late = std::async(std::launch::async, request, h);
    ASSERT_TRUE(hold.wait_held());
    close_own_handle();
    if (meanwhile) meanwhile();
  }
  // One entry for port 6 from the peer's port 9, filed.
  void file(uint16_t flags, uint32_t offset, uint32_t size) {
    uint32_t filed = ReadULongNoFence(&xi->rx_nums[kPort]);
    peer.put(9, kPort, flags, offset, size);
    peer.publish();
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000 && ReadULongNoFence(&xi->rx_nums[kPort]) == filed; ++i) Sleep(10);
    ASSERT_EQ(ReadULongNoFence(&xi->rx_nums[kPort]), filed + 1);
    KeFlushQueuedDpcs();
  }
  Result take(HANDLE handle, Taken what, uint32_t ms = 1000) {
    switch (what) {
      case Taken::kBlock: return call(handle, IOCTL_RX, &ms, 4, 16);
      case Taken::kDatagram: return call(handle, IOCTL_RECV_FROM, &ms, 4, 24);
      default: return call(handle, IOCTL_ACCEPT, &ms, 4, 0);
    }
  }
  // The address in the caller's receive mapping that a taking returned.
  static uint64_t address(const Result &r, Taken what) {
    uint64_t addr = 0;
    memcpy(&addr, r.out.data() + (what == Taken::kDatagram ? 8 : 0), 8);
    return addr;
  }
  // Answers on the peer's ring that name the entry: a free reply with its
  // offset, or for a connect request its reply or a missed answer.
  int answers(Taken what, uint32_t offset) {
    int n = 0;
    for (uint32_t i = 0; i < peer.rsp_prod(); ++i) {
      auto [dst, off, kind] = peer.response(i);
      if (what == Taken::kConnect) n += kind == GPURXF_connect_reply || kind == GPUIF_RSP_FOR_MISSED;
      else n += kind == GPURXF_free_reply && off == offset && dst == 9;
    }
    return n;
  }
  // Records of received blocks the port keeps, under the lock that guards them.
  size_t records(LONG p) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->udp_lock, &lh);
    size_t n = size_t(xi->rx_held_map[p]->size + xi->udpFreeMemMap[p]->size);
    KeReleaseInStackQueuedSpinLock(&lh);
    return n;
  }
  // The peer starts both rings afresh, and tells this side nothing yet.
  void restart_rings_unseen() {
    const uint32_t fresh[4] = {0, 1, 0, 1};
    for (uint8_t *ring : {pair->bar(3), pair->bar(3) + 0x3F000}) memcpy(ring, fresh, sizeof(fresh));
    peer.produced = 0;
  }
  // The peer starts both rings afresh and asks for a heartbeat on them.
  void restart_the_peer() {
    restart_rings_unseen();
    peer.put(HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0);
    peer.publish();
    Vmbridge_HandleEvent(xi);
  }
  // The peer's port 9 asks to connect to port 6: true when it is answered
  // as missed, false when the port filed it for an accept.
  bool connect_missed() {
    uint32_t answered = peer.rsp_prod(), filed = ReadULongNoFence(&xi->rx_nums[kPort]);
    peer.put(9, kPort, GPUTXF_connect_data, 0, 0);
    peer.publish();
    Vmbridge_HandleEvent(xi);
    for (int i = 0; i < 6000 && peer.rsp_prod() == answered && ReadULongNoFence(&xi->rx_nums[kPort]) == filed; ++i) {
      Sleep(10);
    }
    KeFlushQueuedDpcs();
    return peer.rsp_prod() == answered + 1 && std::get<2>(peer.response(answered)) == GPUIF_RSP_FOR_MISSED;
  }
  // Port 6 bound by the test's handle, which has taken a datagram at kOffset:
  // the datagram's address in the handle's receive mapping, or 0.
  uint64_t datagram_taken() {
    play_the_peer();
    bind(h, kPort);
    file(GPUTXF_udp_data, kOffset, 10);
    if (HasFatalFailure()) return 0;
    Result got = take(h, Taken::kDatagram);
    return got.ok ? address(got, Taken::kDatagram) : 0;
  }
  // One answer before the race, so that a peer that starts its rings afresh shows.
  void one_heartbeat() {
    peer.put(HEARTBEAT_PORT, HEARTBEAT_PORT, GPUTXF_heartbeat_data, 0, 0);
    peer.publish();
    ASSERT_TRUE(deliver_and_wait(1));
    KeFlushQueuedDpcs();
  }
  // The peer's first request on rings it started afresh, a heartbeat: the
  // first thing answered there, and the peer is not judged broken.
  void fresh_heartbeat_answered() {
    one_heartbeat();
    if (HasFatalFailure()) return;
    EXPECT_EQ(std::get<2>(peer.response(0)), GPURXF_heartbeat_reply);
    EXPECT_EQ(ReadUCharNoFence(&xi->peer_broken), 0);
  }
  // Whether port p's records hold the own-pool block at `offset`, and how it went out.
  bool block_record(LONG p, uint32_t offset, UCHAR *sent) {
    char key[64];
    snprintf(key, sizeof(key), "%u", offset);
    void *v = nullptr;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
    bool found = hashmap_get(xi->malloc_mem_map[p], key, &v) == HM_OK;
    if (found) *sent = static_cast<malloc_mem_elem_t *>(v)->sent;
    KeReleaseInStackQueuedSpinLock(&lh);
    return found;
  }
  // Blocks of the own pool that port p's records hold.
  size_t block_records(LONG p) {
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&xi->malloc_mem_map_lock, &lh);
    size_t n = size_t(xi->malloc_mem_map[p]->size);
    KeReleaseInStackQueuedSpinLock(&lh);
    return n;
  }
  // The peer's power-off notice is taken; when its clean-up in the consumer
  // first takes `lock`, `request` is made right there from a client thread.
  // What the request gave, and in *made whether it was made.
  bool request_during_power_off(const void *lock, const std::function<bool()> &request, bool *made) {
    std::thread::id test = std::this_thread::get_id();
    std::atomic<bool> tried{false}, ok{false};
    sim::kernel::set_lock_hook([&](const void *taken) {
      if (taken != lock || sim::kernel::current_client() || std::this_thread::get_id() == test ||
          tried.exchange(true)) {
        return;
      }
      std::thread([&] { ok = request(); }).join();
    });
    power_off_notice();
    sim::kernel::set_lock_hook(nullptr);
    *made = tried.load();
    return ok.load();
  }
  // Requests on the own ring, up to its producer index, that carry the block at `offset`.
  int requests_naming(uint32_t offset) {
    PeerOfTxRing own{pair->bar(3)};
    int n = 0;
    for (uint32_t i = 0; i < own.req_prod(); ++i) {
      auto [src, dst, flags, at] = own.request(i);
      n += (flags == GPUTXF_tx_data || flags == GPUTXF_udp_data) && at == offset;
    }
    return n;
  }
};

// What cleans the port up meanwhile: the peer starting its rings afresh, the
// peer's power-off notice, or another thread closing the receive's handle.
enum class CleanUp { kPeerRestart, kPowerOff, kClose };

struct RaceCase {
  const char *name;
  Taken taken;
  CleanUp clean_up;
  // Who stands inside a lock while the other comes: the receive inside
  // udp_lock as it takes the entry, or the handle's clean-up inside rsp_lock
  // as it answers the port's entries, the receive having reached the driver
  // before the handle closed.
  bool receive_held;
};

class ReceiveRace : public PortRace, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Waits (real time, as a hang guard) until the driver has finished the
  // receive or a thread waits for one of the locks the held thread holds.
  void until_done_or_waiting() {
    for (int i = 0; i < 6000; ++i) {
      if (sim::kernel::driver_owned_requests(slot) == 0) return;
      if (sim::kernel::spin_lock_awaited(&xi->udp_lock) || sim::kernel::spin_lock_awaited(&xi->rsp_lock)) return;
      Sleep(10);
    }
  }
  void clean_up(CleanUp how, HANDLE handle, std::future<bool> *closed) {
    if (how == CleanUp::kClose) {
      *closed = std::async(std::launch::async, [handle] { return CloseHandle(handle) != FALSE; });
    } else if (how == CleanUp::kPowerOff) {
      peer.put(0, 0, GPUVM_poweroff_data, 0, 0);
      peer.publish();
      Vmbridge_HandleEvent(xi);
    } else {
      restart_the_peer();
    }
  }
};

// A receive takes its entry and records the entry's block as one step, and
// each clean-up answers and forgets the port's entries and records as one
// step: whichever comes first, no record is read or freed twice, each entry
// is answered once, by the taking or by the clean-up, no record is left for
// the port's next binding, and the next binding's entries are its own.
TEST_P(ReceiveRace, EachEntryIsTakenOrCleanedUpOnce) {
  const RaceCase &c = GetParam();
  play_the_peer();
  one_heartbeat();
  if (HasFatalFailure()) return;
  bind(h, kPort);
  if (c.taken == Taken::kBlock) connect_to_peer(kPort);
  if (c.taken == Taken::kConnect) change_connection(xi, kPort, kConnAccept);
  switch (c.taken) {
    case Taken::kBlock: file(GPUTXF_tx_data, kOffset, 0); break;
    case Taken::kDatagram: file(GPUTXF_udp_data, kOffset, 10); break;
    default: file(GPUTXF_connect_data, 0, 0); break;
  }
  if (HasFatalFailure()) return;
  HANDLE handle = h;
  PFILE_CONTEXT fc = last_opened();
  std::future<Result> taking;
  std::future<bool> closed;
  {
    LockHold hold([&](const void *lock) { return lock == (c.receive_held ? &xi->udp_lock : &xi->rsp_lock); });
    if (c.receive_held) {
      taking = std::async(std::launch::async, [&] { return take(handle, c.taken); });
      ASSERT_TRUE(hold.wait_held());
      clean_up(c.clean_up, handle, &closed);
      // The handle's clean-up waits for the taking's step of the handle, the
      // peer's clean-ups for udp_lock.
      auto waits = [&] {
        return sim::kernel::spin_lock_awaited(&xi->udp_lock) || sim::kernel::spin_lock_awaited(&fc->hold_lock);
      };
      for (int i = 0; i < 6000 && !waits(); ++i) Sleep(10);
      EXPECT_TRUE(waits());
    } else {
      const char kPoint[] = "wdf.dispatch";
      machine.fault(kPoint, sim::FaultRule::holding());
      taking = std::async(std::launch::async, [&] { return take(handle, c.taken); });
      ASSERT_TRUE(sim::wait_held(machine.dir(), kPoint, 1, 60000));
      clean_up(c.clean_up, handle, &closed);
      ASSERT_TRUE(hold.wait_held());
      sim::clear_fault(machine.dir(), kPoint);
      until_done_or_waiting();
    }
  }
  Result got = taking.get();
  if (closed.valid()) {
    EXPECT_TRUE(closed.get());
    h = INVALID_HANDLE_VALUE;
  }
  ASSERT_TRUE(driver_holds(0));
  KeFlushQueuedDpcs();
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums_user[kPort]), ReadULongNoFence(&xi->rx_nums[kPort]));
  EXPECT_EQ(records(kPort), 0u);
  if (c.clean_up != CleanUp::kClose) {
    // Taken wholly before the clean-up. The peer's earlier session is gone:
    // its block is owed to nobody, and nothing answers it on the rings the
    // peer started afresh.
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(answers(c.taken, kOffset), 0);
    uint64_t addr = address(got, c.taken);
    EXPECT_FALSE(call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4).ok);
    EXPECT_EQ(answers(c.taken, kOffset), 0);
    EXPECT_TRUE(machine.records("bugcheck").empty());
    return;
  }
  EXPECT_EQ(answers(c.taken, kOffset), 1);
  // A connected port goes once the peer's side has gone too.
  peer.put(9, kPort, GPUTXF_exit_data, 0, 0);
  peer.publish();
  Vmbridge_HandleEvent(xi);
  for (int i = 0; i < 6000 && port_taken(kPort); ++i) Sleep(10);
  KeFlushQueuedDpcs();
  // The port's next binding takes its own first entry, and its clean-up
  // answers that one alone.
  HANDLE next = open_bound(kPort);
  file(GPUTXF_udp_data, 160, 10);
  Result own = take(next, Taken::kDatagram);
  EXPECT_TRUE(own.ok);
  uint64_t base = 0;
  memcpy(&base, call(next, IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data() + 16, 8);
  EXPECT_EQ(address(own, Taken::kDatagram) - base, 160u);
  CloseHandle(next);
  EXPECT_EQ(answers(c.taken, kOffset), 1);
  EXPECT_EQ(answers(Taken::kDatagram, 160), 1);
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostilePeer, ReceiveRace,
    ::testing::Values(RaceCase{"BlockTakenAsTheHandleCloses", Taken::kBlock, CleanUp::kClose, true},
                      RaceCase{"DatagramTakenAsTheHandleCloses", Taken::kDatagram, CleanUp::kClose, true},
                      RaceCase{"BlockAskedForWhileTheHandleCloses", Taken::kBlock, CleanUp::kClose, false},
                      RaceCase{"DatagramAskedForWhileTheHandleCloses", Taken::kDatagram, CleanUp::kClose, false},
                      RaceCase{"ConnectAcceptedWhileTheHandleCloses", Taken::kConnect, CleanUp::kClose, false},
                      RaceCase{"BlockTakenAsThePeerRestarts", Taken::kBlock, CleanUp::kPeerRestart, true},
                      RaceCase{"DatagramTakenAsThePeerRestarts", Taken::kDatagram, CleanUp::kPeerRestart, true},
                      RaceCase{"BlockTakenAsThePeerPowersOff", Taken::kBlock, CleanUp::kPowerOff, true},
                      RaceCase{"DatagramTakenAsThePeerPowersOff", Taken::kDatagram, CleanUp::kPowerOff, true}),
    [](const ::testing::TestParamInfo<RaceCase> &i) { return std::string(i.param.name); });

// A datagram given back by a request of a handle that another thread closes
// meanwhile, while the port is bound again and the peer sends the next
// binding a block at the same offset: the late request gives back nothing of
// the next binding's.
TEST_F(PortRace, GiveBackOfAClosedHandleLeavesTheNextBindingsBlock) {
  uint64_t addr = datagram_taken();
  ASSERT_NE(addr, 0u);
  // The give-back stands before it reads its input.
  const char kPoint[] = "wdf.retrieve_input";
  machine.fault(kPoint, sim::FaultRule::holding());
  HANDLE old_handle = h;
  auto back =
      std::async(std::launch::async, [&] { return call(old_handle, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4); });
  ASSERT_TRUE(sim::wait_held(machine.dir(), kPoint, 1, 60000));
  close_own_handle();
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 1);
  HANDLE next = open_bound(kPort);
  file(GPUTXF_udp_data, kOffset, 10);
  Result own = take(next, Taken::kDatagram);
  ASSERT_TRUE(own.ok);
  sim::clear_fault(machine.dir(), kPoint);
  back.get();
  ASSERT_TRUE(driver_holds(0));
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 1);
  uint64_t mine = address(own, Taken::kDatagram);
  EXPECT_TRUE(call(next, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &mine, 8, 4).ok);
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 2);
  CloseHandle(next);
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 2);
}

// A datagram given back while the peer's power-off notice is taken, once the
// rings have started again: the block was the gone peer's, and the fresh
// ring carries no answer for it.
TEST_F(PortRace, BlockGivenBackAsThePeerPowersOffIsNotAnsweredOnTheFreshRing) {
  uint64_t addr = datagram_taken();
  ASSERT_NE(addr, 0u);
  // The consumer's clean-up takes the pool's lock just after the rings start
  // again; the block is given back right there.
  bool given = false;
  bool back_ok = request_during_power_off(
      &xi->pool_lock, [&] { return call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4).ok; }, &given);
  EXPECT_TRUE(given);
  EXPECT_FALSE(back_ok);
  EXPECT_EQ(peer.rsp_prod(), 0u);
}

// The peer starts its rings afresh while a block of a live handle is on its
// way to the queue or waits there for room: the block never reached the
// peer, so it stays the handle's, unsent, until the handle goes, and no
// request names it.
class BlockOnItsWay : public PortRace, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockOnItsWay, StaysItsHandlesWhenThePeerRestarts) {
  bool held_at_queueing = GetParam();
  play_the_peer();
  bind(h, kPort);
  connect_to_peer(kPort);
  one_heartbeat();
  if (HasFatalFailure()) return;
  PeerOfTxRing own{pair->bar(3)};
  for (uint32_t i = 0; i < 8192 - 256; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  uint64_t block = new_block(h, 64);
  ULONGLONG queued = pool_in_use();
  // Held as the send takes the queue element, after it has marked the block.
  const char kPoint[] = "pool.alloc.vbrg";
  if (held_at_queueing) machine.fault(kPoint, sim::FaultRule::holding());
  auto sent = std::async(std::launch::async, [&] { return send_block(h, block, 64); });
  if (held_at_queueing) {
    ASSERT_TRUE(sim::wait_held(machine.dir(), kPoint, 1, 60000));
  } else {
    ASSERT_TRUE(sent.get());
    ASSERT_EQ(own.req_prod(), 8192u - 256);
  }
  restart_the_peer();
  if (held_at_queueing) {
    // The restart's clean-up runs to its end, or waits for the send.
    for (int i = 0; i < 6000 && peer.rsp_prod() != 1 && !sim::kernel::spin_lock_awaited(&xi->tx_queue_lock); ++i) {
      Sleep(10);
    }
    sim::clear_fault(machine.dir(), kPoint);
    EXPECT_TRUE(sent.get());
  }
  for (int i = 0; i < 6000 && peer.rsp_prod() != 1; ++i) Sleep(10);
  KeFlushQueuedDpcs();
  EXPECT_EQ(pool_in_use(), queued);
  // Dropped from the queue: the port waits for no answer to it.
  EXPECT_EQ(ReadNoFence(&xi->tx_outstanding[kPort]), 0);
  uint32_t offset = offset_of(h, block);
  for (uint32_t i = 0; i < own.req_prod(); ++i) {
    auto [src, dst, flags, at] = own.request(i);
    EXPECT_FALSE(flags == GPUTXF_tx_data && at == offset) << i;
  }
  close_own_handle();
  EXPECT_EQ(pool_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, BlockOnItsWay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "HeldAsItIsQueued" : "QueuedForRoom");
                         });

// ---- a send against the clean-ups ----

// What takes the port's blocks back while a datagram stands between its
// block's marking and its push, and whether the ring has room for blocks.
struct DatagramCase {
  const char *name;
  CleanUp clean_up;  // the peer's restart or its power-off
  bool room;
};

class DatagramOnItsWay : public PortRace, public ::testing::WithParamInterface<DatagramCase> {};

// A datagram's block is marked sent and pushed in one step against the
// clean-ups for a peer VM that started its rings afresh or went: it goes out
// before them, and they take it back with what else was lent to the gone
// peer, or it stays the handle's, unsent. No block goes back to the pool and
// out on the rings that start again, and the pool and the port's records
// agree.
TEST_P(DatagramOnItsWay, IsLentBeforeTheCleanUpOrStaysTheHandles) {
  const DatagramCase &c = GetParam();
  play_the_peer();
  bind(h, kPort);
  one_heartbeat();
  if (HasFatalFailure()) return;
  // Without room only control requests go on the ring.
  if (!c.room) {
    for (uint32_t i = 0; i < 8192 - 256; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  }
  ULONGLONG before = pool_in_use();
  uint64_t block = new_block(h, 64);
  ASSERT_NE(block, 0u);
  ULONGLONG with_block = pool_in_use();
  uint32_t offset = offset_of(h, block);
  auto over = [&] {
    return c.clean_up == CleanUp::kPowerOff ? !ReadUCharNoFence(&xi->b_evtchn_has_ready) : peer.rsp_prod() == 1;
  };
  std::future<bool> sent;
  {
    // Short of the ring's lock: the block is marked sent.
    LockHold hold([&](const void *lock) { return lock == &xi->tx_ring_lock; }, LockHold::kShortOf);
    sent = std::async(std::launch::async, [&] { return send_datagram(h, kPort, 9, block, 64); });
    ASSERT_TRUE(hold.wait_held());
    if (c.clean_up == CleanUp::kPowerOff) {
      peer.put(0, 0, GPUVM_poweroff_data, 0, 0);
      peer.publish();
      Vmbridge_HandleEvent(xi);
    } else {
      restart_the_peer();
    }
    // The clean-up runs to its end, or waits for the datagram.
    for (int i = 0; i < 6000 && !over() && !sim::kernel::spin_lock_awaited(&xi->tx_queue_lock); ++i) Sleep(10);
  }
  EXPECT_EQ(sent.get(), c.room);
  for (int i = 0; i < 6000 && !over(); ++i) Sleep(10);
  KeFlushQueuedDpcs();
  EXPECT_EQ(requests_naming(offset), 0);
  UCHAR how = 0xFF;
  bool kept = block_record(kPort, offset, &how);
  EXPECT_EQ(kept, !c.room);
  EXPECT_EQ(pool_in_use(), kept ? with_block : before);
  if (kept) EXPECT_EQ(how, BLOCK_UNSENT);
  EXPECT_EQ(ReadNoFence(&xi->tx_outstanding[kPort]), 0);
  close_own_handle();
  EXPECT_EQ(pool_in_use(), before);
  EXPECT_TRUE(machine.records("bugcheck").empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostilePeer, DatagramOnItsWay,
    ::testing::Values(DatagramCase{"PeerRestartsWithoutRoom", CleanUp::kPeerRestart, false},
                      DatagramCase{"PeerPowersOffWithoutRoom", CleanUp::kPowerOff, false},
                      DatagramCase{"PeerPowersOffWithRoom", CleanUp::kPowerOff, true}),
    [](const ::testing::TestParamInfo<DatagramCase> &i) { return std::string(i.param.name); });

// What a send during the peer's power-off sends, from which port.
struct PowerOffSendCase {
  const char *name;
  bool datagram;  // else a block of the port's connection (IOCTL_TX)
  int32_t port;
  bool connected;  // to the peer's port 9
};

void PrintTo(const PowerOffSendCase &c, std::ostream *os) { *os << c.name; }

class SendAsThePeerPowersOff : public PortRace, public ::testing::WithParamInterface<PowerOffSendCase> {};

// A send while the peer's power-off is taken, after the port's lent blocks
// were taken back and before the rings start again: it is refused, a block
// with DEST_VM_ABSENT, and its block stays the handle's, unsent. Pushed, it
// would be lent to nobody on a ring about to be wiped, and never come back;
// queued, it would be dropped unsent while the send reports success. (A
// connected port of the ports 4..31 is marked exited first and refuses
// anyway; an unconnected one and a dispatcher port are not.)
TEST_P(SendAsThePeerPowersOff, IsLentToNobody) {
  const PowerOffSendCase &c = GetParam();
  play_the_peer();
  bind(h, c.port);
  if (c.connected) connect_to_peer(c.port);
  uint64_t block = new_block(h, 64);
  ASSERT_NE(block, 0u);
  ULONGLONG with_block = pool_in_use();
  uint32_t offset = offset_of(h, block);
  // The consumer's clean-up forgets the peer's requests under udp_lock
  // between its sweep of lent blocks and the rings' new start; the send is
  // made right there.
  bool tried = false;
  Result tx{};
  bool sent = request_during_power_off(
      &xi->udp_lock,
      [&] {
        if (c.datagram) return send_datagram(h, c.port, 9, block, 64);
        input_tx_info info{block, 64, 0};
        tx = call(h, IOCTL_TX, &info, sizeof(info), 4);
        return tx.ok;
      },
      &tried);
  ASSERT_TRUE(tried);
  EXPECT_FALSE(sent);
  if (!c.datagram) EXPECT_EQ(word_at(tx, 0), DEST_VM_ABSENT);
  UCHAR how = 0xFF;
  EXPECT_TRUE(block_record(c.port, offset, &how));
  EXPECT_EQ(how, BLOCK_UNSENT);
  EXPECT_EQ(ReadNoFence(&xi->tx_outstanding[c.port]), 0);
  EXPECT_EQ(pool_in_use(), with_block);
  close_own_handle();
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_FALSE(port_taken(c.port));
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, SendAsThePeerPowersOff,
                         ::testing::Values(PowerOffSendCase{"Datagram", true, 6, false},
                                           PowerOffSendCase{"Block", false, 6, false},
                                           PowerOffSendCase{"BlockOfAConnectedDispatcherPort", false, 2, true}),
                         [](const ::testing::TestParamInfo<PowerOffSendCase> &i) { return std::string(i.param.name); });

struct LateSendCase {
  const char *name;
  int32_t port;
  int status;  // what the send gives
};

class LateSend : public PortRace, public ::testing::WithParamInterface<LateSendCase> {};

// A send of a connected port that made its first checks before the peer
// started its rings afresh reaches the queue only after the clean-up: it
// carries no peer port of the earlier session onto the fresh ring. A port
// whose connection was marked exited refuses; a dispatcher port, whose
// connection is forgotten only, sends to no port.
TEST_P(LateSend, CarriesNoPeerPortOfTheEarlierSession) {
  const LateSendCase &c = GetParam();
  play_the_peer();
  bind(h, c.port);
  connect_to_peer(c.port);
  one_heartbeat();
  if (HasFatalFailure()) return;
  uint64_t block = new_block(h, 64);
  ASSERT_NE(block, 0u);
  std::future<Result> sent;
  {
    // Short of the transmit queue's lock, its first checks made.
    LockHold hold([&](const void *lock) { return lock == &xi->tx_queue_lock; }, LockHold::kShortOf);
    sent = std::async(std::launch::async, [&] {
      input_tx_info tx{block, 64, 0};
      return call(h, IOCTL_TX, &tx, sizeof(tx), 4);
    });
    ASSERT_TRUE(hold.wait_held());
    restart_the_peer();
    for (int i = 0; i < 6000 && peer.rsp_prod() != 1; ++i) Sleep(10);
    ASSERT_EQ(peer.rsp_prod(), 1u);
    KeFlushQueuedDpcs();
  }
  Result tx = sent.get();
  EXPECT_EQ(tx.ok, c.status == XFER_OK);
  EXPECT_EQ(word_at(tx, 0), c.status);
  PeerOfTxRing own{pair->bar(3)};
  for (uint32_t i = 0; i < own.req_prod(); ++i) {
    auto [src, dst, flags, at] = own.request(i);
    EXPECT_FALSE(flags == GPUTXF_tx_data && dst == 9) << i;
  }
  close_own_handle();
  EXPECT_EQ(pool_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LateSend,
                         ::testing::Values(LateSendCase{"PortMarkedExited", 6, REMOTE_APP_EXIT},
                                           LateSendCase{"DispatcherPort", 2, XFER_OK}),
                         [](const ::testing::TestParamInfo<LateSendCase> &i) { return std::string(i.param.name); });

class LateRequest : public PortRace, public ::testing::WithParamInterface<DWORD> {};

// A send or a block request of a handle, in flight as the handle closes and
// standing just short of its step, where it would send or record a block,
// while the port goes to a new handle that has a block at the same place:
// it fails, and sends and records nothing of the new handle's.
TEST_P(LateRequest, TouchesNothingOfThePortsNextHandle) {
  const DWORD code = GetParam();
  play_the_peer();
  bind(h, kPort);  // not connected: the port goes with its handle
  uint64_t old_block = new_block(h, 64);
  ASSERT_NE(old_block, 0u);
  uint32_t old_offset = offset_of(h, old_block);
  std::future<Result> late;
  HANDLE next = INVALID_HANDLE_VALUE;
  uint64_t block = 0;
  ASSERT_NO_FATAL_FAILURE(late_request(
      &late,
      [&](HANDLE old_handle) {
        input_tx_info tx{old_block, 64, 0};
        input_sendTo_info to{uint32_t(kPort), 9, old_block, 64, 0};
        int32_t len = 64;
        if (code == IOCTL_TX) return call(old_handle, code, &tx, sizeof(tx), 4);
        if (code == IOCTL_SEND_TO) return call(old_handle, code, &to, sizeof(to), 0);
        return call(old_handle, code, &len, 4, 16);
      },
      [&] {
        next = open_bound(kPort);
        block = new_block(next, 64);
      }));
  // Its handle is closed: its client learns nothing from it.
  late.get();
  ASSERT_TRUE(driver_holds(0));
  uint32_t offset = offset_of(next, block);
  if (code != IOCTL_GET_FREE_MEM) ASSERT_EQ(offset, old_offset);
  UCHAR how = 0xFF;
  EXPECT_TRUE(block_record(kPort, offset, &how));
  EXPECT_EQ(how, BLOCK_UNSENT);
  EXPECT_EQ(block_records(kPort), 1u);
  EXPECT_EQ(requests_naming(offset), 0);
  EXPECT_TRUE(send_block(next, block, 64));
  EXPECT_EQ(requests_naming(offset), 1);
  CloseHandle(next);
  EXPECT_EQ(pool_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LateRequest, ::testing::Values(DWORD(IOCTL_TX), DWORD(IOCTL_SEND_TO), DWORD(IOCTL_GET_FREE_MEM)),
                         [](const ::testing::TestParamInfo<DWORD> &i) {
                           return std::string(i.param == IOCTL_TX ? "Send" : i.param == IOCTL_SEND_TO ? "Datagram" : "BlockRequest");
                         });

// A receive without a time-out whose first wait ends as its handle closes,
// and that comes to park only after the handle's clean-up, is not parked: it
// fails with its handle, and the port's next binding gets its first entry's
// wake-up.
TEST_F(PortRace, ReceiveOfAClosedHandleLeavesTheNextBindingItsWakeUp) {
  play_the_peer();
  bind(h, kPort);
  std::future<Result> late;
  HANDLE next = INVALID_HANDLE_VALUE;
  // Short of its second step, which parks it, its first taking and its
  // first wait over.
  ASSERT_NO_FATAL_FAILURE(late_request(
      &late,
      [&](HANDLE old_handle) {
        uint32_t no_limit = 0;
        return call(old_handle, IOCTL_RX, &no_limit, 4, 16);
      },
      [&] { next = open_bound(kPort); }, 2));
  // The late receive has failed, or parked, before the next binding waits.
  ASSERT_TRUE(driver_holds(0));
  auto received = std::async(std::launch::async, [&] {
    uint32_t ms = 60000;
    return call(next, IOCTL_RECV_FROM, &ms, 4, 24);
  });
  ASSERT_TRUE(driver_holds(1));
  file(GPUTXF_udp_data, kOffset, 10);
  Result got = received.get();
  EXPECT_TRUE(got.ok);
  late.get();
  CloseHandle(next);
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 1);
}

// A connection block filed for a port while its binding clears the port's
// exits (another request of the handle set the connection up meanwhile)
// stays counted as held: the binding's counts started before.
TEST_F(PortRace, BlockFiledAsThePortIsBoundStaysCounted) {
  play_the_peer();
  std::future<bool> bound;
  {
    // Short of exit_seen_lock: the port's exits are cleared.
    LockHold hold([&](const void *lock) { return lock == &xi->exit_seen_lock; }, LockHold::kShortOf);
    bound = std::async(std::launch::async, [&] {
      int32_t port = kPort;
      return call(h, IOCTL_BIND_PORT, &port, 4, 0).ok;
    });
    ASSERT_TRUE(hold.wait_held());
    connect_to_peer(kPort);
    file(GPUTXF_tx_data, kOffset, 0);
  }
  ASSERT_TRUE(bound.get());
  EXPECT_EQ(ReadNoFence(&xi->rx_held[kPort]), 1);
  // Given back once, by the handle's clean-up, which counts it off.
  close_own_handle();
  EXPECT_EQ(answers(Taken::kBlock, kOffset), 1);
  EXPECT_EQ(ReadNoFence(&xi->rx_held[kPort]), 0);
}

// ---- a handle's requests against its clean-up, and pushes against a restart ----

// An accept of a handle whose clean-up comes first, while the port goes to a
// new handle: held just short of its first step, or waiting for the peer as
// the handle closes, the new binding then standing just short of
// exit_seen_lock (its exits cleared) as the peer asks. The peer's connect request finds no accept on the port
// and is answered as missed, and the new handle is connected to nobody.
class LateAccept : public PortRace, public ::testing::WithParamInterface<bool> {};

TEST_P(LateAccept, ConnectsNothingOfThePortsNextHandle) {
  const bool waiting = GetParam();
  play_the_peer();
  bind(h, kPort);
  auto accept = [&](HANDLE old_handle) {
    uint32_t ms = 30000;
    return call(old_handle, IOCTL_ACCEPT, &ms, 4, 0);
  };
  std::future<Result> accepted;
  HANDLE next = INVALID_HANDLE_VALUE;
  if (!waiting) {
    // Short of the step that lets the peer connect.
    ASSERT_NO_FATAL_FAILURE(late_request(&accepted, accept, [&] { next = open_bound(kPort); }));
  } else {
    accepted = std::async(std::launch::async, accept, h);
    // The accept lets the peer connect to the port and waits.
    for (int i = 0; i < 6000 && connection(kPort) != CONN_ACCEPTING; ++i) Sleep(10);
    ASSERT_EQ(connection(kPort), CONN_ACCEPTING);
    close_own_handle();
    ASSERT_TRUE(driver_holds(0));
    next = open_device();
    std::future<bool> bound;
    {
      // The new binding has cleared the port's exits.
      LockHold hold([&](const void *lock) { return lock == &xi->exit_seen_lock; }, LockHold::kShortOf);
      bound = std::async(std::launch::async, [&] {
        int32_t port = kPort;
        return call(next, IOCTL_BIND_PORT, &port, 4, 0).ok;
      });
      ASSERT_TRUE(hold.wait_held());
      EXPECT_TRUE(connect_missed());
    }
    ASSERT_TRUE(bound.get());
  }
  EXPECT_FALSE(accepted.get().ok);
  ASSERT_TRUE(driver_holds(0));
  if (!waiting) EXPECT_TRUE(connect_missed());
  EXPECT_EQ(peer_port_of(xi, kPort), INVALID_PORT);
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums[kPort]), 0u);
  CloseHandle(next);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LateAccept, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "WaitingAsItsHandleCloses" : "HeldShortOfItsStep");
                         });

// A connect of a handle whose first connect saw no reply in time, held just
// short of its step as the handle closes and the port goes to a new handle,
// and the reply to the first connect coming for the port only then: it
// fails, the new handle is connected to nobody, and its blocks name no port
// of the peer.
TEST_F(PortRace, LateConnectConnectsNothingOfThePortsNextHandle) {
  play_the_peer();
  bind(h, kPort);
  int32_t to = 9;
  EXPECT_FALSE(call(h, IOCTL_CONNECT, &to, 4, 0).ok);
  PeerOfTxRing own{pair->bar(3)};
  std::future<Result> connected;
  HANDLE next = INVALID_HANDLE_VALUE;
  ASSERT_NO_FATAL_FAILURE(late_request(
      &connected,
      [&](HANDLE old_handle) {
        int32_t again = 9;
        return call(old_handle, IOCTL_CONNECT, &again, 4, 0);
      },
      [&] {
        next = open_bound(kPort);
        own.respond(9, kPort, GPURXF_connect_reply);
        sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
      }));
  EXPECT_FALSE(connected.get().ok);
  ASSERT_TRUE(driver_holds(0));
  EXPECT_EQ(peer_port_of(xi, kPort), INVALID_PORT);
  uint64_t block = new_block(next, 64);
  ASSERT_TRUE(send_block(next, block, 64));
  auto [src, dst, flags, at] = own.request(own.req_prod() - 1);
  EXPECT_EQ(flags, GPUTXF_tx_data);
  EXPECT_EQ(src, int16_t(kPort));
  EXPECT_EQ(dst, INVALID_PORT);
  EXPECT_EQ(at, offset_of(next, block));
  CloseHandle(next);
}

class LatePortRequest : public PortRace, public ::testing::WithParamInterface<DWORD> {};

// A request for a port of a handle that has bound none, held just short of
// its step as the handle closes: a port id asked for, or a binding. It
// fails and leaves no port taken; the port goes to the next handle that
// asks for it.
TEST_P(LatePortRequest, LeavesNoPortTaken) {
  const DWORD code = GetParam();
  std::future<Result> late;
  ASSERT_NO_FATAL_FAILURE(late_request(&late, [&](HANDLE old_handle) {
    int32_t port = kPort;
    return code == IOCTL_BIND_PORT ? call(old_handle, code, &port, 4, 0) : call(old_handle, code, nullptr, 0, 4);
  }));
  EXPECT_FALSE(late.get().ok);
  ASSERT_TRUE(driver_holds(0));
  for (int p = CREATE_PORT_BEGIN; p < PORT_COUNT; ++p) EXPECT_FALSE(port_taken(p)) << p;
  EXPECT_TRUE(bindable(kPort));
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, LatePortRequest,
                         ::testing::Values(DWORD(IOCTL_GET_FREE_PORT), DWORD(IOCTL_CREATE_PORT),
                                           DWORD(IOCTL_BIND_PORT)),
                         [](const ::testing::TestParamInfo<DWORD> &i) {
                           return std::string(i.param == IOCTL_GET_FREE_PORT ? "FreePort"
                                              : i.param == IOCTL_CREATE_PORT ? "CreatePort"
                                                                             : "Bind");
                         });

class WaitingRequest : public PortRace, public ::testing::WithParamInterface<Taken> {};

// A request of a handle that waits for the peer, with a long time-out, as
// another thread closes the handle: the handle's clean-up ends the wait, and
// the request fails with its handle, not at its time-out.
TEST_P(WaitingRequest, EndsWithItsHandle) {
  const Taken what = GetParam();
  play_the_peer();
  bind(h, kPort);
  HANDLE old_handle = h;
  auto waiting = std::async(std::launch::async, [&, old_handle] { return take(old_handle, what, 30000); });
  ASSERT_TRUE(driver_holds(1));
  close_own_handle();
  Result got = waiting.get();
  EXPECT_FALSE(got.ok);
  if (what == Taken::kBlock) EXPECT_EQ(word_at(got, 12), LOCAL_APP_EXIT);
  // A time-out would have written its status.
  if (what == Taken::kDatagram) EXPECT_EQ(uint32_t(word_at(got, 20)), 0xAAAAAAAAu);
  EXPECT_FALSE(logged("Timed out["));
  EXPECT_TRUE(driver_holds(0));
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, WaitingRequest,
                         ::testing::Values(Taken::kBlock, Taken::kDatagram, Taken::kConnect),
                         [](const ::testing::TestParamInfo<Taken> &i) {
                           return std::string(i.param == Taken::kBlock      ? "Receive"
                                              : i.param == Taken::kDatagram ? "DatagramReceive"
                                                                            : "Accept");
                         });

// A receive of a handle, held before it reads its time-out (its first
// taking found nothing) while the handle closes, the port goes to a new
// handle and the new handle's first entry is filed: it takes nothing, and
// the new handle's receive gets that entry.
TEST_F(PortRace, ReceiveOfAClosedHandleTakesNothingOfTheNextBinding) {
  play_the_peer();
  bind(h, kPort);
  const char kPoint[] = "wdf.retrieve_input";
  machine.fault(kPoint, sim::FaultRule::holding());
  HANDLE old_handle = h;
  auto late = std::async(std::launch::async, [&, old_handle] { return take(old_handle, Taken::kBlock, 30000); });
  ASSERT_TRUE(sim::wait_held(machine.dir(), kPoint, 1, 60000));
  close_own_handle();
  HANDLE next = open_bound(kPort);
  file(GPUTXF_udp_data, kOffset, 10);
  sim::clear_fault(machine.dir(), kPoint);
  Result old = late.get();
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(word_at(old, 12), LOCAL_APP_EXIT);
  Result own = take(next, Taken::kDatagram, 30000);
  EXPECT_TRUE(own.ok);
  CloseHandle(next);
  EXPECT_EQ(answers(Taken::kDatagram, kOffset), 1);
}

// A receive that takes a block entry as the peer starts its rings afresh,
// the restart's clean-up coming while the receive stands inside udp_lock:
// the taking is one step, wholly before the clean-up, which forgets what it
// recorded. No record of the gone peer's block is left, and giving the
// block back answers nothing on the fresh ring.
TEST_F(PortRace, TakingIsOneStepAgainstThePeersRestart) {
  play_the_peer();
  one_heartbeat();
  if (HasFatalFailure()) return;
  bind(h, kPort);
  connect_to_peer(kPort);
  file(GPUTXF_tx_data, kOffset, 0);
  if (HasFatalFailure()) return;
  std::future<Result> taking;
  {
    LockHold inside([&](const void *lock) { return lock == &xi->udp_lock; });
    taking = std::async(std::launch::async, [&] { return take(h, Taken::kBlock); });
    ASSERT_TRUE(inside.wait_held());
    restart_the_peer();
    for (int i = 0; i < 6000 && !sim::kernel::spin_lock_awaited(&xi->udp_lock); ++i) Sleep(10);
    ASSERT_TRUE(sim::kernel::spin_lock_awaited(&xi->udp_lock));
    // Should the taking come back for udp_lock, it waits until the clean-up is over.
    LockHold again([&](const void *lock) { return lock == &xi->udp_lock; }, LockHold::kShortOf);
    inside.let_go();
    for (int i = 0; i < 6000 && peer.rsp_prod() != 1; ++i) Sleep(10);
    ASSERT_EQ(peer.rsp_prod(), 1u);
  }
  Result got = taking.get();
  EXPECT_TRUE(got.ok);
  KeFlushQueuedDpcs();
  EXPECT_EQ(records(kPort), 0u);
  EXPECT_EQ(ReadULongNoFence(&xi->rx_nums_user[kPort]), ReadULongNoFence(&xi->rx_nums[kPort]));
  uint64_t addr = address(got, Taken::kBlock);
  EXPECT_FALSE(call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &addr, 8, 4).ok);
  EXPECT_EQ(peer.rsp_prod(), 1u);
}

// A send of a connected port whose block waits in the queue for room, the
// peer starting its rings afresh once the send has made its checks: the
// checks and the queuing are one step, so the send is wholly before the
// restart's clean-up, which drops it from the queue and leaves its block
// unsent. (A send that came back for the queue's lock after its checks is
// held until the clean-up is over.)
TEST_F(PortRace, SendChecksAndQueuesInOneStep) {
  play_the_peer();
  bind(h, kPort);
  connect_to_peer(kPort);
  one_heartbeat();
  if (HasFatalFailure()) return;
  PeerOfTxRing own{pair->bar(3)};
  // Without room for blocks the send's block waits in the queue.
  for (uint32_t i = 0; i < 8192 - 256; ++i)
    ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
  uint64_t block = new_block(h, 64);
  ASSERT_NE(block, 0u);
  uint32_t offset = offset_of(h, block);
  std::future<Result> sent;
  {
    std::atomic<int> takes{0};
    LockHold again([&](const void *lock) { return lock == &xi->tx_queue_lock && ++takes == 2; },
                   LockHold::kShortOf);
    sent = std::async(std::launch::async, [&] {
      input_tx_info tx{block, 64, 0};
      return call(h, IOCTL_TX, &tx, sizeof(tx), 4);
    });
    for (int i = 0; i < 6000 && sent.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
                    !again.held();
         ++i) {
    }
    restart_the_peer();
    for (int i = 0; i < 6000 && peer.rsp_prod() != 1; ++i) Sleep(10);
    ASSERT_EQ(peer.rsp_prod(), 1u);
  }
  Result tx = sent.get();
  KeFlushQueuedDpcs();
  EXPECT_TRUE(tx.ok);
  EXPECT_EQ(word_at(tx, 0), XFER_OK);
  UCHAR how = 0xFF;
  EXPECT_TRUE(block_record(kPort, offset, &how));
  EXPECT_EQ(how, BLOCK_UNSENT);
  EXPECT_EQ(ReadNoFence(&xi->tx_outstanding[kPort]), 0);
  for (uint32_t i = 0; i < own.req_prod(); ++i) {
    auto [src, dst, flags, at] = own.request(i);
    EXPECT_FALSE(flags == GPUTXF_tx_data && at == offset) << i;
  }
  close_own_handle();
  EXPECT_EQ(pool_in_use(), 0u);
}

// What this side pushes after the peer started both rings afresh and before
// this side has seen it: a request after an earlier session shorter than a
// ring or longer, or the answer to a block given back.
enum class Push { kRequestAfterAShortSession, kRequestAfterALongSession, kAnswer };

struct PushCase {
  const char *name;
  Push what;
  // The restart lands between the push's check of the shared index and its
  // store, rather than before the push.
  bool between;
};

void PrintTo(const PushCase &c, std::ostream *os) { *os << c.name; }

class PushBeforeTheRestartIsSeen : public PortRace, public ::testing::WithParamInterface<PushCase> {};

// Nothing is written or published on the fresh ring: a datagram is refused
// as on a full ring and its block stays its handle's, unsent, a connect
// fails, and an answer is owed to nobody. Then the restart is followed: the peer's heartbeat is
// the first thing answered, the own ring holds nothing of the earlier
// session, and the datagram goes out first.
TEST_P(PushBeforeTheRestartIsSeen, LandsOnlyOnTheRingAsFollowed) {
  const Push what = GetParam().what;
  play_the_peer();
  one_heartbeat();
  if (HasFatalFailure()) return;
  bind(h, kPort);
  HANDLE other = open_bound(7);
  PeerOfTxRing own{pair->bar(3)};
  uint64_t datagram = new_block(other, 64);
  ASSERT_NE(datagram, 0u);
  uint32_t offset = offset_of(other, datagram);
  uint64_t given_back = 0;
  if (what == Push::kRequestAfterAShortSession) {
    uint64_t earlier = new_block(h, 64);
    ASSERT_TRUE(send_datagram(h, kPort, 9, earlier, 64));
  } else if (what == Push::kRequestAfterALongSession) {
    const uint32_t kSession = 20001;
    for (uint32_t done = 0; done < kSession;) {
      uint32_t n = std::min<uint32_t>(4096, kSession - done);
      for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(VGPU_PutCbOnRing(xi, 5, 9, GPUTXF_exit_data, 0, 0, NOTIFY_TESTED));
      own.answer(n, GPURXF_exit_reply, CONTROL_PORT);
      sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
      done += n;
    }
    ASSERT_EQ(own.req_prod(), kSession);
  } else {
    file(GPUTXF_udp_data, kOffset, 10);
    if (HasFatalFailure()) return;
    Result got = take(h, Taken::kDatagram);
    ASSERT_TRUE(got.ok);
    given_back = address(got, Taken::kDatagram);
  }
  auto push = [&] {
    if (what == Push::kAnswer) return call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &given_back, 8, 4).ok;
    return send_datagram(other, 7, 9, datagram, 64);
  };
  bool pushed = false;
  if (GetParam().between) {
    // The push's first barrier stands between its check and its store.
    std::atomic<bool> landed{false};
    sim::kernel::set_barrier_hook([&] {
      if (sim::kernel::current_client() && !landed.exchange(true)) restart_rings_unseen();
    });
    pushed = push();
    sim::kernel::set_barrier_hook(nullptr);
    ASSERT_TRUE(landed.load());
  } else {
    restart_rings_unseen();
    pushed = push();
  }
  if (what == Push::kAnswer) {
    EXPECT_TRUE(pushed);
  } else {
    EXPECT_FALSE(pushed);
    UCHAR how = 0xFF;
    EXPECT_TRUE(block_record(7, offset, &how));
    EXPECT_EQ(how, BLOCK_UNSENT);
    // A connect is refused and says why.
    int32_t to = 9;
    EXPECT_FALSE(call(h, IOCTL_CONNECT, &to, 4, 0).ok);
    EXPECT_TRUE(logged("the connect request of port 6 did not go on the ring!"));
  }
  EXPECT_EQ(own.req_prod(), 0u);
  EXPECT_EQ(peer.rsp_prod(), 0u);
  ASSERT_NO_FATAL_FAILURE(fresh_heartbeat_answered());
  EXPECT_EQ(own.req_prod(), 0u);
  ASSERT_TRUE(send_datagram(other, 7, 9, datagram, 64));
  ASSERT_EQ(own.req_prod(), 1u);
  auto [src, dst, flags, at] = own.request(0);
  EXPECT_EQ(src, 7);
  EXPECT_EQ(flags, GPUTXF_udp_data);
  EXPECT_EQ(at, offset);
  CloseHandle(other);
}

INSTANTIATE_TEST_SUITE_P(
    HostilePeer, PushBeforeTheRestartIsSeen,
    ::testing::Values(PushCase{"RequestAfterAShortSession", Push::kRequestAfterAShortSession, false},
                      PushCase{"RequestAfterALongSession", Push::kRequestAfterALongSession, false},
                      PushCase{"Answer", Push::kAnswer, false},
                      PushCase{"RequestBetweenItsCheckAndItsStore", Push::kRequestAfterAShortSession, true},
                      PushCase{"AnswerBetweenItsCheckAndItsStore", Push::kAnswer, true}),
    [](const ::testing::TestParamInfo<PushCase> &i) { return std::string(i.param.name); });

// A side that has taken the peer's datagrams, and pushed and answered
// nothing since the rings started: its producer indexes are still the fresh
// ring's.
struct TakenOnlyCase {
  const char *name;
  uint32_t taken;    // datagrams of the earlier session the consumer took
  bool back_unseen;  // the first is given back before the restart is seen, else after
  // The restart lands as the consumer, the last datagram taken, asks to be
  // woken for the next request, rather than after the pass.
  bool at_the_ask;
  // The restart lands between the check of the give-back's answer and its
  // store, where the fresh ring's answer index holds what this side left.
  bool at_the_answer = false;
};

void PrintTo(const TakenOnlyCase &c, std::ostream *os) { *os << c.name; }

class RestartAfterRequestsTakenOnly : public PortRace, public ::testing::WithParamInterface<TakenOnlyCase> {};

// The peer starts its rings afresh and asks for a heartbeat: the restart is
// seen. The peer's first fresh request is read and answered, and the peer is
// not judged broken. No datagram of the earlier session is handed out, and
// the one the client took and gives back puts nothing on the fresh ring,
// given back before the restart is seen or after. The fresh session's own
// datagram comes through and is answered.
TEST_P(RestartAfterRequestsTakenOnly, IsSeenAndFollowed) {
  const TakenOnlyCase &c = GetParam();
  play_the_peer();
  bind(h, kPort);
  file(GPUTXF_udp_data, kOffset, 10);
  if (HasFatalFailure()) return;
  Result first = take(h, Taken::kDatagram);
  ASSERT_TRUE(first.ok);
  uint64_t earlier = address(first, Taken::kDatagram);
  std::atomic<int> asks{0};
  if (c.at_the_ask) {
    // The consumer's second take of rsp_lock in its pass: the first looks
    // for a restart, the second stores req_event.
    sim::kernel::set_lock_hook([&](const void *lock) {
      if (lock == &xi->rsp_lock && !sim::kernel::current_client() && ++asks == 2) restart_rings_unseen();
    });
  }
  for (uint32_t i = 1; i < c.taken; ++i) {
    file(GPUTXF_udp_data, kOffset + 64 * i, 10);
    if (HasFatalFailure()) break;
  }
  sim::kernel::set_lock_hook(nullptr);
  if (HasFatalFailure()) return;
  PeerOfTxRing own{pair->bar(3)};
  ASSERT_EQ(own.req_prod(), 0u);
  ASSERT_EQ(peer.rsp_prod(), 0u);
  if (c.at_the_ask) ASSERT_GE(asks.load(), 2);
  else if (!c.at_the_answer) restart_rings_unseen();
  if (c.back_unseen) {
    std::atomic<bool> landed{false};
    if (c.at_the_answer) {
      sim::kernel::set_barrier_hook([&] {
        if (sim::kernel::current_client() && !landed.exchange(true)) restart_rings_unseen();
      });
    }
    EXPECT_TRUE(call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &earlier, 8, 4).ok);
    sim::kernel::set_barrier_hook(nullptr);
    if (c.at_the_answer) ASSERT_TRUE(landed.load());
    EXPECT_EQ(peer.rsp_prod(), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(fresh_heartbeat_answered());
  if (!c.back_unseen) {
    EXPECT_FALSE(call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &earlier, 8, 4).ok);
    EXPECT_EQ(peer.rsp_prod(), 1u);
  }
  // The next entry handed out is the fresh session's.
  const uint32_t kFresh = kOffset + 4096;
  file(GPUTXF_udp_data, kFresh, 10);
  if (HasFatalFailure()) return;
  Result fresh = take(h, Taken::kDatagram);
  ASSERT_TRUE(fresh.ok);
  uint64_t rx_base = 0;
  memcpy(&rx_base, call(IOCTL_GET_MAPPED_ADDR, nullptr, 0, 32).out.data() + 16, 8);
  EXPECT_EQ(address(fresh, Taken::kDatagram) - rx_base, kFresh);
  uint64_t mine = address(fresh, Taken::kDatagram);
  EXPECT_TRUE(call(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &mine, 8, 4).ok);
  EXPECT_EQ(peer.rsp_prod(), 2u);
  EXPECT_EQ(answers(Taken::kDatagram, kFresh), 1);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, RestartAfterRequestsTakenOnly,
                         ::testing::Values(TakenOnlyCase{"OneTakenGivenBackUnseen", 1, true, false},
                                           TakenOnlyCase{"TwoTakenGivenBackUnseen", 2, true, false},
                                           TakenOnlyCase{"OneTakenGivenBackAfter", 1, false, false},
                                           TakenOnlyCase{"TwoTakenGivenBackAfter", 2, false, false},
                                           TakenOnlyCase{"TwoTakenRestartAsTheConsumerAsksForMore", 2, false, true},
                                           TakenOnlyCase{"OneTakenRestartBetweenTheAnswersCheckAndItsStore", 1, true,
                                                         false, true}),
                         [](const ::testing::TestParamInfo<TakenOnlyCase> &i) { return std::string(i.param.name); });

// ---- each port's connection ----

// One state of port 6's connection (idle, accepting, asked by the peer's
// port, connecting to it, connected) and the events that reach it: the
// peer's requests, replies and exits, the handle's requests and clean-up,
// the peer VM's restart and power-off.
struct ConnCase;

class Connection : public PortRace, public ::testing::WithParamInterface<size_t> {
 public:
  static const std::vector<ConnCase> &cases();

 protected:
  void TearDown() override {
    for (HANDLE o : others) CloseHandle(o);
    PortRace::TearDown();
  }
  bool connect(HANDLE handle, int32_t to) { return call(handle, IOCTL_CONNECT, &to, 4, 0).ok; }
  // Requests of `flags` on the own ring from port 6 to the peer's port `to`.
  int requests_to(uint16_t flags, int16_t to) {
    PeerOfTxRing own{pair->bar(3)};
    int n = 0;
    for (uint32_t i = 0; i < own.req_prod(); ++i) {
      auto [src, dst, f, at] = own.request(i);
      n += f == flags && src == kPort && dst == to;
    }
    return n;
  }
  // Answers of `kind` on the peer's ring.
  int answered(int16_t kind) {
    int n = 0;
    for (uint32_t i = 0; i < peer.rsp_prod(); ++i) n += std::get<2>(peer.response(i)) == kind;
    return n;
  }
  // The connect reply of the peer's port `from` for port 6, read.
  void reply(int16_t from) {
    PeerOfTxRing own{pair->bar(3)};
    own.respond(from, kPort, GPURXF_connect_reply);
    sim::kernel::run_at_dispatch([&] { vGPU_TxBufferGC(xi); });
  }
  // A connect of the own handle to the peer's port 9 that saw no reply in time.
  void unanswered_connect() {
    EXPECT_FALSE(connect(h, 9));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));
  }
  // An accept of the own handle that waits for the peer to ask.
  void accept_waiting() {
    HANDLE handle = h;
    pending = std::async(std::launch::async, [this, handle] {
      uint32_t ms = 30000;
      return call(handle, IOCTL_ACCEPT, &ms, 4, 0);
    });
    for (int i = 0; i < 6000 && connection(kPort) != CONN_ACCEPTING; ++i) Sleep(10);
    ASSERT_EQ(connection(kPort), CONN_ACCEPTING);
  }
  // An accept of the own handle held short of taking the connect request
  // that the peer's port 9 filed for it.
  std::unique_ptr<LockHold> accept_held_short_of_the_request() {
    PFILE_CONTEXT fc = last_opened();
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto hold = std::make_unique<LockHold>(
        [fc, steps](const void *lock) { return lock == &fc->hold_lock && ++*steps == 2; }, LockHold::kShortOf);
    accept_waiting();
    EXPECT_FALSE(connect_missed());
    EXPECT_TRUE(hold->wait_held());
    return hold;
  }
  // The peer's exit request from its port `from` for port 6, read and answered.
  void peer_exit(int16_t from) {
    uint32_t answers = peer.rsp_prod();
    peer.put(from, kPort, GPUTXF_exit_data, 0, 0);
    peer.publish();
    ASSERT_TRUE(deliver_and_wait(answers + 1));
    KeFlushQueuedDpcs();
  }
  std::vector<HANDLE> others;
  std::future<Result> pending;
};

struct ConnCase {
  const char *name;
  UCHAR from;   // bound idle, or connected to the peer's port 9 as an accept leaves it
  std::function<void(Connection *)> steps;
  UCHAR state;  // port 6's connection afterwards
  int exits;    // exit requests of port 6 to the peer's port 9
  int missed;   // answers as missed on the peer's ring
  bool taken;   // port 6 is still taken
  bool flagged; // the peer side of port 6 is marked exited
};

const std::vector<ConnCase> &Connection::cases() {
  using C = Connection;
  static const std::vector<ConnCase> table = {
      // A connect unanswered in its time, the handle closed, the reply read
      // then: the session the peer accepted gets its exit.
      {"LateReplyAfterTheCleanUp", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->close_own_handle();
         t->reply(9);
       },
       CONN_IDLE, 1, 0, false, false},
      // The same with the port bound anew before the reply is read: the new
      // handle's connect asks the peer, joined to nothing of the old session.
      {"LateReplyAfterTheCleanUpWithThePortBoundAnew", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->close_own_handle();
         HANDLE next = t->open_bound(kPort);
         t->others.push_back(next);
         t->reply(9);
         int asked = t->requests_to(GPUTXF_connect_data, 9);
         EXPECT_FALSE(t->connect(next, 9));
         EXPECT_EQ(t->requests_to(GPUTXF_connect_data, 9), asked + 1);
       },
       CONN_CONNECTING, 1, 0, true, false},
      // The peer's connect request filed for an accept held short of taking
      // it as the handle closes: answered as missed, the peer's port is told
      // nothing more and the port is free at once.
      {"CleanUpAsTheAcceptIsHeldShortOfTakingTheRequest", CONN_IDLE,
       [](C *t) {
         auto hold = t->accept_held_short_of_the_request();
         ASSERT_TRUE(hold->held());
         EXPECT_EQ(t->connection(kPort), CONN_ASKED);
         t->close_own_handle();
         hold->let_go();
         EXPECT_FALSE(t->pending.get().ok);
         EXPECT_TRUE(t->driver_holds(0));
       },
       CONN_IDLE, 0, 1, false, false},
      // A receive of the handle takes the request the accept was asked
      // before the accept does: the peer's connect is answered as missed,
      // and the port accepts afresh.
      {"ReceiveTakesTheRequestBeforeTheAccept", CONN_IDLE,
       [](C *t) {
         auto hold = t->accept_held_short_of_the_request();
         ASSERT_TRUE(hold->held());
         uint32_t ms = 1000;
         t->call(t->h, IOCTL_RX, &ms, 4, 16);
         EXPECT_EQ(t->answered(GPUIF_RSP_FOR_MISSED), 1);
         hold->let_go();
         EXPECT_FALSE(t->pending.get().ok);
         EXPECT_EQ(t->connection(kPort), CONN_IDLE);
         t->accept_waiting();
         EXPECT_FALSE(t->connect_missed());
         EXPECT_TRUE(t->pending.get().ok);
       },
       CONN_CONNECTED, 0, 1, true, false},
      // An accept refused for a missing input leaves the peer nothing to ask.
      {"AcceptRefusedForAMissingInput", CONN_IDLE,
       [](C *t) {
         EXPECT_FALSE(t->call(IOCTL_ACCEPT, nullptr, 0, 0).ok);
         EXPECT_TRUE(t->connect_missed());
       },
       CONN_IDLE, 0, 1, true, false},
      {"ConnectRequestWithoutAnAccept", CONN_IDLE,
       [](C *t) { EXPECT_TRUE(t->connect_missed()); },
       CONN_IDLE, 0, 1, true, false},
      {"AcceptAnsweredByAConnectRequest", CONN_IDLE,
       [](C *t) {
         t->accept_waiting();
         EXPECT_FALSE(t->connect_missed());
         EXPECT_TRUE(t->pending.get().ok);
         EXPECT_EQ(t->answered(GPURXF_connect_reply), 1);
         EXPECT_EQ(peer_port_of(t->xi, kPort), 9);
       },
       CONN_CONNECTED, 0, 0, true, false},
      // An accept waiting as the peer VM goes waits on for the next one.
      {"AcceptWaitingAsThePeerPowersOff", CONN_IDLE,
       [](C *t) {
         t->accept_waiting();
         t->power_off_notice();
         EXPECT_EQ(t->connection(kPort), CONN_ACCEPTING);
         t->peer.produced = 0;
         t->channel_ready(1);
         EXPECT_FALSE(t->connect_missed());
         EXPECT_TRUE(t->pending.get().ok);
       },
       CONN_CONNECTED, 0, 0, true, false},
      // A reply read after its connect's wait connects the port, and the
      // next connect to that peer port takes the session without asking.
      {"ReplyAfterTheWaitTakenByTheNextConnect", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->reply(9);
         int asked = t->requests_to(GPUTXF_connect_data, 9);
         EXPECT_TRUE(t->connect(t->h, 9));
         EXPECT_EQ(t->requests_to(GPUTXF_connect_data, 9), asked);
       },
       CONN_CONNECTED, 0, 0, true, false},
      {"ReplyOfAnotherPeerPort", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->reply(10);
         EXPECT_EQ(t->requests_to(GPUTXF_exit_data, 10), 1);
       },
       CONN_CONNECTING, 0, 0, true, false},
      // A connect the peer never accepted (its answer as missed names no
      // port) leaves the port free to accept; a reply that comes only then
      // is for no session of the port and gets its exit.
      {"AcceptAfterAnUnansweredConnect", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->accept_waiting();
         EXPECT_FALSE(t->connect_missed());
         EXPECT_TRUE(t->pending.get().ok);
         EXPECT_EQ(t->answered(GPURXF_connect_reply), 1);
       },
       CONN_CONNECTED, 0, 0, true, false},
      {"LateReplyWhileAnAcceptWaits", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->accept_waiting();
         t->reply(9);
         EXPECT_EQ(t->connection(kPort), CONN_ACCEPTING);
         EXPECT_FALSE(t->connect_missed());
         EXPECT_TRUE(t->pending.get().ok);
       },
       CONN_CONNECTED, 1, 0, true, false},
      {"SecondReplyOfThePeerPort", CONN_IDLE,
       [](C *t) {
         t->unanswered_connect();
         t->reply(9);
         t->reply(9);
       },
       CONN_CONNECTED, 0, 0, true, false},
      {"ConnectToAnotherPeerPortWhileConnected", CONN_CONNECTED,
       [](C *t) {
         EXPECT_FALSE(t->connect(t->h, 10));
         EXPECT_EQ(t->requests_to(GPUTXF_connect_data, 10), 0);
       },
       CONN_CONNECTED, 0, 0, true, false},
      // A session's clean-up tells the peer and waits for its exit.
      {"CleanUpOfASession", CONN_CONNECTED,
       [](C *t) { t->close_own_handle(); },
       CONN_CONNECTED, 1, 0, true, false},
      {"PeersExitAfterTheCleanUp", CONN_CONNECTED,
       [](C *t) {
         t->close_own_handle();
         t->peer_exit(9);
       },
       CONN_IDLE, 1, 0, false, true},
      {"PeersExit", CONN_CONNECTED,
       [](C *t) { t->peer_exit(9); },
       CONN_CONNECTED, 0, 0, true, true},
      // An exit of a session the port no longer has, or never had.
      {"ExitOfAnotherPeerPort", CONN_CONNECTED,
       [](C *t) { t->peer_exit(10); },
       CONN_CONNECTED, 0, 0, true, false},
      {"ExitOfASessionTheBindingNeverHad", CONN_IDLE,
       [](C *t) { t->peer_exit(9); },
       CONN_IDLE, 0, 0, true, false},
      // The peer's notice for a port it refused a datagram from.
      {"ExitNamingThePortItself", CONN_IDLE,
       [](C *t) { t->peer_exit(kPort); },
       CONN_IDLE, 0, 0, true, true},
      {"PeersRestart", CONN_CONNECTED,
       [](C *t) {
         t->one_heartbeat();
         t->restart_the_peer();
         ASSERT_TRUE(t->deliver_and_wait(1));
         KeFlushQueuedDpcs();
       },
       CONN_IDLE, 0, 0, true, true},
      {"PeersPowerOff", CONN_CONNECTED,
       [](C *t) { t->power_off_notice(); },
       CONN_IDLE, 0, 0, true, true},
  };
  return table;
}

TEST_P(Connection, EndsAsThePeerExpects) {
  const ConnCase &c = cases()[GetParam()];
  play_the_peer();
  bind(h, kPort);
  if (c.from == CONN_CONNECTED) connect_to_peer(kPort);
  c.steps(this);
  if (HasFatalFailure()) return;
  EXPECT_EQ(connection(kPort), c.state);
  EXPECT_EQ(requests_to(GPUTXF_exit_data, 9), c.exits);
  EXPECT_EQ(answered(GPUIF_RSP_FOR_MISSED), c.missed);
  EXPECT_EQ(port_taken(kPort), c.taken);
  EXPECT_EQ(ReadNoFence16(&xi->exit_flag[kPort]) == 1, c.flagged);
}

INSTANTIATE_TEST_SUITE_P(HostilePeer, Connection, ::testing::Range(size_t(0), Connection::cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           return std::string(Connection::cases()[i.param].name);
                         });

}  // namespace
