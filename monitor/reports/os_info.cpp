/*
 * Reads the Windows product name and service pack from the registry and turns them into the
 * osinfo, guest_feature and snapshot_pause_flag reports, along with the 64-bit and Server 2003
 * flags. getDSTINfo builds a five-field distribution text through prefectDST_INFO, which collapses
 * its blank runs with TrimSpaces. GetGuestVersion keeps "product service-pack" in g_guestVersion
 * for the IsWin* tests, and GetGuestFeature turns their results into bits. g_textLock guards the
 * three shared texts between threads.
 */
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "common/install_state/registry_text.h"
#include "common/win_holders.h"
#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/reports/os_info.h"

// Filled by prefectDST_INFO under g_textLock. The Ready flag is set once it holds text, so later
// reports stop rebuilding it.
char g_distribInfo[256];
volatile LONG g_distribInfoReady;
// Holds "ProductName" or "ProductName CSDVersion"; the IsWin* tests search it for words.
char g_guestVersion[256];
volatile LONG g_is64BitOS;
volatile LONG g_isWin2003;
char g_guestFeature[256];

namespace {

const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Placeholder for an absent field; TrimSpaces later collapses the blank runs it leaves.
const char kBlank[] = "  ";

// Guards the texts that the start-up, the reporting thread and the resume
// watcher build and read at the same time.
StaticLock g_textLock;

bool has(const char *text, const char *part) { return strstr(text, part) != NULL; }

// Checked in order, so "Service Pack 1" is tested before "Service Pack 2".
const char *service_pack_field(const char *csd) {
  if (has(csd, "Service Pack 1")) return "SP1";
  if (has(csd, "Service Pack 2")) return "SP2";
  return kBlank;
}

const char *release_field(const char *product) {
  if (has(product, "R1")) return "R1";
  if (has(product, "R2")) return "R2";
  return kBlank;
}

// The first match wins, so a name containing two of these words takes the earlier one.
const char *edition_field(const char *product) {
  if (has(product, "Advanced")) return "Advanced";
  if (has(product, "Web")) return "WEB";
  if (has(product, "Enterprise")) return "Enterprise";
  if (has(product, "Standard")) return "Standard";
  if (has(product, "Datacenter")) return "Datacenter";
  if (has(product, "Essentials")) return "Essentials";
  return kBlank;
}

// Name and fields in the order the product name calls for.
void compose(const char *product, const char *csd, const char *bits) {
  // The order of the cases matters: "Windows 8.1" is tested before "Windows 8", which it contains.
  // Any XP, 2000 or 2003 name becomes "Other Windows".
  const char *sp = service_pack_field(csd), *release = release_field(product), *edition = edition_field(product);
  if (has(product, "XP") || has(product, "2000") || has(product, "2003")) {
    WriteDebugLog("getDSTINfo", __LINE__, "Deprecated distribution!");
    prefectDST_INFO("Other Windows", kBlank, kBlank, kBlank, bits);
  } else if (has(product, "Windows 7")) {
    prefectDST_INFO("Windows 7", kBlank, kBlank, sp, bits);
  } else if (has(product, "Windows 10")) {
    prefectDST_INFO("Windows 10", kBlank, kBlank, kBlank, bits);
  } else if (has(product, "Windows Server 2016")) {
    prefectDST_INFO("Windows Server 2016", edition, kBlank, kBlank, bits);
  } else if (has(product, "Windows Server 2019")) {
    prefectDST_INFO("Windows Server 2019", edition, kBlank, kBlank, bits);
  } else if (has(product, "2012") && has(product, "Essentials")) {
    prefectDST_INFO("Windows Server 2012", edition, release, kBlank, bits);
  } else if (has(product, "2012")) {
    // For example, "Windows Server 2012 R2 Standard" gives "Windows Server 2012 R2 Standard
    // 64bit", which is trimmed to "Windows Server 2012 R2 Standard 64bit". Essentials instead puts
    // the edition before the release.
    prefectDST_INFO("Windows Server 2012", release, edition, kBlank, bits);
  } else if (has(product, "2008") && has(product, "Web")) {
    prefectDST_INFO("Windows Server 2008", edition, release, kBlank, bits);
  } else if (has(product, "2008") && has(product, "R2") && !has(csd, "Service Pack")) {
    prefectDST_INFO("Windows Server 2008", release, edition, kBlank, bits);
  } else if (has(product, "2008")) {
    prefectDST_INFO("Windows Server 2008", edition, release, sp, bits);
  } else if (has(product, "Windows 8.1")) {
    prefectDST_INFO("Windows 8.1", kBlank, kBlank, kBlank, bits);
  } else if (has(product, "Windows 8")) {
    prefectDST_INFO("Windows 8", kBlank, kBlank, kBlank, bits);
  } else {
    WriteDebugLog("getDSTINfo", __LINE__, "Unsupport distribution!");
    prefectDST_INFO("Other Windows", kBlank, kBlank, kBlank, bits);
  }
}

// True only for a path that exists and is a directory.
bool is_folder(const char *path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool no_service_pack(const char *v) { return !has(v, "Service Pack"); }

}  // namespace

// Collapses each whitespace run to its first character and drops one trailing whitespace
// character. For example, "Windows 7      SP1 32bit" becomes "Windows 7 SP1 32bit".
void TrimSpaces() {
  char *out = g_distribInfo;
  const char *in = g_distribInfo;
  while (*in) {
    char c = *in++;
    *out++ = c;
    if (isspace(static_cast<unsigned char>(c)))
      while (*in && isspace(static_cast<unsigned char>(*in))) ++in;
  }
  *out = '\0';
  if (out > g_distribInfo && isspace(static_cast<unsigned char>(out[-1]))) out[-1] = '\0';
}

int prefectDST_INFO(const char *name, const char *field2, const char *field3, const char *field4, const char *bits) {
  // A text longer than 255 characters is cut; only a formatting error clears it.
  int n = snprintf(g_distribInfo, sizeof(g_distribInfo), "%s %s %s %s %s", name, field2, field3, field4, bits);
  if (n < 0) {
    memset(g_distribInfo, 0, sizeof(g_distribInfo));
    WriteDebugLog("prefectDST_INFO", __LINE__, "prefectDST_INFO failed!");
    return -1;
  }
  TrimSpaces();
  return 0;
}

void getDSTINfo() {
  // Bitness is taken from the package folder that is found: under Program Files it is 32-bit,
  // under Program Files (x86) it is 64-bit. With neither folder, nothing is composed.
  const char *bits;
  if (is_folder("C:\\Program Files\\Hollinpack")) bits = "32bit";
  else if (is_folder("C:\\Program Files (x86)\\Hollinpack")) bits = "64bit";
  else {
    GW_LOG("Get OS bit failed!");
    return;
  }
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    GW_LOG("Get the key value of CurrentVersion failed!");
    return;
  }
  char product[128];
  if (ReadRegistryText(key.get(), "ProductName", product, sizeof(product)) != ERROR_SUCCESS) {
    GW_LOG("Get the key value of ProductName failed!");
    if (key.close() != ERROR_SUCCESS) GW_LOG("Close registry CurrentVersion failed!");
    return;
  }
  char csd[128];
  ReadRegistryText(key.get(), "CSDVersion", csd, sizeof(csd));
  if (key.close() != ERROR_SUCCESS) {
    GW_LOG("Close registry CurrentVersion failed!");
    return;
  }
  // The text is built and Ready set under the lock, so readers always see a whole text.
  CriticalSectionHolder lock(g_textLock.get());
  compose(product, csd, bits);
  if (g_distribInfo[0]) WriteShared(&g_distribInfoReady, 1);
}

