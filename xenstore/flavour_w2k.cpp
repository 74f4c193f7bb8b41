// The Windows 2000 monitor build: failures are printed on the console.
#include "xenstore/xs_flavour.h"

#include <stdio.h>
#include <stdlib.h>

// Texts print as they stand; each text in the table carries its own newline.
static void print_text(const char *text) { printf("%s", text); }

static void print_lookup(const char *, int, const char *text) { printf("%s", text); }

// mkdir has no texts because this build has no xb_mkdir, and the wait needs no write text since it
// only reads.
const xs_flavour g_xs_flavour = {
    print_text,
    {"write failed\n", "read failed\n"},
    {NULL, "read failed\n"},
    {"write failed\n", "read failed\n"},
    {"write failed\n", "read failed\n"},
    {NULL, NULL},
    print_lookup,
    "SetupDiGetClassDevs failed\n",
    "SetupDiEnumDeviceInterfaces failed\n",
    "SetupDiGetDeviceInterfaceDetail failed\n",
    "SetupDiGetDeviceInterfaceDetail failed\n",
};

xenbus_handle open_xenbus_device(void) {
  char *path = get_xen_interface_path();
  if (!path) return INVALID_HANDLE_VALUE;
  // The path is printed before the open; a failed CreateFileA is only returned, not reported.
  printf("path=%s\n", path);
  xenbus_handle h = CreateFileA(path, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
  free(path);
  return h;
}
