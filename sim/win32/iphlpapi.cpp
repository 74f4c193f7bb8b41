// IP Helper over the machine's network adapters:
//   "adapters": [{"index": 11, "mac": "00:16:3e:5a:00:01", "type": 6,
//                 "description": "Xen PV Network Device #0", "connected": true,
//                 "ipv4": ["10.0.0.5"], "gateway": "10.0.0.1",
//                 "ipv6": ["fe80::216:3eff:fe5a:1%11"],
//                 "dad_states": {"fe80::216:3eff:fe5a:1%11": "tentative"},
//                 "counters": {"in_octets": 0, "in_ucast": 0, "in_nucast": 0, "in_discards": 0,
//                              "out_octets": 0, "out_ucast": 0, "out_nucast": 0, "out_discards": 0},
//                 "rates": {... the same names, per second of machine time}}],
//   "loopback_counters": {...}     the software loopback interface (index 1)
// An adapter may be missing from the interface tables ("in_if_table": false)
// or be listed there under another index ("if_index": 21).
// IPv4 runs on an adapter that has "ipv4" (an empty list included), IPv6 on
// one that has "ipv6". The address list gives an adapter without IPv4 no
// IfIndex (0), as the Server 2003-era stack does, and one without IPv6 no
// Ipv6IfIndex; the IPv6 interface number is "index" (one stack, as from
// Vista on) unless "ipv6_index" numbers it apart (the Server 2003-era stack).
// Counters move with the machine's clock: value = counter + rate * seconds.
// The interface tables list the loopback interface first; the address list
// ends with the loopback pseudo-interface (127.0.0.1, ::1).
// Fault points: iphlp.adapters_info, iphlp.adapters_addresses, iphlp.if_entry,
// iphlp.if_table.
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ip_text.h"
#include "sim/win32/sim_win32.h"

namespace {

using sim::json;

// The loopback takes this index both as the first row of the interface tables and as the last
// record of the address list.
const DWORD kLoopbackIndex = 1;

// Counters are kept at 64 bits. MIB_IFROW gets their low 32 bits through u32, and MIB_IF_ROW2 gets
// the full values.
struct Counters {
  uint64_t in_octets = 0, in_ucast = 0, in_nucast = 0, in_discards = 0;
  uint64_t out_octets = 0, out_ucast = 0, out_nucast = 0, out_discards = 0;
};

// mac holds 8 bytes because the row and address records copy 8 bytes. Only the first 6 are ever
// filled. mac_len is 6, or 0 for the loopback.
struct Interface {
  DWORD index = 0, type = 6;
  BYTE mac[8] = {};
  DWORD mac_len = 6;
  std::string name, description;
  bool connected = true;
  Counters counters;
};

// The rate product is cut to an integer before it is added. For example, counter 1000 with rate
// 250.5 after 4 seconds gives 1000 + 1002 = 2002. A name missing from either object counts as 0.
uint64_t moved(const json &a, const char *name, double seconds) {
  json base = a.value("counters", json::object()), rate = a.value("rates", json::object());
  return base.value(name, uint64_t(0)) + uint64_t(rate.value(name, 0.0) * seconds);
}

Counters counters_of(const json &a) {
  // The clock is read once, so all eight counters describe the same instant.
  double s = double(sim::virtual_ms()) / 1000.0;
  Counters c;
  c.in_octets = moved(a, "in_octets", s);
  c.in_ucast = moved(a, "in_ucast", s);
  c.in_nucast = moved(a, "in_nucast", s);
  c.in_discards = moved(a, "in_discards", s);
  c.out_octets = moved(a, "out_octets", s);
  c.out_ucast = moved(a, "out_ucast", s);
  c.out_nucast = moved(a, "out_nucast", s);
  c.out_discards = moved(a, "out_discards", s);
  return c;
}

json adapters() { return sim::description().value("adapters", json::array()); }

// An address's duplicate-address-detection state: "preferred" unless the
// adapter's "dad_states" says "tentative", "duplicate", "deprecated" or "invalid".
IP_DAD_STATE dad_state(const json &adapter, const std::string &address) {
  // The lookup uses the exact address text from the list, so a key must repeat any "%11" suffix.
  // Unknown strings fall back to preferred.
  std::string s = adapter.value("dad_states", json::object()).value(address, std::string("preferred"));
  if (s == "tentative") return IpDadStateTentative;
  if (s == "duplicate") return IpDadStateDuplicate;
  if (s == "deprecated") return IpDadStateDeprecated;
  if (s == "invalid") return IpDadStateInvalid;
  return IpDadStatePreferred;
}

Interface interface_of(const json &a) {
  Interface i;
  i.index = a.value("index", 0u);
  i.type = a.value("type", 6u);
  std::string mac = a.value("mac", std::string("00:00:00:00:00:00"));
  unsigned b[6] = {};
  // A malformed or short MAC leaves the unread bytes at 0, because b starts zeroed.
  sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  for (int k = 0; k < 6; ++k) i.mac[k] = BYTE(b[k]);
  i.description = a.value("description", std::string("Xen PV Network Device"));
  // The default name comes from "index" and not "if_index". For index 11 it is
  // "{4D36E972-0000-0000-0000-100000000011}".
  i.name = a.value("name", "{4D36E972-0000-0000-0000-" + std::to_string(100000000000ull + i.index) + "}");
  i.connected = a.value("connected", true);
  i.counters = counters_of(a);
  return i;
}

// The loopback comes first, then the adapters in description order. Adapters with "in_if_table":
// false are left out. "if_index" replaces the index only after interface_of, so the name still
// follows "index".
std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  Interface lo;
  lo.index = kLoopbackIndex;
  lo.type = IF_TYPE_SOFTWARE_LOOPBACK;
  lo.mac_len = 0;
  lo.description = "Software Loopback Interface 1";
  json l;
  // The loopback counters are wrapped under "counters" so that moved can read them. No "rates" key
  // is given, so they stay fixed as the clock runs.
  l["counters"] = sim::description().value("loopback_counters", json::object());
  lo.counters = counters_of(l);
  out.push_back(lo);
  for (auto &a : adapters()) {
    if (!a.value("in_if_table", true)) continue;
    Interface i = interface_of(a);
    i.index = a.value("if_index", i.index);
    out.push_back(i);
  }
  return out;
}

