// The main watch loop on the main connection, its request connection and
// the extended-report switches.
#pragma once
#include <windows.h>

#include "xenstore/xenbus_shared.h"

// Runs the loop; returns when it ends, with all three connections closed.
void do_watch_process(xenbus_handle main_connection);
// control/zyr/exinfo_flag: 1 with *mask set when the text begins with a
// decimal digit (its leading number, held to 32 bits), else 0.
int ParseExinfoValue(const char *text, LONG *mask);
// control/zyr/disable_exinfo: 1 with *value set when the text begins with '0'
// or '1' (its leading number), else 0.
int ParseDisableExinfoValue(const char *text, LONG *value);
