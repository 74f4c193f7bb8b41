/*
 * Selects the Windows 2000 build's table of report differences for the whole program.
 */
#include "monitor/reports/build_differences.h"

const ReportBuild *g_reportBuild = &kWin2000Build;
