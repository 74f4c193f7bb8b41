// What the current and the Server 2003-era builds of the reports do
// differently, as one table per build; each program links the table of its
// build (build_select_*.cpp).
#pragma once
#include <windows.h>

#include "monitor/network/interface_table.h"

struct ReportBuild {
  const char *name;
  // Active logical processors of the machine: 0 on failure (logged).
  DWORD (*countProcessors)(void);
  // The interface table for `purpose`: 0 with *table set (ReleaseInterfaceTable),
  // or -1, logged under `caller`.
  int (*readInterfaceTable)(const char *caller, InterfaceTablePurpose purpose, InterfaceTable *table);
  // Adapter items carry the 32-bit counters of the older table ("%u").
  BOOL adapterCounters32;
  // GetNicTh refuses a NULL connection itself ("Invalid handle.").
  BOOL nicHandleCheck;
  // The Windows 2000 forms, FALSE in the other builds:
  // CPU counters by the fixed English path "\Processor(i)\% Processor Time"
  // through five PDH entry points, queries closed without removing counters,
  // every processor in control/zyr/cpu (no cpu1, no cpuusage).
  BOOL fixedCpuCounterPaths;
  // Adapter items "[mac-ip-<..>-<..>]" of every Ethernet adapter, all in
  // control/zyr/vif (no gateway, no vif_extra1, no networkloss).
  BOOL olderAdapterReport;
  // control/zyr/memory as "avail:total" in KiB; no control/zyr/mem_swap.
  BOOL olderMemoryReport;
  // The classic disk report from the vbd devices alone, over at most 26
  // disks, each itemised (id 0 when no block device matched) and counted in
  // the totals.
  BOOL olderDiskReport;
  // CPU hot-plug on Windows Server 2008 R2 Datacenter alone, over processors
  // 0 to 31.
  BOOL hotplugDatacenterOnly;
  // The shutdown watcher ends the process once a power action was started
  // (a hibernation included), and prints "event shutdown" on every event.
  BOOL endAfterPowerAction;
};

// GetSystemInfo's dwNumberOfProcessors: the older builds' processor count.
DWORD count_system_processors();

extern const ReportBuild kCurrentBuild;
extern const ReportBuild kServer2003Build;
extern const ReportBuild kWin2000Build;
// The build this program is; tests may point it at the other table.
extern const ReportBuild *g_reportBuild;
