/*
 * Writes completeRestore into the install-state registry key, and asks the host whether it has an
 * upgrade strategy, which tells the plain-write host generation from the acknowledged-write one.
 */
#include <windows.h>

#include <stdio.h>

#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/xs_string.h"
#include "monitor/upgrade/install_state.h"

void CompleteRestore() {
  KeyHolder key;
  // KEY_ALL_ACCESS on an HKLM key: if this open fails, nothing is written and only the log line
  // remains.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup\\QuarnexPV\\", 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
    GW_LOG("Open the key failed!");
    return;
  }
  // One byte, without a terminating NUL.
  if (RegSetValueExA(key.get(), "completeRestore", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 1) != ERROR_SUCCESS)
    GW_LOG("Set the key value of completeRestore failed!");
  else
    GW_LOG("Change value successed!");
}

int IsUpgradeStrategyExist(xenbus_handle h) {
  XsString value(xb_read(h, "control/zyr/upgrade/upgrade_strategy"));
  // A failed read counts the same as an absent key: no strategy.
  if (!value.get()) return 0;
  if (value.is("ENOENT")) {
    printf("Host of the older generation: no upgrade strategy, plain writes.\n");
    return 0;
  }
  printf("Host of the newer generation: upgrade strategy found, acknowledged writes.\n");
  return 1;
}
