// What the monitor's builds (current, Server 2003-era, Windows 2000) do
// differently, as one table per build; each program links the table of its
// build (build_select_*.cpp). A switch covers its feature's texts as well:
// the Windows 2000 build prints its messages on the console, in its own words.
#pragma once
#include <windows.h>

#include "monitor/network/interface_table.h"
#include "xenstore/xenbus.h"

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
  // every processor in control/zyr/cpu (no cpu1, no cpuusage); the counters
  // are opened without a message.
  BOOL fixedCpuCounterPaths;
  // Adapter items "[mac-ip-<..>-<..>]" of every Ethernet adapter, all in
  // control/zyr/vif (no gateway, no vif_extra1, no networkloss); the
  // interface table asked for unsorted, then again sorted.
  BOOL olderAdapterReport;
  // control/zyr/memory as "avail:total" in KiB; no control/zyr/mem_swap.
  BOOL olderMemoryReport;
  // The classic disk report from the vbd devices alone, over at most 26
  // disks, each itemised (id 0 when no block device matched) and counted in
  // the totals; only CD-ROM drives passed over; one extent asked for per
  // volume, each extent's disk number printed.
  BOOL olderDiskReport;
  // CPU hot-plug on Windows Server 2008 R2 Datacenter alone, over processors
  // 0 to 31.
  BOOL olderHotplug;
  // The shutdown watcher prints "event shutdown" on every event and ends the
  // process once a power action was started (a hibernation included), so
  // nothing retries it; failed steps are printed, the patching notices go to
  // the text log.
  BOOL olderPowerRequest;
  // The start-up clock setting without the RealTimeIsUniversal and
  // CutOverFlag tests: a device model that keeps the clock in local time
  // sets nothing, only the offset text "0" takes the local time as UTC, and
  // the texts go to the text log. There is no setting after a restore.
  BOOL olderClockSetting;
  // The hibernation handshake's threads log nothing but their console texts,
  // and the mapping thread's agreement asks for no resume script (the build
  // runs none).
  BOOL olderHandshake;
  // Acknowledged writes once the host takes them (control/zyr/upgrade/
  // upgrade_strategy), and the probe for that key; both NULL in a build
  // whose keys are all written plainly.
  int (*acknowledgedWrite)(xenbus_handle h, const char *path, const char *value);
  int (*upgradeStrategyProbe)(xenbus_handle h);
};

// GetSystemInfo's dwNumberOfProcessors: the older builds' processor count.
DWORD count_system_processors();

extern const ReportBuild kCurrentBuild;
extern const ReportBuild kServer2003Build;
extern const ReportBuild kWin2000Build;
// The build this program is; tests may point it at the other table.
extern const ReportBuild *g_reportBuild;
