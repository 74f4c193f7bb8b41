/*
 * Makes this program the Server 2003-era build through kServer2003Build.
 */
#include "monitor/reports/build_differences.h"

const ReportBuild *g_reportBuild = &kServer2003Build;
