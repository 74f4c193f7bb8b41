/*
 * Makes this program the current build by pointing the table at kCurrentBuild.
 */
#include "monitor/reports/build_differences.h"

const ReportBuild *g_reportBuild = &kCurrentBuild;
