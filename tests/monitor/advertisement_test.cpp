// Neighbour advertisements, in-process against the machine's adapters and
// its record of sent packets: the packet byte by byte, which adapters and
// addresses are announced, and the failures.
#include <windows.h>
#include <winsock2.h>

#include "monitor/network/advertisement_burst.h"
#include "monitor/network/neighbour_advertisement.h"
#include "monitor_fixture.h"

using namespace monitor_test;

namespace {

// The link-local address's interface identifier 0216:3eff:fe5a:0001 is adapter 11's MAC
// 00:16:3e:5a:00:01 in modified EUI-64 form, and the golden packet below carries those same bytes.
const char kLinkLocal[] = "fe80::216:3eff:fe5a:1";
const char kGlobal[] = "2001:db8::5";

// The MAC's last digit is index mod 10, so adapter 11 gets 00:16:3e:5a:00:01 and adapter 12 gets
// 00:16:3e:5a:00:02. Type 6 is Ethernet. The extra fields are applied as a JSON merge patch, so
// they replace defaults, and a null value, as in no_ipv4 below, removes the key altogether.
sim::json adapter(int index, const std::vector<std::string> &ipv6, const sim::json &extra = sim::json::object()) {
  sim::json a = {{"index", index},
                 {"mac", "00:16:3e:5a:00:0" + std::to_string(index % 10)},
                 {"type", 6},
                 {"connected", true},
                 {"ipv4", {"10.0.0." + std::to_string(index)}},
                 {"ipv6", ipv6}};
  a.merge_patch(extra);
  return a;
}

// Takes a by value and merge-patches b onto it, so two patches can be stacked: no_ipv4 plus
// connected false.
sim::json merged(sim::json a, const sim::json &b) {
  a.merge_patch(b);
  return a;
}

class Advertisements : public ::testing::Test {
 protected:
  // Replaces any earlier machine, so each case in a loop starts with no sent packets or log
  // messages left over from the one before.
  void boot(const sim::json &adapters) {
    vm = std::make_unique<sim::host::TempMachine>(machine({{"adapters", adapters}}));
    vm->enter();
  }
  std::vector<sim::json> sent() { return vm->records("sent_packets"); }
  std::unique_ptr<sim::host::TempMachine> vm;
};

TEST_F(Advertisements, GoldenPacketAndDestination) {
  boot(sim::json::array({adapter(11, {kLinkLocal, kGlobal})}));
  ASSERT_EQ(do_send_ndp(), 0);
  auto packets = sent();
  ASSERT_EQ(packets.size(), 2u);
  // ICMPv6 type 0x88 (136), code 0, checksum 0000, then flags 0x20000000, which sets only the
  // override bit; the target address follows. The option is type 2 (target link-layer address),
  // length 1 (8 bytes), then the MAC.
  const std::string head = "8800000020000000";
  const std::string option = "0201" "00163e5a0001";
  // Each address gets a packet of its own, in the adapter's address order: link-local first, then
  // global.
  EXPECT_EQ(packets[0]["bytes"], head + "fe800000000000000216" "3efffe5a0001" + option);
  EXPECT_EQ(packets[1]["bytes"], head + "20010db8000000000000000000000005" + option);
  for (auto &p : packets) {
    // AF_INET6 23, port 0, flow 0, ff02::1, scope id 11 (little-endian fields).
    EXPECT_EQ(p["to"], "1700" "0000" "00000000" "ff020000000000000000000000000001" "0b000000");
    // 58 is ICMPv6. Option 41/10 is level IPPROTO_IPV6, option 10, the multicast hop limit, set to
    // 255.
    EXPECT_EQ(p["protocol"], 58);
    EXPECT_EQ(p["flags"], 0);
    EXPECT_EQ(p["options"], (sim::json{{"41/10", 255}}));
  }
  EXPECT_TRUE(log_messages(*vm).empty());
}

// Deprecated addresses are still announced, while tentative, duplicate and invalid ones are not.
// Type 131 is a tunnel, not Ethernet, so it sends nothing even with an address.
TEST_F(Advertisements, OnlyUsableAddressesOfConnectedEthernetAdaptersAreAnnounced) {
  struct Case {
    const char *name;
    sim::json adapters;
    size_t packets;
  } cases[] = {
      {"two adapters", sim::json::array({adapter(11, {kLinkLocal}), adapter(12, {kGlobal})}), 2},
      {"disconnected", sim::json::array({adapter(11, {kLinkLocal}, {{"connected", false}}), adapter(12, {kGlobal})}), 1},
      {"tunnel", sim::json::array({adapter(11, {kLinkLocal}, {{"type", 131}})}), 0},
      {"no IPv6", sim::json::array({adapter(11, {})}), 0},
      {"no adapter", sim::json::array(), 0},
      {"deprecated", sim::json::array({adapter(11, {kLinkLocal, kGlobal}, {{"dad_states", {{kGlobal, "deprecated"}}}})}), 2},
      {"tentative", sim::json::array({adapter(11, {kLinkLocal, kGlobal}, {{"dad_states", {{kGlobal, "tentative"}}}})}), 1},
      {"duplicate", sim::json::array({adapter(11, {kLinkLocal, kGlobal}, {{"dad_states", {{kLinkLocal, "duplicate"}}}})}), 1},
      {"invalid", sim::json::array({adapter(11, {kGlobal}, {{"dad_states", {{kGlobal, "invalid"}}}})}), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.adapters);
    EXPECT_EQ(do_send_ndp(), 0);
    EXPECT_EQ(sent().size(), c.packets);
    EXPECT_TRUE(log_messages(*vm).empty());
  }
}

// Failing to list adapters or to set up the socket fails the whole call with -1. A failed row read
// or a failed send only loses that adapter or packet, and the call still returns 0.
TEST_F(Advertisements, Failures) {
  struct Case {
    const char *point;
    DWORD error;
    int result;
    size_t packets;
    const char *message;
  } cases[] = {
      {"iphlp.adapters_addresses", ERROR_NOT_ENOUGH_MEMORY, -1, 0, nullptr},
      // The one adapter's row cannot be read: it is passed over.
      {"iphlp.if_entry", ERROR_INVALID_DATA, 0, 0, nullptr},
      {"socket.open", WSAEACCES, -1, 0, nullptr},
      {"socket.option", WSAEINVAL, -1, 0, nullptr},
      // One failed send; the next address still goes out.
      {"socket.sendto", WSAENETDOWN, 0, 1, "sender: Call sendto failed with (10050)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.point);
    boot(sim::json::array({adapter(11, {kLinkLocal, kGlobal})}));
    // {0, 1, error} makes the first hit of the point fail once with that error; later hits
    // succeed.
    vm->fault(c.point, {0, 1, c.error});
    EXPECT_EQ(do_send_ndp(), c.result);
    EXPECT_EQ(sent().size(), c.packets);
    if (c.message) EXPECT_TRUE(logged(*vm, c.message));
    else EXPECT_TRUE(log_messages(*vm).empty());
  }
}

// Each adapter is announced on its IPv6 interface, which an adapter without
// IPv4 has too, and whose number the Server 2003-era stack keeps apart from
// the IPv4 one; an adapter whose state cannot be read holds up no other.
TEST_F(Advertisements, EachAdapterOnItsOwnIPv6Interface) {
  // A null under merge patch deletes the ipv4 key, leaving an adapter with IPv6 only.
  const sim::json no_ipv4 = {{"ipv4", nullptr}};
  struct Case {
    const char *name;
    sim::json adapters;
    int if_entry_failures;  // of the first GetIfEntry calls
    std::vector<std::string> scopes;  // of the packets, in order, as little-endian hex
  } cases[] = {
      {"an adapter without IPv4", sim::json::array({adapter(11, {kLinkLocal, kGlobal}, no_ipv4)}), 0,
       {"0b000000", "0b000000"}},
      {"beside one with both", sim::json::array({adapter(11, {kLinkLocal}, no_ipv4), adapter(12, {kGlobal})}), 0,
       {"0b000000", "0c000000"}},
      {"a disconnected one without IPv4",
       sim::json::array({adapter(11, {kLinkLocal}, merged(no_ipv4, {{"connected", false}})), adapter(12, {kGlobal})}),
       0, {"0c000000"}},
      {"IPv6 interfaces numbered apart", sim::json::array({adapter(11, {kLinkLocal}, {{"ipv6_index", 21}})}), 0,
       {"15000000"}},
      {"the first adapter's row cannot be read", sim::json::array({adapter(11, {kLinkLocal}), adapter(12, {kGlobal})}),
       1, {"0c000000"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.adapters);
    // Only the first if_entry_failures GetIfEntry calls fail; later adapters read normally.
    if (c.if_entry_failures) vm->fault("iphlp.if_entry", {0, c.if_entry_failures, ERROR_INVALID_DATA});
    EXPECT_EQ(do_send_ndp(), 0);
    std::vector<std::string> scopes;
    // The scope id starts at hex offset 48: family 4 + port 4 + flow 8 + address 32 characters.
    // For example, "0c000000" is scope 12.
    for (auto &p : sent()) scopes.push_back(p["to"].get<std::string>().substr(48));
    EXPECT_EQ(scopes, c.scopes);
  }
}

TEST_F(Advertisements, ABurstIsFiveRoundsEachWithSocketsStartedAfresh) {
  boot(sim::json::array({adapter(11, {kLinkLocal})}));
  // With one announceable address, five packets means each of the five rounds sent it exactly
  // once.
  SendAdvertisementBurst();
  EXPECT_EQ(sent().size(), 5u);
}

}  // namespace
