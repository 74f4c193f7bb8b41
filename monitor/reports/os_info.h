// OS identification (control/zyr/osinfo), guest feature bits
// (control/zyr/guest_feature) and the snapshot pause flag.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

extern char g_distribInfo[256];
extern volatile LONG g_distribInfoReady;
extern char g_guestVersion[256];
extern volatile LONG g_is64BitOS;
extern volatile LONG g_isWin2003;
extern char g_guestFeature[256];

// Writes control/zyr/osinfo, building the text first (up to 3 tries).
void acquire_distrib_info(xenbus_handle h);
// Builds g_distribInfo from the registry and the install folder.
void getDSTINfo();
// Formats the distribution text into g_distribInfo and squeezes it: 0, or -1.
int prefectDST_INFO(const char *name, const char *field2, const char *field3, const char *field4, const char *bits);
// Reduces each run of white space in g_distribInfo to its first character and
// drops one at the end.
void TrimSpaces();
void CheckOsArch();
// Builds g_guestVersion: 1, or 0 on failure (logged).
int GetGuestVersion();
int IsWin2008EnterpriseSp();
int IsWin2008R2Datacenter();
int IsWin2012Server();
int IsWin2012R2Server();
int IsWin2016Server();
int IsWin2019Server();
int IsWin2008R2Server();
int IsWin2016DatacenterStandard();
// Ors the feature bits into *features: 1, or 0 when GetGuestVersion failed.
int GetGuestFeature(DWORD *features);
// Builds g_guestFeature and writes control/zyr/guest_feature.
void WriteGuestFeature(xenbus_handle h);
// 0 when the product name was read (g_isWin2003 set), -1 on failure.
int IsWin2003();
void WriteSnapShotFlag(xenbus_handle h);
// A copy of g_guestFeature, safe while another thread rebuilds it.
void CopyGuestFeature(char *out, size_t size);
