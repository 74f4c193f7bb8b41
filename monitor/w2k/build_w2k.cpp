#include "monitor/reports/build_differences.h"

// The Windows 2000 build: the 32-bit interface table, the older report
// forms, and no acknowledged writes.
const ReportBuild kWin2000Build = {
    "win2000",                // name
    count_system_processors,  // countProcessors
    ReadInterfaceTable32,     // readInterfaceTable
    TRUE,                     // adapterCounters32
    FALSE,                    // nicHandleCheck
    TRUE,                     // fixedCpuCounterPaths
    TRUE,                     // olderAdapterReport
    TRUE,                     // olderMemoryReport
    TRUE,                     // olderDiskReport
    TRUE,                     // olderHotplug
    TRUE,                     // olderPowerRequest
    TRUE,                     // olderClockSetting
    TRUE,                     // olderHandshake
    NULL,                     // acknowledgedWrite
    NULL,                     // upgradeStrategyProbe
};
