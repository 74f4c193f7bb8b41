// The adapter and address reports against the machine's network adapters,
// with golden texts.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/network/adapter_report.h"
#include "monitor/network/address_report.h"
#include "report_fixture.h"

using namespace monitor_test;

namespace {

// MAC addresses of the two Xen PV adapters in small_network; every expected report item in this
// file starts with one of them.
const char kA[] = "00:16:3e:5a:00:01", kB[] = "00:16:3e:5a:00:02";

// Builds an adapter's interface counters. The reports show them as
// "<out_octets:in_octets>-<out_ucast+out_nucast:in_ucast>". For example, counters(5000, 7000, 40,
// 2, 50, ...) appears as "<5000:7000>-<42:50>". The two discard counts only feed the networkloss
// sum.
sim::json counters(uint64_t out_octets, uint64_t in_octets, uint64_t out_ucast, uint64_t out_nucast, uint64_t in_ucast,
                   uint64_t in_discards, uint64_t out_discards) {
  return {{"out_octets", out_octets}, {"in_octets", in_octets}, {"out_ucast", out_ucast},
          {"out_nucast", out_nucast}, {"in_ucast", in_ucast},   {"in_discards", in_discards},
          {"out_discards", out_discards}};
}

// A: connected, with a gateway and three addresses (and ::1, never reported);
// B: disconnected, without a gateway; W: a wireless adapter; the loopback
// interface's discards never count.
sim::json small_network(uint64_t a_out_octets = 5000, uint64_t a_in_discards = 3) {
  // The default parameters give A's "<5000:...>" and the loss "15:18". The in_discards are 3 + 5 +
  // 7 = 15 and the out_discards are 4 + 6 + 8 = 18. These sums take in the disconnected and
  // wireless adapters, while the loopback's 1000s are left out.
  return {{"adapters",
           {{{"index", 11}, {"mac", kA}, {"description", "Xen PV Network Device #0"}, {"ipv4", {"10.0.0.5"}},
             {"gateway", "10.0.0.1"}, {"ipv6", {"fe80::216:3eff:fe5a:1", "2001:db8::5", "::1"}},
             {"counters", counters(a_out_octets, 7000, 40, 2, 50, a_in_discards, 4)}},
            {{"index", 12}, {"mac", kB}, {"description", "Xen PV Network Device #1"}, {"ipv4", {"192.168.1.20"}},
             {"gateway", "0.0.0.0"}, {"connected", false}, {"counters", counters(100, 200, 1, 0, 2, 5, 6)}},
            {{"index", 13}, {"type", 71}, {"mac", "00:16:3e:5a:00:03"}, {"description", "Wireless"},
             {"ipv4", {"172.16.0.2"}}, {"counters", counters(0, 0, 0, 0, 0, 7, 8)}}}},
          {"loopback_counters", counters(0, 0, 0, 0, 0, 1000, 1000)}};
}

// Formats the i-th MAC with a two-digit hex last byte, so i = 8 gives "00:16:3e:00:01:08". The
// 18-byte buffer holds the 17 characters and the terminator.
std::string mac_of(int i) {
  char mac[18];
  snprintf(mac, sizeof(mac), "00:16:3e:00:01:%02x", i);
  return mac;
}

using NetworkReport = ReportTest;

// Bit 4 of g_exinfo puts A's gateway in place of "0", and bit 8 adds the networkloss key, so 12
// gives both. B always shows "0" because its gateway is 0.0.0.0. The wireless adapter never
// appears in vif.
TEST_F(NetworkReport, AdapterReportGatewaysAndLoss) {
  const std::string a = "[00:16:3e:5a:00:01-1-10.0.0.5-0-<5000:7000>-<42:50>]";
  const std::string a_gw = "[00:16:3e:5a:00:01-1-10.0.0.5-10.0.0.1-<5000:7000>-<42:50>]";
  const std::string b = "[00:16:3e:5a:00:02-1-192.168.1.20-0-<100:200>-<1:2>]";
  struct Case {
    const char *name;
    const ReportBuild *build;
    LONG exinfo;
    uint64_t a_out_octets, a_in_discards;
    std::string vif;
    // nullopt means the networkloss key must not be written at all.
    std::optional<std::string> loss;
  } cases[] = {
      {"no extended bits", &kCurrentBuild, 0, 5000, 3, a + b, std::nullopt},
      {"gateways", &kCurrentBuild, 4, 5000, 3, a_gw + b, std::nullopt},
      {"packet loss", &kCurrentBuild, 8, 5000, 3, a + b, "15:18"},
      {"both", &kCurrentBuild, 12, 5000, 3, a_gw + b, "15:18"},
      {"counters beyond 32 bits", &kCurrentBuild, 0, 4294967296ull + 5000, 3,
       "[00:16:3e:5a:00:01-1-10.0.0.5-0-<4294972296:7000>-<42:50>]" + b, std::nullopt},
      {"a loss sum beyond 32 bits", &kCurrentBuild, 8, 5000, 4294967296ull + 3, a + b, "4294967311:18"},
      {"Server 2003-era build, both", &kServer2003Build, 12, 5000, 3, a_gw + b, "15:18"},
      {"Server 2003-era build, 32-bit counters", &kServer2003Build, 0, 4294967296ull + 5000, 3, a + b,
       std::nullopt},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Set before boot, the build decides the counter width. The current build reports 4294967296 +
    // 5000 in full, while the Server 2003-era build reports only its low 32 bits, 5000.
    g_reportBuild = c.build;
    boot(small_network(c.a_out_octets, c.a_in_discards));
    // The exinfo bits are read at report time, so they are set after boot and before
    // do_network_proc.
    WriteShared(&g_exinfo, c.exinfo);
    ASSERT_EQ(do_network_proc(h), 0);
    EXPECT_EQ(key("control/zyr/vif"), c.vif);
    EXPECT_EQ(key("control/zyr/vif_extra1"), "0");
    // With bit 8 and in_discards of 4294967296 + 3, the sum 4294967311 must not wrap at 32 bits.
    EXPECT_EQ(store->read("control/zyr/networkloss"), c.loss);
  }
}

// Seven adapter items fit in vif, and the eighth goes to vif_extra1. Each item reads
// "<100i:200i>-<4:5>" because out_ucast 3 plus out_nucast 1 gives 4.
TEST_F(NetworkReport, EightAdaptersSplitOverVifAndVifExtra1) {
  sim::json adapters = sim::json::array();
  std::string expected;
  for (int i = 1; i <= 8; ++i) {
    std::string ip = "10.0.1." + std::to_string(i);
    adapters.push_back({{"index", 20 + i}, {"mac", mac_of(i)}, {"ipv4", {ip}},
                        {"counters", counters(100 * i, 200 * i, 3, 1, 5, 0, 0)}});
    expected += "[" + mac_of(i) + "-1-" + ip + "-0-<" + std::to_string(100 * i) + ":" + std::to_string(200 * i) +
                ">-<4:5>]";
  }
  boot({{"adapters", adapters}});
  ASSERT_EQ(do_network_proc(h), 0);
  // The last '[' opens the eighth item, so the text before it is what vif must hold.
  size_t eighth = expected.rfind('[');
  EXPECT_EQ(key("control/zyr/vif"), expected.substr(0, eighth));
  EXPECT_EQ(key("control/zyr/vif_extra1"), expected.substr(eighth));
}

// With no adapter, or only one described as a loopback adapter, the report succeeds with vif "0".
// A failing adapter-list or interface-table read returns -1 and leaves vif with "<missing>"
// instead of "0".
TEST_F(NetworkReport, AdapterReportFailures) {
  struct Case {
    const char *name;
    sim::json machine;
    const char *fault;  // nullptr: none
    int result;
    std::string vif;
  } cases[] = {
      {"no adapter", sim::json::object(), nullptr, 0, "0"},
      {"only a loopback adapter",
       {{"adapters", {{{"index", 30}, {"mac", kA}, {"description", "Microsoft Loopback Adapter"}, {"ipv4", {"10.9.9.9"}}}}}},
       nullptr, 0, "0"},
      {"the adapter list cannot be read", small_network(), "iphlp.adapters_info", -1, "<missing>"},
      {"the interface table cannot be read", small_network(), "iphlp.if_table", -1, "<missing>"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    // The 31 is the error the failing call reports, as the log line checked below shows.
    if (c.fault) vm->fault(c.fault, {0, -1, 31});
    EXPECT_EQ(do_network_proc(h), c.result);
    EXPECT_EQ(key("control/zyr/vif"), c.vif);
  }
  // This runs on the last case's machine, where GetIfTable failed.
  EXPECT_TRUE(logged(*vm, "GetNicTh: GetIfTable failed with error: 31."));
  // A null handle is refused with -1 before anything is read.
  EXPECT_EQ(do_network_proc(NULL), -1);
}

// With bit 4 set, each of A's three addresses gets its own item with the gateway. The link-local
// address drops its zone. ::1 and the addresses of B and the wireless adapter are left out.
TEST_F(NetworkReport, AddressReport) {
  const std::string tail = "-10.0.0.1-<5000:7000>-<42:50>]";
  boot(small_network());
  WriteShared(&g_exinfo, 4);
  ASSERT_EQ(do_netinfo_proc(h), 0);
  // The link-local address without its zone; ::1 and the disconnected and
  // wireless adapters' addresses are not reported.
  EXPECT_EQ(key("control/zyr/netinfo"), std::string("[") + kA + "-1-10.0.0.5" + tail + "[" + kA +
                                            "-1-fe80::216:3eff:fe5a:1" + tail + "[" + kA + "-1-2001:db8::5" + tail);
  // The five overflow keys that receive no item are still written, as "0".
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(key("control/zyr/netinfo_" + std::to_string(k)), "0");
}

// The loop checks that netinfo and netinfo_1 to netinfo_5 each hold six consecutive addresses,
// covering 1 to 36 in order.
TEST_F(NetworkReport, FortyOneAddressesSixPerKey) {
  sim::json ips = sim::json::array();
  for (int i = 1; i <= 41; ++i) ips.push_back("10.1.0." + std::to_string(i));
  boot({{"adapters", {{{"index", 11}, {"mac", kA}, {"ipv4", ips}, {"counters", counters(1, 2, 3, 0, 4, 0, 0)}}}}});
  ASSERT_EQ(do_netinfo_proc(h), 0);
  for (int k = 0; k < 6; ++k) {
    std::string expected;
    for (int i = 6 * k + 1; i <= 6 * k + 6; ++i)
      expected += std::string("[") + kA + "-1-10.1.0." + std::to_string(i) + "-0-<1:2>-<3:4>]";
    // Key 0 is netinfo itself, and the others are numbered netinfo_k.
    EXPECT_EQ(key(k ? "control/zyr/netinfo_" + std::to_string(k) : "control/zyr/netinfo"), expected);
  }
}

// Six items of the longest texts do not fit one write: the key takes five.
TEST_F(NetworkReport, AddressReportCutAtTheStoreLimit) {
  // Six IPv6 texts of the longest form, each 39 characters.
  sim::json ips = sim::json::array();
  for (int i = 1; i <= 6; ++i) ips.push_back("fd00:ffff:ffff:ffff:ffff:ffff:ffff:fff" + std::to_string(i));
  // UINT64 maximum. The unicast sum big/2 + big/2 comes to 18446744073709551614, one less than it.
  const uint64_t big = 18446744073709551615ull;
  boot({{"adapters",
         {{{"index", 11}, {"mac", kA}, {"ipv4", sim::json::array()}, {"ipv6", ips}, {"gateway", "192.168.100.100"},
           {"counters", counters(big, big, big / 2, big / 2, big, 0, 0)}}}}});
  WriteShared(&g_exinfo, 4);
  ASSERT_EQ(do_netinfo_proc(h), 0);
  std::string expected;
  // Only five of the six items are expected, because a sixth item of this length would overrun one
  // store write.
  for (int i = 1; i <= 5; ++i)
    expected += std::string("[") + kA + "-1-fd00:ffff:ffff:ffff:ffff:ffff:ffff:fff" + std::to_string(i) +
                "-192.168.100.100-<18446744073709551615:18446744073709551615>-<18446744073709551614:18446744073709551615>]";
  EXPECT_EQ(key("control/zyr/netinfo"), expected);
}

// An adapter without IPv4 (no IfIndex on the Server 2003-era stack) is
// reported under its IPv6 interface, with that interface's counters; an
// adapter whose state cannot be read is left out, and only it.
TEST_F(NetworkReport, AddressReportOfAnAdapterWithoutIPv4) {
  // A's three items, each carrying the gateway since bit 4 is set below.
  const std::string a = std::string("[") + kA + "-1-10.0.0.5-10.0.0.1-<5000:7000>-<42:50>]" + "[" + kA +
                        "-1-fe80::216:3eff:fe5a:1-10.0.0.1-<5000:7000>-<42:50>]" + "[" + kA +
                        "-1-2001:db8::5-10.0.0.1-<5000:7000>-<42:50>]";
  // B has only IPv6 and reports its own interface's counters: 300:400, and 5 + 1 = 6 against 7.
  const std::string v6 = std::string("[") + kB + "-1-2001:db8::7-0-<300:400>-<6:7>]";
  sim::json network = small_network();
  // Replaces B with an IPv6-only adapter at interface index 14.
  network["adapters"][1] = {{"index", 14}, {"mac", kB}, {"ipv6", {"2001:db8::7"}},
                            {"counters", counters(300, 400, 5, 1, 7, 0, 0)}};
  struct Case {
    const char *name;
    int if_entry_failures;  // of the first GetIfEntry calls
    std::string netinfo;
  } cases[] = {
      {"both adapters", 0, a + v6},
      {"the first adapter's row cannot be read", 1, v6},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(network);
    WriteShared(&g_exinfo, 4);
    // Failing only the first GetIfEntry call drops A alone, and B is still reported.
    if (c.if_entry_failures) vm->fault("iphlp.if_entry", {0, c.if_entry_failures, 31});
    ASSERT_EQ(do_netinfo_proc(h), 0);
    EXPECT_EQ(key("control/zyr/netinfo"), c.netinfo);
  }
}

// A failing address list or interface table gives -1 and leaves netinfo unwritten. If every
// GetIfEntry call fails, the result is still 0 with netinfo "0", and only the interface-table
// failure is logged.
TEST_F(NetworkReport, AddressReportFailures) {
  struct Case {
    const char *point;
    int result;
    const char *netinfo;
    const char *logged;
  } cases[] = {
      {"iphlp.adapters_addresses", -1, "<missing>", nullptr},
      // No adapter's state can be read: none is reported.
      {"iphlp.if_entry", 0, "0", nullptr},
      {"iphlp.if_table", -1, "<missing>", "do_netinfo_proc: Get throughput info failed."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.point);
    boot(small_network());
    vm->fault(c.point, {0, -1, 31});
    EXPECT_EQ(do_netinfo_proc(h), c.result);
    EXPECT_EQ(key("control/zyr/netinfo"), c.netinfo);
    if (c.logged) EXPECT_TRUE(logged(*vm, c.logged));
  }
}

}  // namespace