// A configured fault point yields the error code that each API returns before it does any other
// work.
std::optional<DWORD> faulted(const char *point) { return sim::fault(point); }

// The text is cut to size - 1 bytes and always terminated. Every caller passes a fixed field size,
// so size is never 0.
void copy_text(char *to, size_t size, const std::string &s) {
  size_t n = std::min(size - 1, s.size());
  memcpy(to, s.data(), n);
  to[n] = 0;
}

// Only the low 32 bits are kept, so a counter of 4294967301 shows as 5.
DWORD u32(uint64_t v) { return DWORD(v); }

void fill_row(MIB_IFROW *r, const Interface &i) {
  memset(r, 0, sizeof(*r));
  std::wstring name = sim::from_ansi("\\DEVICE\\TCPIP_" + i.name);
  // Copying one character short of the field leaves the final character at 0 from the memset.
  wcsncpy(r->wszName, name.c_str(), MAX_INTERFACE_NAME_LEN - 1);
  r->dwIndex = i.index;
  r->dwType = i.type;
  r->dwMtu = 1500;
  r->dwSpeed = 1000000000u;
  r->dwPhysAddrLen = i.mac_len;
  memcpy(r->bPhysAddr, i.mac, MAXLEN_PHYSADDR);
  r->dwAdminStatus = 1;
  r->dwOperStatus = i.connected ? MIB_IF_OPER_STATUS_OPERATIONAL : MIB_IF_OPER_STATUS_DISCONNECTED;
  const Counters &c = i.counters;
  r->dwInOctets = u32(c.in_octets);
  r->dwInUcastPkts = u32(c.in_ucast);
  r->dwInNUcastPkts = u32(c.in_nucast);
  r->dwInDiscards = u32(c.in_discards);
  r->dwOutOctets = u32(c.out_octets);
  r->dwOutUcastPkts = u32(c.out_ucast);
  r->dwOutNUcastPkts = u32(c.out_nucast);
  r->dwOutDiscards = u32(c.out_discards);
  // The length counts the terminator. For example, "Xen PV Network Device #0" (24 characters)
  // gives 25, capped at MAXLEN_IFDESCR.
  r->dwDescrLen = DWORD(std::min<size_t>(i.description.size() + 1, MAXLEN_IFDESCR));
  copy_text(reinterpret_cast<char *>(r->bDescr), MAXLEN_IFDESCR, i.description);
}

