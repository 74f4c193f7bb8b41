// The copy of one adapter's TCP/IP interface settings onto another's. The
// source is read whole before the target changes, so a read error leaves the
// target as it was and a failure later still gives the target every setting
// of the source.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "aids/ipcarry/ipcarry.h"

#define INTERFACES_KEY "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\%s"
#define VALUE_NAME_SIZE 256   // a value name of at most 255 characters
#define FIRST_DATA_SIZE 256   // the data buffer grows to what the registry reports

struct SettingValue {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};

// Reads every value of key, in enumeration order. ERROR_SUCCESS, or the
// registry's error; a name too long for its buffer is such an error.
static LSTATUS read_all_values(HKEY key, std::vector<SettingValue> &out) {
  std::vector<BYTE> data(FIRST_DATA_SIZE);
  DWORD index = 0;
  for (;;) {
    char name[VALUE_NAME_SIZE];
    DWORD name_size = sizeof(name);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS st = RegEnumValueA(key, index, name, &name_size, NULL, &type, data.data(), &size);
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st == ERROR_MORE_DATA && size > data.size()) {
      data.resize(size);
      continue;  // the same index again, with room for its data
    }
    if (st != ERROR_SUCCESS) return st;
    SettingValue v;
    v.name.assign(name, name_size);
    v.type = type;
    v.data.assign(data.begin(), data.begin() + size);
    out.push_back(v);
    ++index;
  }
}

// Deletes the values of key one by one from the front. Ends at the first
// value it cannot name or delete, so it ends whatever the key holds.
static bool delete_all_values(HKEY key) {
  for (;;) {
    char name[VALUE_NAME_SIZE];
    DWORD name_size = sizeof(name);
    LSTATUS st = RegEnumValueA(key, 0, name, &name_size, NULL, NULL, NULL, NULL);
    if (st == ERROR_NO_MORE_ITEMS) return true;
    if (st != ERROR_SUCCESS) {
      printf("Failed to read registry %08x\n", static_cast<unsigned>(st));
      return false;
    }
    st = RegDeleteValueA(key, name);
    if (st != ERROR_SUCCESS) {
      printf("Failed to delete registry value %08x\n", static_cast<unsigned>(st));
      return false;
    }
  }
}

// Sets every value in key; goes on past a failed set so that the target
// keeps as much as it can. False when any set failed.
static bool write_all_values(HKEY key, const std::vector<SettingValue> &values) {
  bool all = true;
  for (const SettingValue &v : values) {
    const char *text = v.data.empty() ? "" : reinterpret_cast<const char *>(v.data.data());
    printf("value:%.*s\n", static_cast<int>(v.data.size()), text);
    LSTATUS st = RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.empty() ? NULL : v.data.data(),
                                static_cast<DWORD>(v.data.size()));
    if (st != ERROR_SUCCESS) {
      printf("Failed to write registry %08x\n", static_cast<unsigned>(st));
      all = false;
    }
  }
  return all;
}

// Replaces the values of dst with those of src. 0 or -1.
static int copy_interface_settings(HKEY src, HKEY dst) {
  std::vector<SettingValue> values;
  LSTATUS st = read_all_values(src, values);
  if (st != ERROR_SUCCESS) {
    printf("Failed to read registry %08x\n", static_cast<unsigned>(st));
    return -1;
  }
  // Even when the target cannot be emptied, it gets the source's settings.
  bool emptied = delete_all_values(dst);
  bool written = write_all_values(dst, values);
  return emptied && written ? 0 : -1;
}

// NetworkCards lists the Xen adapters too. Their settings are where they
// belong: written over with another adapter's, or emptied as their own
// target, they would be lost.
static bool is_xen_adapter(const char *guid) {
  for (int i = 0; i < g_xenNetCount; ++i)
    if (_stricmp(guid, g_xenNetGUID[i]) == 0) return true;
  return false;
}

struct InterfaceKey {
  char path[IPCARRY_KEY_PATH_SIZE];
  RegKeyHolder key;
};

// Opens an adapter's interface settings key and prints its path after the
// label; prints the skip message of the adapter's kind when it cannot.
static bool open_interface_key(const char *guid, const char *label, REGSAM access, const char *kind,
                               InterfaceKey &out) {
  snprintf(out.path, sizeof(out.path), INTERFACES_KEY, guid);
  printf("%s:%s\n", label, out.path);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, out.path, 0, access, &out.key.h) == ERROR_SUCCESS) return true;
  printf(" Cannot open %s adapter config key. Skipping.\n", kind);
  return false;
}

int CloneIPConfigurations(void) {
  printf("\nCloning IP Configurations\n");
  for (int i = 0; i < g_qemuNetCount && i < g_xenNetCount; ++i) {
    const char *qemu = g_qemuNetGUID[i];
    const char *xen = g_xenNetGUID[i];
    printf("loop :%d\n", i);
    printf("get one GUID: %s\n", qemu);
    printf("get one GUID: %s\n", xen);
    if (!is_adapter_guid(qemu) || !is_adapter_guid(xen)) {
      printf(" Adapter identifier is not a GUID. Skipping.\n");
      continue;
    }
    if (is_xen_adapter(qemu)) {
      printf(" Target is a Xen adapter. Skipping.\n");
      continue;
    }

    InterfaceKey dst, src;
    if (!open_interface_key(qemu, "dst_key is", KEY_ALL_ACCESS, "Qemu", dst)) continue;
    if (!open_interface_key(xen, "src_key is", KEY_READ, "Xen", src)) continue;

    if (copy_interface_settings(src.key.h, dst.key.h) != 0) return -1;
    printf(" Copied %s\n", src.path);
  }
  return 0;
}
