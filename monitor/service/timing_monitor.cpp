/*
 * Runs the periodic reporting thread on its own store connection. After one 5-second wait it
 * reports once and announces the start, then loops every 5 seconds. The network, adapter and
 * memory reports run on each tick and disk and CPU on every sixth; both are skipped while the
 * disable flag is set. Each tick also polls the driver-resume flag and runs the resume sequence
 * when it reads "1".
 */
#include <windows.h>

#include <string.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/process_lookup.h"
#include "monitor/base/process_start.h"
#include "monitor/base/xs_string.h"
#include "monitor/disks/disk_map_report.h"
#include "monitor/disks/disk_usage.h"
#include "monitor/network/adapter_report.h"
#include "monitor/network/address_report.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/reports/host_memory.h"
#include "monitor/reports/report_writer.h"
#include "monitor/reports/running_flags.h"
#include "monitor/requests/driver_resume.h"
#include "monitor/service/timing_monitor.h"
#include "monitor/upgrade/install_folder.h"
#include "monitor/upgrade/install_state.h"

namespace {

const DWORD kReportPeriodMs = 5000;
// The snapshot requester runs as LocalSystem: the first of the install
// folders that has it, provided no one else can change it or point the way
// down to it elsewhere; held until it has started.
void start_snapshot_requester() {
  // A running snapagent.exe is left alone, so a restart of the monitor does not start a second
  // copy.
  if (getProcessIdByName("snapagent.exe")) return;
  char program[MAX_PATH];
  SystemFiles held;
  if (FindInstalledProgram("SetPvDriverFlag", "snapagent.exe", program, &held)) StartProgramHidden(program, NULL, &held);
}

void turn_hibernation_off() {
  char powercfg[MAX_PATH];
  if (SystemProgramPath("powercfg.exe", powercfg)) StartProgramHidden(powercfg, "/h off");
}

}  // namespace

BOOL NextReportTick(LONG *tick) {
  // Starting from 0, calls one to five return FALSE, and the sixth resets to 0 and returns TRUE:
  // with 5-second ticks, every 30 seconds.
  if (++*tick < 6) return FALSE;
  *tick = 0;
  return TRUE;
}

void RunReportBlock(xenbus_handle h) {
  if (ReadShared(&g_disable_exinfo)) return;
  if (do_netinfo_proc(h) == -1) xb_write(h, "control/zyr/netinfo", "error");
  if (do_network_proc(h) == -1) xb_write(h, "control/zyr/vif", "error");
  WriteMemoryUsage(h);
}

void RunDiskAndCpuBlock(xenbus_handle h, const char *disk_map) {
  if (!ReadShared(&g_normal_mode)) return;
  // A NULL map, from a failed read, runs no disk report, but CPU usage is still written.
  if (disk_map && strcmp(disk_map, "ENOENT") == 0) WriteDiskUsage(h);
  else if (disk_map) do_disk_watch_proc_new(h);
  WriteCpuUsage(h);
}

void SetPvDriverFlag(xenbus_handle h) {
  SetRunningFlags(h);
  GW_LOG("Monitor services is start.");
  start_snapshot_requester();
  turn_hibernation_off();
}

unsigned __stdcall timing_monitor(void *arg) {
  xenbus_handle h = static_cast<xenbus_handle>(arg);
  WriteShared(&g_ackWrite, 0);
  Sleep(kReportPeriodMs);
  // Read once: the host's disk map (or "ENOENT") chooses the disk report for
  // the life of the thread.
  XsString disk_map(xb_read(h, "control/zyr/disk-mapinfo"));
  if (!ReadShared(&g_disable_exinfo)) {
    RunReportBlock(h);
    RunDiskAndCpuBlock(h, disk_map.get());
  }
  SetPvDriverFlag(h);
  // g_ackWrite was cleared when the thread started and is set only when an upgrade strategy
  // exists.
  if (IsUpgradeStrategyExist(h)) WriteShared(&g_ackWrite, 1);

  LONG tick = 0;
  for (;;) {
    Sleep(kReportPeriodMs);
    if (!ReadShared(&g_disable_exinfo)) {
      // Inside the loop the disk and CPU block runs before the network block, the other way round
      // from the first report.
      if (NextReportTick(&tick)) RunDiskAndCpuBlock(h, disk_map.get());
      RunReportBlock(h);
    }
    XsString flag(xb_read(h, "control/zyr/driver-resume-flag"));
    // The flag is read on every tick, so a resume request waits up to 5 seconds.
    if (flag.is("1")) RunResumeSequence(h, kResumeFromReporting);
  }
}