void fill_row2(MIB_IF_ROW2 *r, const Interface &i) {
  memset(r, 0, sizeof(*r));
  r->InterfaceLuid.Info.IfType = i.type;
  // The LUID is built from the type and the same index as InterfaceIndex.
  r->InterfaceLuid.Info.NetLuidIndex = i.index;
  r->InterfaceIndex = i.index;
  std::wstring d = sim::from_ansi(i.description);
  // The fields hold IF_MAX_STRING_SIZE + 1 characters, so the zeroed last character terminates a
  // full-length copy.
  wcsncpy(r->Description, d.c_str(), IF_MAX_STRING_SIZE);
  wcsncpy(r->Alias, d.c_str(), IF_MAX_STRING_SIZE);
  r->PhysicalAddressLength = i.mac_len;
  memcpy(r->PhysicalAddress, i.mac, 8);
  memcpy(r->PermanentPhysicalAddress, i.mac, 8);
  r->Mtu = 1500;
  r->Type = i.type;
  r->OperStatus = i.connected ? IfOperStatusUp : IfOperStatusDown;
  r->AdminStatus = 1;
  // 1 and 2 are the connected and disconnected values of the media connect state.
  r->MediaConnectState = i.connected ? 1 : 2;
  r->TransmitLinkSpeed = r->ReceiveLinkSpeed = 1000000000ull;
  const Counters &c = i.counters;
  r->InOctets = c.in_octets;
  r->InUcastPkts = c.in_ucast;
  r->InNUcastPkts = c.in_nucast;
  r->InDiscards = c.in_discards;
  r->OutOctets = c.out_octets;
  r->OutUcastPkts = c.out_ucast;
  r->OutNUcastPkts = c.out_nucast;
  r->OutDiscards = c.out_discards;
}

// A list in one caller buffer: records first, then what they point to.
class Arena {
 public:
  explicit Arena(size_t reserve) : bytes_(reserve) {}
  // Each piece starts on an 8-byte boundary. With 13 bytes used, take(20) returns 16 and used
  // becomes 36. Growth doubles the needed size. Callers keep offsets, not pointers, because a
  // resize can move the storage. New bytes are zero-filled, so fields that are never set read as 0
  // or null.
  size_t take(size_t n) {
    size_t at = (used_ + 7) & ~size_t(7);
    used_ = at + n;
    if (used_ > bytes_.size()) bytes_.resize(used_ * 2);
    return at;
  }
  // This is the byte count the caller's buffer needs, padding included.
  size_t used() const { return used_; }
  std::vector<uint8_t> &bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

// Offsets inside the buffer, turned into pointers once it is placed.
struct Fixup {
  // at is the offset of a pointer field, and target is the offset of the data that field must
  // point to.
  size_t at, target;
};

}  // namespace