void acquire_distrib_info(xenbus_handle h) {
  if (!h) {
    GW_LOG("xenstore handle is NULL!");
    return;
  }
  // Up to three tries, which stop once Ready is set. The copy is taken under the lock and written
  // even when it is still empty.
  for (int tries = 0; tries < 3 && !ReadShared(&g_distribInfoReady); ++tries) getDSTINfo();
  char text[sizeof(g_distribInfo)];
  {
    CriticalSectionHolder lock(g_textLock.get());
    memcpy(text, g_distribInfo, sizeof(text));
  }
  xb_write(h, "control/zyr/osinfo", text);
}

void CheckOsArch() {
  typedef void(WINAPI * NativeInfo)(LPSYSTEM_INFO);
  SYSTEM_INFO info;
  memset(&info, 0, sizeof(info));
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  // GetNativeSystemInfo is used when present, because a 32-bit process on 64-bit Windows sees its
  // emulated architecture through GetSystemInfo.
  NativeInfo native = kernel ? reinterpret_cast<NativeInfo>(reinterpret_cast<void (*)(void)>(GetProcAddress(kernel, "GetNativeSystemInfo"))) : NULL;
  if (native) native(&info);
  else GetSystemInfo(&info);
  // Only ever sets the flag; no call clears it.
  if (info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) WriteShared(&g_is64BitOS, 1);
}

