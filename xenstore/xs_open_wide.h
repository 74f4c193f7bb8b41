// Opening the XenBus device by an ANSI path through CreateFileW, as the
// snapshot programs' builds do (the provider's own open uses it too).
#pragma once
#include "xenstore/xenbus.h"

// The opened device, or INVALID_HANDLE_VALUE.
xenbus_handle xs_open_device_path_w(const char *path);
