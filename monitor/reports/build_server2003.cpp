/*
 * Describes the Server 2003-era build. Processors come from GetSystemInfo, adapters from the older
 * 32-bit interface table with 32-bit counters, and GetNicTh refuses a NULL connection itself.
 * Every older report form stays off.
 */
#include <windows.h>

#include "monitor/reports/build_differences.h"
#include "monitor/upgrade/install_state.h"

// Positional initialiser: the entries must keep the order of ReportBuild's fields.
const ReportBuild kServer2003Build = {
    "server2003",             // name
    count_system_processors,  // countProcessors
    ReadInterfaceTable32,     // readInterfaceTable
    TRUE,                     // adapterCounters32
    TRUE,                     // nicHandleCheck
    FALSE,                    // fixedCpuCounterPaths
    FALSE,                    // olderAdapterReport
    FALSE,                    // olderMemoryReport
    FALSE,                    // olderDiskReport
    FALSE,                    // olderHotplug
    FALSE,                    // olderPowerRequest
    FALSE,                    // olderClockSetting
    FALSE,                    // olderHandshake
    xb_write_ack,             // acknowledgedWrite
    IsUpgradeStrategyExist,   // upgradeStrategyProbe
};