// Returns 1 on success and 0 on any failure. A missing CSDVersion gives the product name alone.
int GetGuestVersion() {
  KeyHolder key;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE, key.out());
  if (st != ERROR_SUCCESS) {
    GW_LOG("Open registry [CurrentVersion] failed(0x%x).", static_cast<unsigned>(st));
    return 0;
  }
  char product[128];
  st = ReadRegistryText(key.get(), "ProductName", product, sizeof(product));
  if (st != ERROR_SUCCESS) {
    GW_LOG("Query registry [ProductName] failed(0x%x).", static_cast<unsigned>(st));
    return 0;
  }
  char csd[32];
  st = ReadRegistryText(key.get(), "CSDVersion", csd, sizeof(csd));
  {
    CriticalSectionHolder lock(g_textLock.get());
    // The text changes only for the two handled results; any other error leaves the previous text.
    if (st == ERROR_FILE_NOT_FOUND) snprintf(g_guestVersion, sizeof(g_guestVersion), "%s", product);
    else if (st == ERROR_SUCCESS) snprintf(g_guestVersion, sizeof(g_guestVersion), "%s %s", product, csd);
  }
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
    GW_LOG("Query registry [CSDVersion] failed(0x%x).", static_cast<unsigned>(st));
    return 0;
  }
  st = key.close();
  if (st != ERROR_SUCCESS) {
    GW_LOG("Close registry failed(0x%x).", static_cast<unsigned>(st));
    return 0;
  }
  return 1;
}

// The tests search g_guestVersion, so GetGuestVersion must fill it first. GetGuestFeature calls
// them while holding g_textLock.
int IsWin2008EnterpriseSp() {
  const char *v = g_guestVersion;
  return has(v, "2008") && !has(v, "R2") && has(v, "Enterprise") &&
         (has(v, "Service Pack 1") || has(v, "Service Pack 2")) && ReadShared(&g_is64BitOS);
}

// For example, "Windows Server 2008 R2 Datacenter Service Pack 1" passes, while "Service Pack 2"
// fails.
int IsWin2008R2Datacenter() {
  const char *v = g_guestVersion;
  return has(v, "2008") && has(v, "R2") && has(v, "Datacenter") && (no_service_pack(v) || has(v, "Service Pack 1"));
}

// "R2" is excluded so that this test and the next never both hold.
int IsWin2012Server() {
  const char *v = g_guestVersion;
  return has(v, "2012") && !has(v, "R2") && (has(v, "Datacenter") || has(v, "Standard")) && no_service_pack(v);
}

int IsWin2012R2Server() {
  const char *v = g_guestVersion;
  return has(v, "2012") && has(v, "R2") && (has(v, "Datacenter") || has(v, "Standard") || has(v, "Essentials")) &&
         no_service_pack(v);
}

