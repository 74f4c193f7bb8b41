/*
 * Defines the access mask killProcessById opens a target process with.
 */
#include "monitor/base/process_lookup.h"

const DWORD g_killProcessAccess = 0x1FFFFF;
