// The two adapter lists that ipcarry pairs by position.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "aids/ipcarry/ipcarry.h"

char g_qemuNetGUID[IPCARRY_MAX_QEMU_NETS][IPCARRY_SLOT_SIZE];
int g_qemuNetCount = 0;
char g_xenNetGUID[IPCARRY_MAX_XEN_NETS][IPCARRY_SLOT_SIZE];
int g_xenNetCount = 0;

static const char kNetworkCardsKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
static const char kQemuOpenError[] = "Error,Can not open the key when try to getQemuNetGUID！\n";
static const char kQemuQueryError[] = "Error,Can not query the key when try to getQemuNetGUID！";
static const char kQemuListError[] = "Error,Can not list the key when try to getQemuNetGUID！\n";
static const char kXenQueryError[] = "Error,Can not query the key when try to getXenNetGUID！";

// The network adapter class, its identifier written with one lower-case "b".
#define NET_CLASS_KEY "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}"
#define NET_CLASS_INSTANCE_KEY NET_CLASS_KEY "\\%.4d\\"
#define KEY_NAME_SIZE 256     // a key name is at most 255 characters
#define DRIVER_DESC_SIZE 256  // bytes of DriverDesc read

// Reads a text value into a slot. The slot stays NUL-terminated whatever the
// registry holds: a value of the slot's full size loses its last byte (it is
// no adapter identifier then, and is refused where it is used).
static LSTATUS read_slot(HKEY key, const char *name, char *slot) {
  memset(slot, 0, IPCARRY_SLOT_SIZE);
  DWORD size = IPCARRY_SLOT_SIZE;
  LSTATUS st = RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<LPBYTE>(slot), &size);
  slot[IPCARRY_SLOT_SIZE - 1] = 0;
  return st;
}

int getQemuNetGUID(void) {
  printf("getQemuNetGUID function():\n");
  memset(g_qemuNetGUID, 0, sizeof(g_qemuNetGUID));
  g_qemuNetCount = 0;

  char path[IPCARRY_KEY_PATH_SIZE];
  snprintf(path, sizeof(path), "%s", kNetworkCardsKey);
  KeyHolder cards;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, cards.out()) != ERROR_SUCCESS) {
    printf("%s", kQemuOpenError);
    return -1;
  }
  for (DWORD index = 0; g_qemuNetCount < IPCARRY_MAX_QEMU_NETS; ++index) {
    char name[KEY_NAME_SIZE];
    DWORD name_size = sizeof(name);
    LSTATUS st = RegEnumKeyExA(cards.get(), index, name, &name_size, NULL, NULL, NULL, NULL);
    if (st == ERROR_NO_MORE_ITEMS) break;
    // A listing cut short would pair the adapters that follow wrongly.
    if (st != ERROR_SUCCESS) {
      printf("%s", kQemuListError);
      return -1;
    }
    snprintf(path, sizeof(path), "%s%s\\", kNetworkCardsKey, name);
    KeyHolder card;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, card.out()) != ERROR_SUCCESS) {
      printf("%s", kQemuOpenError);
      return -1;
    }
    if (read_slot(card.get(), "ServiceName", g_qemuNetGUID[g_qemuNetCount]) != ERROR_SUCCESS) {
      printf("%s", kQemuQueryError);
      return -1;
    }
    ++g_qemuNetCount;
  }
  return 0;
}

int getXenNetGUID(void) {
  printf("getNetGUID function():\n");
  memset(g_xenNetGUID, 0, sizeof(g_xenNetGUID));
  g_xenNetCount = 0;

  // Instance 0000 is never looked at; the first missing number ends the list.
  for (int n = 1; g_xenNetCount < IPCARRY_MAX_XEN_NETS; ++n) {
    char path[IPCARRY_KEY_PATH_SIZE];
    snprintf(path, sizeof(path), NET_CLASS_INSTANCE_KEY, n);
    KeyHolder instance;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, instance.out()) != ERROR_SUCCESS) return 0;
    char desc[DRIVER_DESC_SIZE + 1] = {0};
    DWORD size = DRIVER_DESC_SIZE;
    if (RegQueryValueExA(instance.get(), "DriverDesc", NULL, NULL, reinterpret_cast<LPBYTE>(desc), &size) !=
        ERROR_SUCCESS) {
      printf("%s", kXenQueryError);
      return 0;
    }
    if (!strstr(desc, "Xen")) continue;
    if (read_slot(instance.get(), "NetCfgInstanceId", g_xenNetGUID[g_xenNetCount]) != ERROR_SUCCESS) {
      printf("%s", kXenQueryError);
      return -1;
    }
    ++g_xenNetCount;
  }
  return 0;
}

// The Xen list cannot tell (it skips instance 0000 and stops at a gap), so the
// adapter's own class instance is looked up among all of them.
int is_xen_adapter(const char *guid) {
  KeyHolder net_class;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NET_CLASS_KEY, 0, KEY_READ, net_class.out()) != ERROR_SUCCESS) return -1;
  for (DWORD index = 0;; ++index) {
    char name[KEY_NAME_SIZE];
    DWORD name_size = sizeof(name);
    LSTATUS st = RegEnumKeyExA(net_class.get(), index, name, &name_size, NULL, NULL, NULL, NULL);
    if (st == ERROR_NO_MORE_ITEMS) return 0;
    if (st != ERROR_SUCCESS) return -1;
    // Subkeys that are no adapter instance (Properties) may be closed to us.
    KeyHolder instance;
    if (RegOpenKeyExA(net_class.get(), name, 0, KEY_READ, instance.out()) != ERROR_SUCCESS) continue;
    char id[IPCARRY_SLOT_SIZE] = {0};
    DWORD size = sizeof(id) - 1;
    if (RegQueryValueExA(instance.get(), "NetCfgInstanceId", NULL, NULL, reinterpret_cast<LPBYTE>(id), &size) !=
            ERROR_SUCCESS ||
        _stricmp(id, guid) != 0)
      continue;
    char desc[DRIVER_DESC_SIZE + 1] = {0};
    size = DRIVER_DESC_SIZE;
    if (RegQueryValueExA(instance.get(), "DriverDesc", NULL, NULL, reinterpret_cast<LPBYTE>(desc), &size) != ERROR_SUCCESS)
      return -1;
    return strstr(desc, "Xen") ? 1 : 0;
  }
}