int IsWin2016Server() {
  const char *v = g_guestVersion;
  return has(v, "2016") && !has(v, "R2") && (has(v, "Datacenter") || has(v, "Standard") || has(v, "Essentials")) &&
         no_service_pack(v);
}

int IsWin2019Server() {
  const char *v = g_guestVersion;
  return has(v, "2019") && !has(v, "R2") && (has(v, "Datacenter") || has(v, "Standard")) && no_service_pack(v);
}

int IsWin2008R2Server() {
  const char *v = g_guestVersion;
  return has(v, "2008") && has(v, "R2") && (has(v, "Datacenter") || has(v, "Enterprise")) &&
         (no_service_pack(v) || has(v, "Service Pack 1"));
}

int IsWin2016DatacenterStandard() {
  const char *v = g_guestVersion;
  return has(v, "2016") && !has(v, "R2") && (has(v, "Datacenter") || has(v, "Standard")) && no_service_pack(v);
}

// The bits are ORed into the caller's value. For example, "Windows Server 2012 R2 Standard" passes
// IsWin2012R2Server and is neither 2000 nor XP, so it sets 1, 2 and 4, giving 7.
int GetGuestFeature(DWORD *features) {
  CheckOsArch();
  // CheckOsArch runs first because IsWin2008EnterpriseSp reads the 64-bit flag.
  if (!GetGuestVersion()) return 0;
  CriticalSectionHolder lock(g_textLock.get());
  if (IsWin2008EnterpriseSp() || IsWin2008R2Datacenter() || IsWin2012Server() || IsWin2012R2Server() ||
      IsWin2016Server() || IsWin2019Server())
    *features |= 1;
  if (!has(g_guestVersion, "2000") && !has(g_guestVersion, "XP")) *features |= 2;
  if (IsWin2008R2Server() || IsWin2012Server() || IsWin2012R2Server() || IsWin2016DatacenterStandard())
    *features |= 4;
  return 1;
}

// The shared text is cleared first, so after a failed read CopyGuestFeature returns an empty
// string.
void WriteGuestFeature(xenbus_handle h) {
  {
    CriticalSectionHolder lock(g_textLock.get());
    memset(g_guestFeature, 0, sizeof(g_guestFeature));
  }
  DWORD features = 0;
  if (!GetGuestFeature(&features)) {
    GW_LOG("Write guest feature failed.");
    return;
  }
  char text[sizeof(g_guestFeature)];
  snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(features));
  {
    CriticalSectionHolder lock(g_textLock.get());
    memcpy(g_guestFeature, text, sizeof(text));
  }
  xb_write(h, "control/zyr/guest_feature", text);
}

void CopyGuestFeature(char *out, size_t size) {
  CriticalSectionHolder lock(g_textLock.get());
  snprintf(out, size, "%s", g_guestFeature);
}

// The flag is reset before reading, so a failed read leaves it 0 and returns -1.
int IsWin2003() {
  WriteShared(&g_isWin2003, 0);
  KeyHolder key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    GW_LOG("Call RegOpenKeyEx failed(0x%x).", static_cast<unsigned>(GetLastError()));
    return -1;
  }
  char product[128];
  if (ReadRegistryText(key.get(), "ProductName", product, sizeof(product)) != ERROR_SUCCESS) {
    GW_LOG("Call RegQueryValueEx failed(0x%x).", static_cast<unsigned>(GetLastError()));
    return -1;
  }
  key.close();
  if (has(product, "2003")) WriteShared(&g_isWin2003, 1);
  return 0;
}

// The pause flag is written only for 32-bit Server 2003; otherwise nothing is written, not even
// "0".
void WriteSnapShotFlag(xenbus_handle h) {
  if (IsWin2003() != 0) GW_LOG("IsWin2003 open the regedit error.");
  CheckOsArch();
  if (ReadShared(&g_isWin2003) == 1 && !ReadShared(&g_is64BitOS)) {
    xb_write(h, "control/zyr/snapshot_pause_flag", "1");
    GW_LOG("win2003 32bit do not support hold/release,should be pause/unpause.");
  }
}
