// The display watchdog's BreakPointDelay, set on install and removed on uninstall.
#pragma once

void modifyWatchdogTimeout();
void deleteWatchdogKey();
