// The watchdog of the monitor's store requests: a reply the store never sends
// would hold the thread that waits for it (the main loop and the heartbeat,
// the reports, a watcher's requests, the disk offline) for good, while the
// process runs on and the service's recovery never sees a failure.
#pragma once
#include <windows.h>

const DWORD kRequestAnswerLimitMs = 600000;  // 10 minutes without an answer
const DWORD kRequestCheckPeriodMs = 10000;

// Thread body, no argument. Ends the process with exit code 1 (the service's
// recovery starts it again) once a request on any connection has waited for
// its reply longer than the limit; never returns otherwise.
unsigned __stdcall watch_store_requests(void *unused);
