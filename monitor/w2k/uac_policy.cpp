// The User Account Control policy switch of install (-i) and uninstall (-u).
#include <windows.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/w2k/w2k_monitor.h"

namespace {

// The machine-wide policy key, for all users; both switches write here.
const char kPolicyKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\";

// Stores a four-byte REG_DWORD taken from the local copy of value.
LSTATUS set_dword(HKEY key, const char *name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
}

}  // namespace

void disableUAC() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    printf("Open the key failed!\n");
    return;
  }
  // The check short-circuits: if EnableLUA fails, FilterAdministratorToken is not tried, and only
  // one failure message is printed.
  if (set_dword(key.get(), "EnableLUA", 0) != ERROR_SUCCESS || set_dword(key.get(), "FilterAdministratorToken", 0) !=
                                                                    ERROR_SUCCESS)
    printf("Set the key value failed!\n");
  else
    printf("Change value successed!\n");
}

// Reverses only part of disableUAC, so after install then uninstall FilterAdministratorToken keeps
// the 0 that install wrote.
void enableUAC() {
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKey, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    printf("Open the key failed!\n");
    return;
  }
  if (set_dword(key.get(), "EnableLUA", 1) != ERROR_SUCCESS) printf("Set the key value failed!\n");
  else printf("Change value successed!\n");
}
