// The copy of one adapter's TCP/IP interface settings onto another's. The
// source is read whole before the target changes, so a read error leaves the
// target as it was and a failure later still gives the target every setting
// of the source. Names and data go through the wide registry functions: the
// ANSI ones would turn characters outside the code page into '?'.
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
  std::wstring name;
  DWORD type;
  std::vector<BYTE> data;
};

// Reads every value of key, in enumeration order. ERROR_SUCCESS, or the
// registry's error; a name too long for its buffer is such an error.
static LSTATUS read_all_values(HKEY key, std::vector<SettingValue> &out) {
  std::vector<BYTE> data(FIRST_DATA_SIZE);
  DWORD index = 0;
  for (;;) {
    WCHAR name[VALUE_NAME_SIZE];
    DWORD name_size = VALUE_NAME_SIZE;
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS st = RegEnumValueW(key, index, name, &name_size, NULL, &type, data.data(), &size);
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
    WCHAR name[VALUE_NAME_SIZE];
    DWORD name_size = VALUE_NAME_SIZE;
    LSTATUS st = RegEnumValueW(key, 0, name, &name_size, NULL, NULL, NULL, NULL);
    if (st == ERROR_NO_MORE_ITEMS) return true;
    if (st != ERROR_SUCCESS) {
      printf("Failed to read registry %08x\n", static_cast<unsigned>(st));
      return false;
    }
    st = RegDeleteValueW(key, name);
    if (st != ERROR_SUCCESS) {
      printf("Failed to delete registry value %08x\n", static_cast<unsigned>(st));
      return false;
    }
  }
}

static bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// "value:" and the data as text: a string value in the ANSI code page, other
// data as its bytes; never beyond the data's length.
static void print_value(const SettingValue &v) {
  std::string text;
  if (is_text_type(v.type)) {
    const WCHAR *wide = reinterpret_cast<const WCHAR *>(v.data.data());
    int count = static_cast<int>(v.data.size() / sizeof(WCHAR));
    int size = count > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, count, NULL, 0, NULL, NULL) : 0;
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      size = WideCharToMultiByte(CP_ACP, 0, wide, count, &text[0], size, NULL, NULL);
      text.resize(size > 0 ? static_cast<size_t>(size) : 0);
    }
  } else {
    text.assign(v.data.begin(), v.data.end());
  }
  printf("value:%.*s\n", static_cast<int>(text.size()), text.c_str());
}

// Sets every value in key; goes on past a failed set so that the target
// keeps as much as it can. False when any set failed.
static bool write_all_values(HKEY key, const std::vector<SettingValue> &values) {
  bool all = true;
  for (const SettingValue &v : values) {
    print_value(v);
    LSTATUS st = RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.empty() ? NULL : v.data.data(),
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

struct InterfaceKey {
  char path[IPCARRY_KEY_PATH_SIZE];
  KeyHolder key;
};

// Opens an adapter's interface settings key and prints its path after the
// label; prints the skip message of the adapter's kind when it cannot.
static bool open_interface_key(const char *guid, const char *label, REGSAM access, const char *kind,
                               InterfaceKey &out) {
  snprintf(out.path, sizeof(out.path), INTERFACES_KEY, guid);
  printf("%s:%s\n", label, out.path);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, out.path, 0, access, out.key.out()) == ERROR_SUCCESS) return true;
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
    // NetworkCards lists the Xen adapters too. Their settings are where they
    // belong: written over with another adapter's, or emptied as their own
    // target, they would be lost.
    int target_is_xen = is_xen_adapter(qemu);
    if (target_is_xen > 0) {
      printf(" Target is a Xen adapter. Skipping.\n");
      continue;
    }
    if (target_is_xen < 0) {
      printf(" Cannot tell whether the target is a Xen adapter. Skipping.\n");
      continue;
    }

    InterfaceKey dst, src;
    if (!open_interface_key(qemu, "dst_key is", KEY_ALL_ACCESS, "Qemu", dst)) continue;
    if (!open_interface_key(xen, "src_key is", KEY_READ, "Xen", src)) continue;

    if (copy_interface_settings(src.key.get(), dst.key.get()) != 0) return -1;
    printf(" Copied %s\n", src.path);
  }
  return 0;
}
