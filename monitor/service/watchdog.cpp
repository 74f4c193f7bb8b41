/*
 * Sets the display watchdog's BreakPointDelay value to 100 under the watchdog Display key,
 * creating the key when it cannot be opened. On uninstall it deletes that value and leaves the key
 * in place. Failures are only logged.
 */
#include <windows.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/service/watchdog.h"

namespace {

const char kWatchdogKey[] = "SYSTEM\\CurrentControlSet\\Control\\Watchdog\\Display";
const DWORD kBreakPointDelay = 100;

// The messages are kept in the Simplified Chinese ANSI code page (936).
// "错误：创建watchdog表项失败!"
const char kCreateFailed[] = "\xb4\xed\xce\xf3\xa3\xba\xb4\xb4\xbd\xa8watchdog\xb1\xed\xcf\xee\xca\xa7\xb0\xdc!";
// "修改watchdog时间阈值失败"
const char kSetFailed[] = "\xd0\xde\xb8\xc4watchdog\xca\xb1\xbc\xe4\xe3\xd0\xd6\xb5\xca\xa7\xb0\xdc";
// "错误：无法打开watchdog的hKey"
const char kOpenFailed[] = "\xb4\xed\xce\xf3\xa3\xba\xce\xde\xb7\xa8\xb4\xf2\xbf\xaawatchdog\xb5\xc4hKey";
// "清除watchdog指定项失败！"
const char kDeleteFailed[] = "\xc7\xe5\xb3\xfdwatchdog\xd6\xb8\xb6\xa8\xcf\xee\xca\xa7\xb0\xdc\xa3\xa1";

}  // namespace

void modifyWatchdogTimeout() {
  KeyHolder key;
  // The create is tried only after the open fails; RegCreateKeyA also opens a key that already
  // exists.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatchdogKey, 0, KEY_WRITE, key.out()) != ERROR_SUCCESS &&
      RegCreateKeyA(HKEY_LOCAL_MACHINE, kWatchdogKey, key.out()) != ERROR_SUCCESS) {
    GW_LOG("%s", kCreateFailed);
    return;
  }
  DWORD delay = kBreakPointDelay;
  // Stored as a 4-byte REG_DWORD from a local copy, since the call needs an address.
  if (RegSetValueExA(key.get(), "BreakPointDelay", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&delay),
                     sizeof(delay)) != ERROR_SUCCESS)
    GW_LOG("%s", kSetFailed);
}

void deleteWatchdogKey() {
  KeyHolder key;
  // Only opened, never created: when the key is missing there is nothing to delete, and this is
  // logged as a failure.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWatchdogKey, 0, KEY_WRITE, key.out()) != ERROR_SUCCESS) {
    GW_LOG("%s", kOpenFailed);
    return;
  }
  // Only the value goes; a key that modifyWatchdogTimeout created stays.
  if (RegDeleteValueA(key.get(), "BreakPointDelay") != ERROR_SUCCESS) GW_LOG("%s", kDeleteFailed);
}
