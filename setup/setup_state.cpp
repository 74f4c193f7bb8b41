/*
 * Defines Setup's shared state; only upgradeSupported starts true.
 */
#include "setup/setup_state.h"

BOOL bIsWow64 = FALSE;
LCID systemLcid = 0;
BOOL quietMode = FALSE;
char osTag[512] = {0};
BOOL upgradeSupported = TRUE;