extern "C" {

// Only adapters that have an "ipv4" key are listed, and there is no loopback. The records form one
// contiguous array chained through Next, and the size is known before anything is written.
DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (auto e = faulted("iphlp.adapters_info")) return *e;
  json list = adapters();
  std::vector<json> v4;
  for (auto &a : list)
    if (a.contains("ipv4")) v4.push_back(a);
  if (v4.empty()) return ERROR_NO_DATA;
  ULONG need = ULONG(v4.size() * sizeof(IP_ADAPTER_INFO));
  if (!info || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  memset(info, 0, need);
  for (size_t k = 0; k < v4.size(); ++k) {
    IP_ADAPTER_INFO *r = &info[k];
    Interface i = interface_of(v4[k]);
    r->Next = k + 1 < v4.size() ? &info[k + 1] : nullptr;
    r->ComboIndex = i.index;
    copy_text(r->AdapterName, sizeof(r->AdapterName), i.name);
    copy_text(r->Description, sizeof(r->Description), i.description);
    r->AddressLength = i.mac_len;
    memcpy(r->Address, i.mac, MAX_ADAPTER_ADDRESS_LENGTH);
    r->Index = i.index;
    // Ethernet is mapped explicitly to the MIB constant. Any other type passes through unchanged.
    r->Type = i.type == IF_TYPE_ETHERNET_CSMACD ? MIB_IF_TYPE_ETHERNET : i.type;
    // Further addresses are not chained: the first one is what the list shows first.
    json ips = v4[k]["ipv4"];
    copy_text(r->IpAddressList.IpAddress.String, 16, ips.empty() ? "0.0.0.0" : ips[0].get<std::string>());
    copy_text(r->IpAddressList.IpMask.String, 16, ips.empty() ? "0.0.0.0" : "255.255.255.0");
    // This points into the caller's own buffer, at the record's embedded first address.
    r->CurrentIpAddress = &r->IpAddressList;
    copy_text(r->GatewayList.IpAddress.String, 16, v4[k].value("gateway", std::string("")));
    copy_text(r->DhcpServer.IpAddress.String, 16, "");
  }
  *size = need;
  return ERROR_SUCCESS;
}

// The whole list is built in an Arena with offsets first. It is then copied into the caller's
// buffer, and every pointer is patched to an address inside that buffer.
ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES out, PULONG size) {
  if (!size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  if (auto e = faulted("iphlp.adapters_addresses")) return *e;
  json list = adapters();
  // The loopback pseudo-interface goes last. It has no "connected" key, so it reports as up.
  json lo = {{"index", kLoopbackIndex}, {"type", IF_TYPE_SOFTWARE_LOOPBACK},
             {"description", "Software Loopback Interface 1"}, {"ipv4", {"127.0.0.1"}}, {"ipv6", {"::1"}},
             {"mac", "00:00:00:00:00:00"}};
  list.push_back(lo);
  Arena arena(4096);
  std::vector<Fixup> fixups;
  // SIZE_MAX marks that no record exists yet. Each later record's offset is written into the
  // previous record's Next.
  size_t previous_next = SIZE_MAX;
  for (auto &a : list) {
    Interface i = interface_of(a);
    size_t rec = arena.take(sizeof(IP_ADAPTER_ADDRESSES));
    if (previous_next != SIZE_MAX) fixups.push_back({previous_next, rec});
    previous_next = rec + offsetof(IP_ADAPTER_ADDRESSES, Next);
    {
      // The pointer is taken just after take and dropped before the next take, since a take may
      // reallocate the bytes.
      auto *r = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(arena.bytes().data() + rec);
      r->Length = sizeof(IP_ADAPTER_ADDRESSES);
      r->IfIndex = a.contains("ipv4") ? i.index : 0;
      // An adapter's "ipv6_index" overrides its "index" here.
      r->Ipv6IfIndex = a.contains("ipv6") ? a.value("ipv6_index", i.index) : 0;
      memcpy(r->PhysicalAddress, i.mac, 8);
      r->PhysicalAddressLength = i.type == IF_TYPE_SOFTWARE_LOOPBACK ? 0 : 6;
      r->Mtu = 1500;
      r->IfType = i.type;
      r->OperStatus = i.connected ? IfOperStatusUp : IfOperStatusDown;
    }
    size_t name = arena.take(i.name.size() + 1);
    memcpy(arena.bytes().data() + name, i.name.c_str(), i.name.size() + 1);
    fixups.push_back({rec + offsetof(IP_ADAPTER_ADDRESSES, AdapterName), name});
    std::wstring d = sim::from_ansi(i.description);
    size_t desc = arena.take((d.size() + 1) * sizeof(WCHAR));
    memcpy(arena.bytes().data() + desc, d.c_str(), (d.size() + 1) * sizeof(WCHAR));
    fixups.push_back({rec + offsetof(IP_ADAPTER_ADDRESSES, Description), desc});
    // The friendly name shares the description's string in the buffer.
    fixups.push_back({rec + offsetof(IP_ADAPTER_ADDRESSES, FriendlyName), desc});
    // Skipping unicast addresses keeps the name and description but leaves FirstUnicastAddress
    // null.
    if (flags & GAA_FLAG_SKIP_UNICAST) continue;
    // link holds the offset of the next pointer to fill: first the record's FirstUnicastAddress,
    // then each address's Next.
    size_t link = rec + offsetof(IP_ADAPTER_ADDRESSES, FirstUnicastAddress);
    std::vector<std::string> texts;
    // The family filter applies here, and IPv4 texts come before IPv6 texts. The sockaddr kind
    // follows the parsed family, not which list the text came from.
    if (family != AF_INET6)
      for (auto &t : a.value("ipv4", json::array())) texts.push_back(t.get<std::string>());
    if (family != AF_INET)
      for (auto &t : a.value("ipv6", json::array())) texts.push_back(t.get<std::string>());
    for (auto &t : texts) {
      int fam = 0;
      uint8_t bytes[16];
      uint32_t scope = 0;
      // Text that does not parse gets no record at all.
      if (!sim::parse_ip(t, &fam, bytes, &scope)) continue;
      size_t ua = arena.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
      fixups.push_back({link, ua});
      link = ua + offsetof(IP_ADAPTER_UNICAST_ADDRESS, Next);
      size_t sa_len = fam == 4 ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6);
      size_t sa = arena.take(sa_len);
      // The base is read again after both takes, because either one may have moved the storage.
      uint8_t *base = arena.bytes().data();
      auto *u = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS *>(base + ua);
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      u->Address.iSockaddrLength = INT(sa_len);
      u->DadState = dad_state(a, t);
      u->ValidLifetime = u->PreferredLifetime = 0xffffffffu;
      fixups.push_back({ua + offsetof(IP_ADAPTER_UNICAST_ADDRESS, Address.lpSockaddr), sa});
      if (fam == 4) {
        auto *s4 = reinterpret_cast<SOCKADDR_IN *>(base + sa);
        s4->sin_family = AF_INET;
        memcpy(&s4->sin_addr, bytes, 4);
      } else {
        auto *s6 = reinterpret_cast<SOCKADDR_IN6 *>(base + sa);
        s6->sin6_family = AF_INET6;
        memcpy(&s6->sin6_addr, bytes, 16);
        // Link-local addresses carry their interface as the zone.
        bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
        // An explicit "%n" scope wins. Otherwise fe80::/10 addresses take the IPv6 interface
        // number, as when "fe80::216:3eff:fe5a:1" on index 11 gives 11, and any other address gets
        // 0.
        s6->sin6_scope_id = scope ? scope : link_local ? a.value("ipv6_index", i.index) : 0;
      }
    }
  }
  ULONG need = ULONG(arena.used());
  // On overflow, the full size including padding is reported. A repeat call rebuilds the list from
  // the description.
  if (!out || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  uint8_t *dst = reinterpret_cast<uint8_t *>(out);
  memcpy(dst, arena.bytes().data(), need);
  // The patched pointers are absolute addresses inside the caller's buffer, so they only hold
  // while that buffer stays where it is.
  for (auto &f : fixups) {
    void *p = dst + f.target;
    memcpy(dst + f.at, &p, sizeof(p));
  }
  *size = need;
  return ERROR_SUCCESS;
}

// The lookup uses table indices, so an "if_index" override applies here. Adapters left out of the
// tables and unknown indices give ERROR_INVALID_DATA, while index 1 finds the loopback.
DWORD WINAPI GetIfEntry(PMIB_IFROW row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  if (auto e = faulted("iphlp.if_entry")) return *e;
  for (auto &i : interfaces())
    if (i.index == row->dwIndex) {
      fill_row(row, i);
      return NO_ERROR;
    }
  return ERROR_INVALID_DATA;
}

DWORD WINAPI GetIfTable(PMIB_IFTABLE table, PULONG size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (auto e = faulted("iphlp.if_table")) return *e;
  std::vector<Interface> all = interfaces();
  // Without order, the rows stay loopback first and then description order.
  if (order) std::sort(all.begin(), all.end(), [](const Interface &a, const Interface &b) { return a.index < b.index; });
  // The size is the header up to the table plus one row per interface.
  ULONG need = ULONG(offsetof(MIB_IFTABLE, table) + all.size() * sizeof(MIB_IFROW));
  if (!table || *size < need) {
    *size = need;
    // This function reports a short buffer as ERROR_INSUFFICIENT_BUFFER, where the two adapter
    // lists use ERROR_BUFFER_OVERFLOW.
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = DWORD(all.size());
  for (size_t k = 0; k < all.size(); ++k) fill_row(&table->table[k], all[k]);
  *size = need;
  return NO_ERROR;
}

// The table is allocated with calloc and has to be released through FreeMibTable, which frees it.
// *table stays null on a fault or a failed allocation.
DWORD WINAPI GetIfTable2(PMIB_IF_TABLE2 *table) {
  if (!table) return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  if (auto e = faulted("iphlp.if_table")) return *e;
  std::vector<Interface> all = interfaces();
  size_t need = offsetof(MIB_IF_TABLE2, Table) + all.size() * sizeof(MIB_IF_ROW2);
  auto *t = static_cast<MIB_IF_TABLE2 *>(calloc(1, need));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = ULONG(all.size());
  for (size_t k = 0; k < all.size(); ++k) fill_row2(&t->Table[k], all[k]);
  *table = t;
  return NO_ERROR;
}

VOID WINAPI FreeMibTable(PVOID memory) { free(memory); }

}  // extern "C"
