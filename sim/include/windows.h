/* The sim's windows.h: our own declarations of the Windows API subset that
 * the product uses, with Windows' type sizes. */
#pragma once
#include <sim_crt.h>
#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <memoryapi.h>
#include <winreg.h>
#include <processthreadsapi.h>
#include <securitybaseapi.h>
#include <sysinfoapi.h>
#include <errhandlingapi.h>
#include <winnls.h>
#include <winuser.h>
#include <winver.h>
