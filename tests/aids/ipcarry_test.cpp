// ipcarry on a simulated machine: the registry before and after, the exit
// code and what it printed.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

using namespace std::chrono_literals;
using sim::json;
using Values = std::vector<sim::reg::Value>;

namespace {

// The keys ipcarry works on. NetworkCards gives each card's ServiceName. The network class holds
// numbered adapter instances with DriverDesc and NetCfgInstanceId. Interfaces holds each adapter's
// TCP/IP settings under its GUID.
const std::string kCards = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
const std::string kNetClass = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::string kInterfaces = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// Emulated adapters (Q), Xen adapters (X).
const std::string Q1 = "{5E1E3B1A-0C0D-4A6B-9F1E-000000000001}";
const std::string Q2 = "{5E1E3B1A-0C0D-4A6B-9F1E-000000000002}";
const std::string Q3 = "{5E1E3B1A-0C0D-4A6B-9F1E-000000000003}";
const std::string X1 = "{a7c3e2d0-11f2-4b8e-8d2a-0000000000a1}";
const std::string X2 = "{a7c3e2d0-11f2-4b8e-8d2a-0000000000a2}";
// Xen adapters that the Xen listing does not reach: at instance 0000, and
// after a gap in the instance numbers.
const std::string X0 = "{a7c3e2d0-11f2-4b8e-8d2a-0000000000a0}";
const std::string X6 = "{a7c3e2d0-11f2-4b8e-8d2a-0000000000a6}";

// ipcarry's exit code -1, as a process status here.
const int kFailed = 255;

// A REG_SZ value as UTF-16 bytes, with its terminating NUL.
sim::reg::Value sz(const std::string &name, const std::string &text) {
  return {name, REG_SZ, sim::reg::utf16_bytes(sim::from_utf8(text) + L'\0')};
}
// A REG_MULTI_SZ value: each string ends with a NUL and one more NUL ends the list, so a and b
// give a, NUL, b, NUL, NUL.
sim::reg::Value multi_sz(const std::string &name, const std::vector<std::string> &texts) {
  std::wstring all;
  for (auto &t : texts) all += sim::from_utf8(t) + L'\0';
  return {name, REG_MULTI_SZ, sim::reg::utf16_bytes(all + L'\0')};
}
// A REG_DWORD in little-endian byte order: 5 gives 05 00 00 00, which settings shows as
// Extra:4:05000000.
sim::reg::Value dword(const std::string &name, DWORD v) {
  return {name, REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

std::string long_name_server_list() {
  std::string s;
  for (int i = 1; i <= 30; ++i) s += (s.empty() ? "" : ",") + std::string("10.100.200.") + std::to_string(i);
  return s;  // well over 256 bytes, in either character width
}

// Two emulated and two Xen adapters, each with its interface settings.
// Public: the cases' setup functions reach it through a reference.
class Ipcarry : public ::testing::Test {
 public:
  // Every test starts from the default machine; check and some tests build it again.
  void SetUp() override { make_machine(); }

  // A fresh machine with the fixture's adapters.
  void make_machine(const json &desc = json::object()) {
    // The old machine is destroyed before the new one is made, so two never exist at once.
    vm.reset();
    vm = std::make_unique<sim::host::TempMachine>(desc);
    // NetworkCards subkeys 2 and 3 name the emulated adapters; the order in which they are listed
    // decides which Xen adapter each one is paired with.
    card("2", Q1);
    card("3", Q2);
    // Instance 0000 is an adapter that is neither emulated nor Xen; after it, emulated and Xen
    // instances alternate, with Xen at 0002 and 0004.
    instance(0, "WAN Miniport (IP)", "{00000000-0000-0000-0000-000000000000}");
    instance(1, "Realtek RTL8139C+ Fast Ethernet NIC", Q1);
    instance(2, "Xen Net Device Driver", X1);
    instance(3, "Realtek RTL8139C+ Fast Ethernet NIC #2", Q2);
    instance(4, "Xen Net Device Driver #2", X2);
    sim::reg::create_key(dir(), kNetClass + "\\Properties");  // no adapter instance
    // X1 is static, with two addresses and a name-server list over 256 bytes; X2 uses DHCP. Both
    // differ from Q1 and Q2, so any copy shows.
    set_interface(X1, {dword("EnableDHCP", 0), multi_sz("IPAddress", {"192.168.10.5", "192.168.10.6"}),
                       multi_sz("SubnetMask", {"255.255.255.0", "255.255.255.0"}),
                       multi_sz("DefaultGateway", {"192.168.10.1"}), sz("NameServer", long_name_server_list()),
                       sz("Domain", "corp.example")});
    set_interface(X2, {dword("EnableDHCP", 1), sz("DhcpIPAddress", "10.1.1.20"), sz("DhcpSubnetMask", "255.0.0.0")});
    // X1 has no Extra value, so a Q1 that ends up equal to X1 must also have lost Extra.
    set_interface(Q1, {dword("EnableDHCP", 1), sz("Domain", "old.example"), dword("Extra", 5)});
    set_interface(Q2, {dword("EnableDHCP", 1), dword("UseZeroBroadcast", 0)});
  }

  const std::string &dir() const { return vm->dir(); }

  // Every card gets the same Description, whatever adapter its ServiceName names.
  void card(const std::string &n, const std::string &service_name) {
    sim::reg::set_sz(dir(), kCards + "\\" + n, "ServiceName", service_name, true);
    sim::reg::set_sz(dir(), kCards + "\\" + n, "Description", "Realtek RTL8139C+ Fast Ethernet NIC", true);
  }
  // Four-digit, zero-padded instance keys: 6 gives ...\0006.
  static std::string instance_key(int n) {
    char num[8];
    snprintf(num, sizeof(num), "%04d", n);
    return kNetClass + "\\" + num;
  }
  void instance(int n, const std::string &desc, const std::string &id) {
    sim::reg::set_sz(dir(), instance_key(n), "DriverDesc", desc, true);
    sim::reg::set_sz(dir(), instance_key(n), "NetCfgInstanceId", id, true);
  }
  // Creates the key even for an empty value list, so an adapter can have a settings key that
  // exists but is empty.
  void set_interface(const std::string &guid, const Values &values) {
    sim::reg::create_key(dir(), kInterfaces + "\\" + guid);
    for (auto &v : values) sim::reg::set_value(dir(), kInterfaces + "\\" + guid, v.name, v.type, v.data);
  }

  // The interface settings of an adapter as one comparable text.
  std::string settings(const std::string &guid) {
    std::string key = kInterfaces + "\\" + guid;
    if (!sim::reg::key_exists(dir(), key)) return "<no key>";
    std::string out;
    for (auto &v : sim::reg::values(dir(), key)) {
      out += v.name + ":" + std::to_string(v.type) + ":";
      for (uint8_t b : v.data) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
      out += "\n";
    }
    return out;
  }

  // Runs ipcarry as a program of the given bitness and keeps its output. A run that does not end
  // fails the test and returns -1.
  int run(int bits = 64) {
    sim::host::Program p(dir(), sim::host::native_program("ipcarry"), {},
                         {"C:\\Program Files\\Hollinpack\\ipcarry.exe", bits, {}});
    auto code = p.wait(60s);
    output = p.output();
    EXPECT_TRUE(code.has_value()) << "ipcarry did not end";
    return code ? *code : -1;
  }

  // A run and what it must leave behind: targets holding what their sources
  // held before, and adapters whose settings did not change.
  struct Case {
    const char *name;
    std::function<void(Ipcarry &)> setup;
    int exit_code;
    std::vector<std::pair<std::string, std::string>> copies;  // target, source
    std::vector<std::string> untouched;
    std::string printed;  // a text the output must hold
  };
  // Builds the machine again for each case, so no case leaks into the next. Records every
  // candidate adapter's settings before the run, then compares each target with its source's
  // earlier settings, so a source changed by the run would show.
  void check(const Case &c) {
    SCOPED_TRACE(c.name);
    make_machine();
    if (c.setup) c.setup(*this);
    std::map<std::string, std::string> before;
    // Includes adapters the default machine lacks; they read as "<no key>" unless a case's setup
    // adds them.
    for (auto &g : {Q1, Q2, Q3, X0, X1, X2, X6, Q1 + "\\Sub"}) before[g] = settings(g);
    EXPECT_EQ(run(), c.exit_code) << output;
    for (auto &[target, source] : c.copies) EXPECT_EQ(settings(target), before[source]) << target << " from " << source;
    for (auto &g : c.untouched) EXPECT_EQ(settings(g), before[g]) << g;
    // An empty printed text always passes, since finding "" returns 0.
    EXPECT_NE(output.find(c.printed), std::string::npos) << output;
  }

  std::unique_ptr<sim::host::TempMachine> vm;
  std::string output;
};

// The lines of a text in sorted order, for settings whose order may differ.
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(Ipcarry, CopiesEachXenAdapterOntoItsPartner) {
  struct Build {
    const char *name;
    int bits;
    const char *arch;
  } builds[] = {{"x64 build on 64-bit Windows", 64, "x64"}, {"x86 build on 32-bit Windows", 32, "x86"}};
  for (auto &b : builds) {
    SCOPED_TRACE(b.name);
    // The machine's OS architecture is set to match each build's bitness.
    make_machine(json{{"os", {{"arch", b.arch}}}});
    std::string x1 = settings(X1), x2 = settings(X2);
    // Guards the test: if Q1 already held X1's settings, the copy could not be seen.
    ASSERT_NE(settings(Q1), x1);
    EXPECT_EQ(run(b.bits), 0) << output;
    EXPECT_EQ(settings(Q1), x1) << "the first card gets the first Xen adapter's settings, and only those";
    EXPECT_EQ(settings(Q2), x2);
    // The sources keep their settings.
    EXPECT_EQ(settings(X1), x1);
    EXPECT_EQ(settings(X2), x2);
  }
}

TEST_F(Ipcarry, PrintsItsProgress) {
  ASSERT_EQ(run(), 0);
  const std::string dst = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  // Fragments that must appear in this order, each one searched from the end of the one before.
  // Each multi-string value shows only up to its first string, and the DWORD EnableDHCP shows as
  // an empty value line.
  std::vector<std::string> lines = {
      "in the ipcarrygetQemuNetGUID function():\ngetNetGUID function():\n\nCloning IP Configurations\n",
      "loop :0\nget one GUID: " + Q1 + "\nget one GUID: " + X1 + "\n",
      "dst_key is:" + dst + Q1 + "\nsrc_key is:" + dst + X1 + "\n",
      "value:\nvalue:192.168.10.5\nvalue:255.255.255.0\nvalue:192.168.10.1\nvalue:" + long_name_server_list() +
          "\nvalue:corp.example\n Copied " + dst + X1 + "\n",
      "loop :1\n",
      " Copied " + dst + X2 + "\n",
  };
  size_t at = 0;
  for (auto &l : lines) {
    size_t found = output.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << l << "\n--- output:\n" << output;
    at = found + l.size();
  }
  // On the default machine no pair is skipped.
  EXPECT_EQ(output.find("Skipping"), std::string::npos);
}

TEST_F(Ipcarry, PairsFollowTheEnumerationOrder) {
  // With card 3 listed first, Q2 takes X1's settings and Q1 takes X2's: pairs follow the order of
  // the two listings, not the key names.
  check({"NetworkCards listed 3 before 2", [](Ipcarry &t) { sim::reg::order_subkeys(t.dir(), kCards, {"3", "2"}); }, 0,
         {{Q2, X1}, {Q1, X2}}, {X1, X2}, ""});
}

TEST_F(Ipcarry, SkippedPairsChangeNothing) {
  // Each case breaks one pair. The other pair must still be copied, the broken pair's adapters
  // keep their settings, and the run still exits with 0.
  Case cases[] = {
      {"three cards, two Xen adapters",
       [](Ipcarry &t) {
         // Q3 has no Xen partner left, so it keeps its settings.
         t.card("4", Q3);
         t.set_interface(Q3, {dword("EnableDHCP", 1), sz("Domain", "third.example")});
       },
       0, {{Q1, X1}, {Q2, X2}}, {Q3}, ""},
      {"a Xen adapter without an interface key",
       [](Ipcarry &t) { sim::reg::delete_tree(t.dir(), kInterfaces + "\\" + X2); }, 0, {{Q1, X1}}, {Q2},
       " Cannot open Xen adapter config key. Skipping.\n"},
      {"a card without an interface key",
       [](Ipcarry &t) { sim::reg::delete_tree(t.dir(), kInterfaces + "\\" + Q1); }, 0, {{Q2, X2}}, {Q1, X1},
       " Cannot open Qemu adapter config key. Skipping.\n"},
      {"a Xen adapter listed under NetworkCards is its own pair", [](Ipcarry &t) { t.card("2", X1); }, 0,
       {{Q2, X2}}, {X1, Q1}, " Target is a Xen adapter. Skipping.\n"},
      {"the same adapter in other letter case", [](Ipcarry &t) { t.card("2", "{A7C3E2D0-11F2-4B8E-8D2A-0000000000A1}"); },
       0, {{Q2, X2}}, {X1, Q1}, " Target is a Xen adapter. Skipping.\n"},
      {"a Xen adapter listed under NetworkCards in another's pair", [](Ipcarry &t) { t.card("3", X1); }, 0,
       {{Q1, X1}}, {X1, X2, Q2}, " Target is a Xen adapter. Skipping.\n"},
      {"a Xen adapter at instance 0000 as a target",
       [](Ipcarry &t) {
         // X0 sits at instance 0000, which the Xen listing never reaches, yet as a target it is
         // still found to be Xen.
         t.instance(0, "Xen Net Device Driver #0", X0);
         t.set_interface(X0, {dword("EnableDHCP", 0), sz("IPAddress", "172.16.0.9")});
         t.card("2", X0);
       },
       0, {{Q2, X2}}, {X0, X1}, " Target is a Xen adapter. Skipping.\n"},
      {"a Xen adapter after a gap in the instance numbers as a target",
       [](Ipcarry &t) {
         // There is no instance 0005, so the Xen listing stops before 0006; as a target, X6 is
         // still found to be Xen.
         t.instance(6, "Xen Net Device Driver #6", X6);
         t.set_interface(X6, {dword("EnableDHCP", 0), sz("IPAddress", "172.16.0.6")});
         t.card("3", X6);
       },
       0, {{Q1, X1}}, {X6, X2}, " Target is a Xen adapter. Skipping.\n"},
      {"a target whose own DriverDesc cannot be read",
       [](Ipcarry &t) {
         // Q1's own instance moves to 0000 with a 300-character DriverDesc that cannot be read, so
         // it cannot be told whether the target Q1 is Xen.
         t.instance(1, "Intel(R) PRO/1000 MT Network Connection", "{00000000-0000-0000-0000-0000000000f1}");
         t.instance(0, std::string(300, 'R'), Q1);
       },
       0, {{Q2, X2}}, {Q1, X1}, " Cannot tell whether the target is a Xen adapter. Skipping.\n"},
      {"an identifier that is a key path",
       [](Ipcarry &t) {
         // The backslash would make the identifier reach a subkey of Q1's settings; it is refused,
         // and both keys keep their contents.
         t.card("2", Q1 + "\\Sub");
         t.set_interface(Q1 + "\\Sub", {dword("Kept", 1)});
       },
       0, {{Q2, X2}}, {Q1, Q1 + "\\Sub"}, " Adapter identifier is not a GUID. Skipping.\n"},
      {"an identifier that fills its slot without a NUL",
       [](Ipcarry &t) { sim::reg::set_sz(t.dir(), kCards + "\\2", "ServiceName", std::string(64, 'F'), false); },
       0, {{Q2, X2}}, {Q1, X1}, "get one GUID: " + std::string(63, 'F') + "\nget one GUID: " + X1 + "\n"},
  };
  for (auto &c : cases) check(c);
}

// Names and data outside the ANSI code page arrive as they were, not as '?'.
TEST_F(Ipcarry, CopiesValuesByteForByte) {
  const std::vector<uint8_t> surrogate_pair = {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00};  // U+1F600 and a NUL
  // Value names, strings, a multi-string, raw UTF-16 bytes and a REG_EXPAND_SZ, all with
  // characters outside the ANSI code page.
  set_interface(X1, {sz("Domain", "\u03a9mega.example"), sz("\u0394name", "x"),
                     multi_sz("NameServer", {"10.0.0.1", "\u4e2d.example"}),
                     {"Comment", REG_SZ, surrogate_pair},
                     {"Path", REG_EXPAND_SZ, sim::reg::utf16_bytes(L"%SystemRoot%\\\u00e9\u0151")}});
  std::string x1 = settings(X1);
  ASSERT_EQ(run(), 0) << output;
  EXPECT_EQ(settings(Q1), x1);
  // Only the printed text loses characters: the Omega prints as '?' while the registry copy
  // matches byte for byte.
  EXPECT_NE(output.find("value:?mega.example\n"), std::string::npos) << "shown in the ANSI code page\n" << output;
}

TEST_F(Ipcarry, XenListing) {
  // The Xen listing starts at instance 0001, stops at the first missing instance or unreadable
  // DriverDesc, and matches "Xen" in its exact case. In every case Q2 is left without a partner.
  Case cases[] = {
      {"instance 0000 is never looked at",
       [](Ipcarry &t) {
         t.instance(0, "Xen Net Device Driver", X1);
         // Instance 0002 is no longer Xen, so X2 at 0004 is the only Xen adapter listed.
         t.instance(2, "Intel(R) PRO/1000 MT Network Connection", "{00000000-0000-0000-0000-0000000000f2}");
       },
       0, {{Q1, X2}}, {Q2, X1}, ""},
      {"the first missing instance ends the list",
       [](Ipcarry &t) { sim::reg::delete_tree(t.dir(), instance_key(3)); }, 0, {{Q1, X1}}, {Q2, X2}, ""},
      {"an unreadable DriverDesc ends the list with what was found",
       [](Ipcarry &t) { sim::reg::set_sz(t.dir(), instance_key(3), "DriverDesc", std::string(300, 'R'), true); },
       0, {{Q1, X1}}, {Q2, X2}, "Error,Can not query the key when try to getXenNetGUID！"},
      {"\"Xen\" is matched in its case", [](Ipcarry &t) { t.instance(2, "XEN Net Device Driver", X1); }, 0,
       {{Q1, X2}}, {Q2, X1}, ""},
  };
  for (auto &c : cases) check(c);
}

TEST_F(Ipcarry, FailedListingChangesNothing) {
  const std::vector<std::string> all = {Q1, Q2, X1, X2};
  // Each case breaks one of the two listings. Every adapter must keep its settings, the run exits
  // with -1, and no cloning starts.
  Case cases[] = {
      {"no NetworkCards key", [](Ipcarry &t) { sim::reg::delete_tree(t.dir(), kCards); }, kFailed, {}, all,
       "Error,Can not open the key when try to getQemuNetGUID！\n"},
      {"a card without ServiceName",
       [](Ipcarry &t) { sim::reg::set_sz(t.dir(), kCards + "\\9", "Description", "NIC", true); }, kFailed, {}, all,
       "Error,Can not query the key when try to getQemuNetGUID！"},
      {"NetworkCards cannot be listed",
       [](Ipcarry &t) { t.vm->fault("registry.enum_key", {1, 1, ERROR_CANTREAD}); }, kFailed, {}, all,
       "Error,Can not list the key when try to getQemuNetGUID！\n"},
      {"a Xen adapter without NetCfgInstanceId",
       [](Ipcarry &t) { sim::reg::set_sz(t.dir(), instance_key(5), "DriverDesc", "Xen Net Device Driver #3", true); },
       kFailed, {}, all, "Error,Can not query the key when try to getXenNetGUID！"},
  };
  for (auto &c : cases) {
    check(c);
    // Both listings are made before any copy, so a failed listing never reaches the Cloning
    // message.
    EXPECT_EQ(output.find("Cloning"), std::string::npos);
  }
}

// The source is read whole before the target changes.
TEST_F(Ipcarry, ReadErrorLeavesTheTargetUntouched) {
  // A read failure ends the run with -1 before any target changes, so Q1 and Q2 both keep their
  // settings.
  Case cases[] = {
      {"a source value name longer than 255 characters",
       [](Ipcarry &t) { sim::reg::set_dword(t.dir(), kInterfaces + "\\" + X1, std::string(300, 'n'), 1); },
       kFailed, {}, {Q1, Q2}, "Failed to read registry 000000ea\n"},
      {"a failing read", [](Ipcarry &t) { t.vm->fault("registry.enum_value", {2, 1, ERROR_CANTREAD}); }, kFailed, {},
       {Q1, Q2}, "Failed to read registry 000003f4\n"},
  };
  for (auto &c : cases) check(c);
}

TEST_F(Ipcarry, FailingDeleteEndsTheLoopAndStillCopies) {
  // Deletions from Q1 fail after the first. X1's values are still copied, but the run ends before
  // the second pair.
  vm->fault("registry.delete_value", {1, -1, ERROR_ACCESS_DENIED});
  std::string x1 = settings(X1), q2 = settings(Q2);
  EXPECT_EQ(run(), kFailed) << "ipcarry must end, and report the failure";
  EXPECT_NE(output.find("Failed to delete registry value 00000005\n"), std::string::npos) << output;
  // EnableDHCP went, Domain could not; every source value is there all the same.
  EXPECT_EQ(sorted_lines(settings(Q1)), sorted_lines(x1 + "Extra:4:05000000\n"));
  EXPECT_EQ(settings(Q2), q2) << "the program ends after the failing pair";
}

TEST_F(Ipcarry, FailingWriteIsReported) {
  vm->fault("registry.set", {0, 1, ERROR_ACCESS_DENIED});
  std::string x1 = settings(X1);
  // EnableDHCP is X1's first value and the one whose write fails; the later values are still
  // written, and the run exits with -1.
  EXPECT_EQ(run(), kFailed);
  EXPECT_NE(output.find("Failed to write registry 00000005\n"), std::string::npos) << output;
  // Only the value whose write failed is missing.
  EXPECT_EQ("EnableDHCP:4:00000000\n" + settings(Q1), x1);
}

}  // namespace
