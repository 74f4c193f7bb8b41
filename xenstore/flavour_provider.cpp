// The snapshot provider's build: every failure is an error event (through the
// provider's xb_log_error). Its open is a member of the provider object.
#include "xenstore/xs_flavour.h"

static void report_error(const char *text) { xb_log_error("%s", text); }

static void report_lookup(const char *, int, const char *text) { xb_log_error("%s", text); }

const xs_flavour g_xs_flavour = {
    report_error,
    {"Error: write failed\n", "Error: read failed\n"},
    {NULL, "Error: read failed\n"},
    {"Error: write failed\n", "Error: read failed\n"},
    {"Error: write failed\n", "Error: read failed\n"},
    {"Error: write failed\n", "Error: read failed\n"},
    report_lookup,
    "Error: SetupDiGetClassDevs failed\n",
    "Error: SetupDiEnumDeviceInterfaces failed\n",
    "Error: SetupDiGetDeviceInterfaceDetail failed\n",
    "Error: malloc failed\n",
};
