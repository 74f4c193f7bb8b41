// The install-state key HKLM SYSTEM\Setup\QuarnexPV and the host's
// acknowledged-write probe.
#pragma once
#include "xenstore/xenbus.h"

// completeRestore = "1" after a restore or a live migration.
void CompleteRestore();
// 1 when the host has control/zyr/upgrade/upgrade_strategy (any value), else 0.
int IsUpgradeStrategyExist(xenbus_handle h);
