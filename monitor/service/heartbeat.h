// The heartbeat: control/zyr/heartbeat counts up once per period while the
// host's control/zyr/heartbeat_rate is a rate, and reads "0" once stopped.
#pragma once
#include <windows.h>

#include "xenstore/xenbus_shared.h"

const DWORD kHeartbeatRateMax = 3600;  // seconds

// Process-wide heartbeat values: the period in seconds (0: stopped), 1 while
// the heartbeat thread is in its loop, and the last counter value written.
extern volatile LONG g_heartbeatRate;
extern volatile LONG g_heartbeatRunning;
extern volatile LONG g_heartbeatCount;

// The host's rate text: 1 with *seconds set for a whole number of 0 to 3600
// seconds (0 stops; a missing key, "ENOENT", counts as 0); 0 for anything
// else, which leaves the heartbeat as it is.
int parse_heartbeat_rate(const char *text, DWORD *seconds);
// The counter after `current`: one more below 9999, else 1.
LONG NextHeartbeatCount(LONG current);
// Starts, retunes or stops the heartbeat from the host's rate text. Runs on
// the main loop's thread only; a stop returns once the thread has ended.
void HeartbeatControl(xenbus_shared *connection, const char *rateText);
// Thread body; the argument is the shared request connection.
unsigned __stdcall do_heartbeat(void *connection);
