/*
 * Storage for the shared monitor state; only g_normal_mode starts nonzero.
 */
#include "monitor/service/monitor_state.h"

SERVICE_STATUS g_ServiceStatus;
SERVICE_STATUS_HANDLE g_ServiceStatusHandle;
volatile LONG g_normal_mode = 1;
volatile LONG g_restartvda;
volatile LONG g_exinfo;
volatile LONG g_disable_exinfo;
