#include "monitor/reports/build_differences.h"

// The Windows 2000 build: the 32-bit interface table and the older report forms.
const ReportBuild kWin2000Build = {"win2000", count_system_processors, ReadInterfaceTable32, TRUE, FALSE,
                                   TRUE,      TRUE,                    TRUE,         TRUE,
                                   TRUE,      TRUE};
