/*
 * Builds the adapter report in the Xen store. do_network_proc clears the shared vifAdapters table
 * and fills it from the IPv4 adapter list through GetAdaptersMacIp. GetNicTh then reads the
 * interface table, and WriteVifInfo joins each Ethernet row to its vifAdapters entry by both MAC
 * text and interface index, giving one bracketed item per match. Items 1 to 7 go to
 * control/zyr/vif and later ones to control/zyr/vif_extra1, unless the build's olderAdapterReport
 * selects a single-key form. The join reads only what GetAdaptersMacIp stored in the same pass, so
 * that call must come first.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cinttypes>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/network/adapter_report.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/report_text.h"
#include "monitor/reports/report_writer.h"

// Filled afresh on each do_network_proc call; vifAdapterCount counts the used entries and the fill
// loop never lets it pass VIF_ADAPTER_MAX.
VIF_ADAPTER vifAdapters[VIF_ADAPTER_MAX];
DWORD vifAdapterCount;

namespace {

const char kVifKey[] = "control/zyr/vif";
const char kVifExtraKey[] = "control/zyr/vif_extra1";
const DWORD kItemsInVif = 7;
const DWORD kLoopbackInterface = 1;

// Copies a fixed field that may lack a terminator. The length stops at the first zero within
// from_size and is cut to size - 1, so 40 bytes with no zero copied into 16 keep 15 characters.
// size must be at least 1.
void copy_cut(char *to, size_t size, const char *from, size_t from_size) {
  const char *end = static_cast<const char *>(memchr(from, 0, from_size));
  size_t n = end ? static_cast<size_t>(end - from) : from_size;
  if (n > size - 1) n = size - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

// The older form drops the "-1-" and gateway fields, adapterCounters32 prints counters cut to 32
// bits, and otherwise full 64-bit values are printed. Packets sent are unicast plus non-unicast
// (10 + 2 gives 12), received are unicast only.
void format_item(char *item, size_t size, const VIF_ADAPTER &a, const InterfaceRow &row) {
  ULONG64 sent = row.outUcastPkts + row.outNUcastPkts;
  if (g_reportBuild->olderAdapterReport)
    snprintf(item, size, "[%s-%s-<%u:%u>-<%u:%u>]", a.mac, a.ip, static_cast<unsigned>(row.outOctets),
             static_cast<unsigned>(row.inOctets), static_cast<unsigned>(sent), static_cast<unsigned>(row.inUcastPkts));
  else if (g_reportBuild->adapterCounters32)
    snprintf(item, size, "[%s-1-%s-%s-<%u:%u>-<%u:%u>]", a.mac, a.ip, a.gateway, static_cast<unsigned>(row.outOctets),
             static_cast<unsigned>(row.inOctets), static_cast<unsigned>(sent),
             static_cast<unsigned>(row.inUcastPkts));
  else
    snprintf(item, size, "[%s-1-%s-%s-<%" PRIu64 ":%" PRIu64 ">-<%" PRIu64 ":%" PRIu64 ">]", a.mac, a.ip, a.gateway,
             row.outOctets, row.inOctets, sent, row.inUcastPkts);
}

// The Windows 2000 form: every item in one text of at most 2,047 characters,
// whole items only, as many as one write carries.
void WriteOlderVifInfo(xenbus_handle h, const InterfaceTable *table) {
  char text[2048];
  memset(text, 0, sizeof(text));
  const size_t limit = ReportValueLimit(kVifKey, sizeof(text));
  bool full = false;
  for (DWORD r = 0; r < table->count && !full; ++r) {
    const InterfaceRow &row = table->rows[r];
    if (row.type != IF_TYPE_ETHERNET_CSMACD) continue;
    char mac[18];
    FormatMacText(row.mac, mac);
    for (DWORD k = 0; k < vifAdapterCount && !full; ++k) {
      if (strcmp(vifAdapters[k].mac, mac) != 0 || vifAdapters[k].index != row.index) continue;
      char item[256];
      format_item(item, sizeof(item), vifAdapters[k], row);
      if (!AppendReportItem(text, limit, item)) full = true;
    }
  }
  // An empty text, meaning no row matched, is written as "0".
  WriteReportKey(h, kVifKey, text[0] ? text : "0");
}

}  // namespace

void GetAdaptersMacIp(const IP_ADAPTER_INFO *list) {
  const bool older = g_reportBuild->olderAdapterReport != FALSE;
  // Gateways are kept only outside the older form and when bit value 4 of the shared g_exinfo word
  // is set; otherwise every entry gets "0".
  const bool gateways = !older && (ReadShared(&g_exinfo) & 4) != 0;
  for (const IP_ADAPTER_INFO *a = list; a && vifAdapterCount < VIF_ADAPTER_MAX; a = a->Next) {
    if (a->Type != MIB_IF_TYPE_ETHERNET) continue;
    char description[sizeof(a->Description) + 1];
    copy_cut(description, sizeof(description), a->Description, sizeof(a->Description));
    // The description is first copied into a terminated buffer so strstr cannot run past the fixed
    // field. The older form keeps loopback adapters.
    if (!older && strstr(description, "Microsoft Loopback Adapter")) continue;
    VIF_ADAPTER &v = vifAdapters[vifAdapterCount++];
    FormatMacText(a->Address, v.mac);
    copy_cut(v.ip, sizeof(v.ip), a->IpAddressList.IpAddress.String, sizeof(a->IpAddressList.IpAddress.String));
    v.index = a->Index;
    char gateway[16];
    copy_cut(gateway, sizeof(gateway), a->GatewayList.IpAddress.String, sizeof(a->GatewayList.IpAddress.String));
    if (!gateways || gateway[0] == 0 || strcmp(gateway, "0.0.0.0") == 0) strcpy(v.gateway, "0");
    else memcpy(v.gateway, gateway, sizeof(v.gateway));
  }
}

void WriteVifInfo(xenbus_handle h, const InterfaceTable *table) {
  if (g_reportBuild->olderAdapterReport) {
    WriteOlderVifInfo(h, table);
    return;
  }
  char main_text[1024], extra_text[1024];
  memset(main_text, 0, sizeof(main_text));
  memset(extra_text, 0, sizeof(extra_text));
  const size_t main_limit = ReportValueLimit(kVifKey, sizeof(main_text));
  const size_t extra_limit = ReportValueLimit(kVifExtraKey, sizeof(extra_text));
  // Bit value 8 of g_exinfo asks for the networkloss key. Discards are summed over every row of
  // any type except interface index 1, and the summing happens before the Ethernet filter.
  const bool loss = (ReadShared(&g_exinfo) & 8) != 0;
  DWORD n = 0;
  bool main_full = false, extra_full = false;
  ULONG64 in_discards = 0, out_discards = 0;
  for (DWORD r = 0; r < table->count; ++r) {
    const InterfaceRow &row = table->rows[r];
    if (loss && row.index != kLoopbackInterface) {
      in_discards += row.inDiscards;
      out_discards += row.outDiscards;
    }
    if (row.type != IF_TYPE_ETHERNET_CSMACD) continue;
    char mac[18];
    FormatMacText(row.mac, mac);
    for (DWORD k = 0; k < vifAdapterCount; ++k) {
      if (strcmp(vifAdapters[k].mac, mac) != 0 || vifAdapters[k].index != row.index) continue;
      ++n;
      char item[256];
      format_item(item, sizeof(item), vifAdapters[k], row);
      // n counts every matched item, so items 1 to 7 go to the main key and item 8 onward to
      // vif_extra1. Each key stops taking items after the first one that does not fit.
      if (n <= kItemsInVif) {
        if (!main_full && !AppendReportItem(main_text, main_limit, item)) main_full = true;
      } else if (!extra_full && !AppendReportItem(extra_text, extra_limit, item)) {
        extra_full = true;
      }
    }
  }
  WriteReportKey(h, kVifKey, main_text[0] ? main_text : "0");
  // vif_extra1 stays "0" unless more than seven items matched.
  WriteReportKey(h, kVifExtraKey, n > kItemsInVif ? extra_text : "0");
  if (loss) {
    char loss_text[64];
    snprintf(loss_text, sizeof(loss_text), "%" PRIu64 ":%" PRIu64, in_discards, out_discards);
    WriteReportKey(h, "control/zyr/networkloss", loss_text);
  }
}

int GetNicTh(xenbus_handle h) {
  // Here the null-handle check depends on the build's nicHandleCheck, while do_network_proc always
  // makes the check itself.
  if (g_reportBuild->nicHandleCheck && !h) {
    GW_LOG("Invalid handle.");
    return -1;
  }
  InterfaceTable table;
  // The table is a heap copy, released after the keys are written; if the read fails, nothing is
  // written.
  if (g_reportBuild->readInterfaceTable("GetNicTh", kTableForAdapters, &table) != 0) return -1;
  WriteVifInfo(h, &table);
  ReleaseInterfaceTable(&table);
  return 0;
}

int do_network_proc(xenbus_handle h) {
  if (!h) {
    GW_LOG("Xen store handle is null.");
    return -1;
  }
  memset(vifAdapters, 0, sizeof(vifAdapters));
  vifAdapterCount = 0;
  // Starts with room for one adapter. On ERROR_BUFFER_OVERFLOW the system has set size to what it
  // needs, so the list is allocated once more at that size and read again.
  ULONG size = sizeof(IP_ADAPTER_INFO);
  IP_ADAPTER_INFO *list = static_cast<IP_ADAPTER_INFO *>(AllocateSystemList(size));
  if (!list) {
    GW_LOG("%s", g_reportBuild->olderAdapterReport ? "Error allocating memory needed to call GetAdaptersinfo"
                                                   : "Error allocating memory needed to call GetAdaptersinfo.");
    return -1;
  }
  DWORD status = SafeGetAdaptersInfo(list, &size);
  if (status == ERROR_BUFFER_OVERFLOW) {
    FreeSystemList(list);
    list = static_cast<IP_ADAPTER_INFO *>(AllocateSystemList(size));
    if (!list) {
      printf("Error allocating memory needed to call GetAdaptersinfo\n");
      return -1;
    }
    status = SafeGetAdaptersInfo(list, &size);
  }
  // Only a successful read fills the table. ERROR_NO_DATA leaves it empty, which leads to the "0"
  // report below.
  if (status == NO_ERROR) GetAdaptersMacIp(list);
  FreeSystemList(list);
  // No adapter at all is a report of its own ("0"); a list that cannot be
  // read is a failure, not an empty guest.
  if (status != NO_ERROR && status != ERROR_NO_DATA) {
    GW_LOG("GetAdaptersInfo failed with error: %lu.", static_cast<unsigned long>(status));
    return -1;
  }
  if (vifAdapterCount == 0) {
    WriteReportKey(h, kVifKey, "0");
    return 0;
  }
  return GetNicTh(h);
}

void WriteVifHotplugFeature(xenbus_handle h) {
  xb_write(h, "control/zyr/vifhotplug_feature", "1");
  xb_write(h, "control/zyr/device_hotplug_feature", "1");
}
