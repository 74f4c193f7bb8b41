// The watchdog of the main loop's request connection: a request that the
// store never answers would hold the loop and the heartbeat for ever.
#pragma once
#include <windows.h>

#include "xenstore/xenbus_shared.h"

const DWORD kRequestAnswerLimitMs = 600000;  // 10 minutes without an answer
const DWORD kRequestCheckPeriodMs = 10000;

// Thread body; the argument is the shared request connection. Ends the
// process with exit code 1 (the service's recovery starts it again) once one
// exchange has waited longer than the limit; never returns otherwise.
unsigned __stdcall watch_request_connection(void *request_connection);
