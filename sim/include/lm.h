/* The local groups of the machine's accounts (netapi32), from the machine
 * description's "accounts" (sim/win32/accounts.cpp). */
#pragma once
#include <windows.h>

typedef DWORD NET_API_STATUS;
#define NET_API_FUNCTION WINAPI
#define NERR_Success 0
#define NERR_GroupNotFound 2220
/* Passed as prefmaxlen, this asks for every member in one returned buffer. */
#define MAX_PREFERRED_LENGTH ((DWORD)-1)

/* Level 0 gives each member only as its SID. */
typedef struct _LOCALGROUP_MEMBERS_INFO_0 {
  PSID lgrmi0_sid;
} LOCALGROUP_MEMBERS_INFO_0, *PLOCALGROUP_MEMBERS_INFO_0, *LPLOCALGROUP_MEMBERS_INFO_0;

SIM_BEGIN_C
NET_API_STATUS NET_API_FUNCTION NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level,
                                                        LPBYTE *bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                                        LPDWORD totalentries, PDWORD_PTR resumehandle);
/* Frees the buffer that NetLocalGroupGetMembers returned through bufptr. */
NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID Buffer);
SIM_END_C
