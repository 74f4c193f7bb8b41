// Version resources of the machine's files and the version Windows reports.
//
// "version_resources": {"C:\\Windows\\System32\\ntoskrnl.exe":
//     {"file_version": "10.0.17763.1", "product_version": "10.0.17763.1",
//      "strings": {"000904b0": {"ProductVersion": "2.5.0.136"}},
//      "translations": ["000904b0"]}}
// gives the resource of an existing file ("translations" defaults to the
// string tables' names, in order). A file without an entry has no resource.
// GetVersionExA reports the description's "os" version, or the version of a
// compatibility layer set for the program's path under
// Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers (HKCU
// first, then HKLM), as Windows does for a program that is started in a
// compatibility mode; ntdll's RtlGetVersion, the kernel's version, always
// the description's. Fault points "version.size", "version.get_info",
// "version.get".
#include <sys/stat.h>

#include <cstring>

#include <windows.h>

#include "sim/core/registry_store.h"
#include "sim/core/sim_core.h"
#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

// Seven letters and the NUL fill all 8 bytes. VerQueryValueA accepts only blocks that begin with
// it.
const char kMagic[8] = "SIMVER1";

// Start of the block GetFileVersionInfoA hands out: this head, the translation DWORDs, then the
// string pairs ended by an empty key.
struct BlockHead {
  char magic[8];
  VS_FIXEDFILEINFO fixed;
  DWORD translations;  // followed by that many DWORDs, then "key\0value\0"... "\0"
};

// Worked: "10.0.17763.1" gives ms 0x000A0000 and ls 0x45630001. Each part keeps its low 16 bits,
// and parts that are missing or unparsed stay 0.
void parse_version(const std::string &text, DWORD *ms, DWORD *ls) {
  unsigned v[4] = {0, 0, 0, 0};
  sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]);
  *ms = (DWORD(v[0] & 0xFFFF) << 16) | (v[1] & 0xFFFF);
  *ls = (DWORD(v[2] & 0xFFFF) << 16) | (v[3] & 0xFFFF);
}

// The resource entry of an existing file; nothing (with the error set) else.
std::optional<json> resource_of(const char *file) {
  if (!file) {
    set_error(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  // The file must exist on the host before any entry is looked at. A described file that is absent
  // gives ERROR_FILE_NOT_FOUND.
  std::string host = host_path(file);
  struct stat st {};
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // Both sides are compared as lowercased full Windows paths. Only the asked path goes through
  // wow64_redirect, not the entry keys, and the first matching entry wins.
  std::string want = lower(full_windows_path(wow64_redirect(file)));
  json all = description().value("version_resources", json::object());
  for (auto &kv : all.items())
    if (lower(full_windows_path(kv.key())) == want) return kv.value();
  set_error(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return std::nullopt;
}

// Builds the same bytes from the same entry every time, which GetFileVersionInfoSizeA relies on
// when it builds a block only to measure it.
std::vector<uint8_t> build_block(const json &r) {
  BlockHead head{};
  memcpy(head.magic, kMagic, sizeof(kMagic));
  head.fixed.dwSignature = 0xFEEF04BD;
  head.fixed.dwStrucVersion = 0x00010000;
  parse_version(r.value("file_version", std::string("0.0.0.0")), &head.fixed.dwFileVersionMS,
                &head.fixed.dwFileVersionLS);
  parse_version(r.value("product_version", r.value("file_version", std::string("0.0.0.0"))),
                &head.fixed.dwProductVersionMS, &head.fixed.dwProductVersionLS);
  head.fixed.dwFileOS = 0x40004;  // VOS_NT_WINDOWS32
  head.fixed.dwFileType = 1;      // VFT_APP
  json strings = r.value("strings", json::object());
  std::vector<std::string> names;
  // An explicit "translations" list wins; otherwise the string table names are used in the json
  // object's iteration order.
  if (r.contains("translations"))
    for (auto &t : r["translations"]) names.push_back(t.get<std::string>());
  else
    for (auto &kv : strings.items()) names.push_back(kv.key());
  std::vector<DWORD> trans;
  for (auto &n : names) {
    unsigned lang = 0, cp = 0;
    // Worked: "000904b0" gives lang 0x0009 and cp 0x04B0, stored as 0x04B00009 with the code page
    // in the high word.
    sscanf(n.c_str(), "%4x%4x", &lang, &cp);
    trans.push_back((DWORD(cp) << 16) | (lang & 0xFFFF));
  }
  head.translations = DWORD(trans.size());
  std::vector<uint8_t> out(sizeof(head) + trans.size() * sizeof(DWORD));
  memcpy(out.data(), &head, sizeof(head));
  if (!trans.empty()) memcpy(out.data() + sizeof(head), trans.data(), trans.size() * sizeof(DWORD));
  for (auto &table : strings.items())
    for (auto &kv : table.value().items()) {
      std::string key = lower(table.key()) + "\\" + kv.key(), value = kv.value().get<std::string>();
      out.insert(out.end(), key.begin(), key.end());
      out.push_back(0);
      out.insert(out.end(), value.begin(), value.end());
      out.push_back(0);
    }
  // This empty key ends the list; VerQueryValueA's scan stops on it.
  out.push_back(0);
  return out;
}

// The layer's version: "WIN7RTM" gives 6.1.
bool layer_version(const std::string &layers, DWORD *major, DWORD *minor) {
  struct Layer {
    const char *name;
    DWORD major, minor;
  } const table[] = {{"WIN2000", 5, 0},     {"WINXPSP2", 5, 1},    {"WINXPSP3", 5, 1}, {"WINSRV03SP1", 5, 2},
                     {"VISTARTM", 6, 0},    {"VISTASP1", 6, 0},    {"VISTASP2", 6, 0}, {"WINSRV08SP1", 6, 0},
                     {"WIN7RTM", 6, 1},     {"WIN8RTM", 6, 2},     {"WIN81RTM", 6, 3}};
  // The layers string is split on single spaces, and the first token that names a table row
  // decides. Worked: "RUNASADMIN WIN7RTM" skips the first token and sets 6.1. An empty string, or
  // one with no known token, returns false and leaves the outputs untouched.
  size_t at = 0;
  while (at < layers.size()) {
    size_t end = layers.find(' ', at);
    std::string token = layers.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (auto &l : table)
      if (iequals(token, l.name)) {
        *major = l.major;
        *minor = l.minor;
        return true;
      }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
  // *handle is cleared before any failure path.
  if (handle) *handle = 0;
  if (auto e = fault("version.size")) {
    set_error(*e);
    return 0;
  }
  auto r = resource_of(file);
  if (!r) return 0;
  return DWORD(build_block(*r).size());
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR file, DWORD, DWORD len, LPVOID data) {
  if (!data) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("version.get_info")) {
    set_error(*e);
    return FALSE;
  }
  auto r = resource_of(file);
  if (!r) return FALSE;
  std::vector<uint8_t> block = build_block(*r);
  // The length check is against the freshly built block; a short buffer is left untouched.
  if (len < block.size()) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(data, block.data(), block.size());
  return TRUE;
}

BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID *out, PUINT len) {
  // Failures here return FALSE without setting an error.
  if (!block || !sub || !out || !len) return FALSE;
  auto *head = static_cast<const BlockHead *>(block);
  if (memcmp(head->magic, kMagic, sizeof(kMagic)) != 0) return FALSE;
  const uint8_t *base = static_cast<const uint8_t *>(block);
  std::string s = sub;
  // The root query returns a pointer into the caller's block, not a copy.
  if (s == "\\") {
    *out = const_cast<VS_FIXEDFILEINFO *>(&head->fixed);
    *len = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (iequals(s, "\\VarFileInfo\\Translation")) {
    // An entry without translations makes this query fail rather than return an empty list.
    if (head->translations == 0) return FALSE;
    *out = const_cast<uint8_t *>(base + sizeof(BlockHead));
    *len = UINT(head->translations * sizeof(DWORD));
    return TRUE;
  }
  const std::string prefix = "\\stringfileinfo\\";
  if (lower(s).compare(0, prefix.size(), prefix) != 0) return FALSE;
  std::string want = lower(s.substr(prefix.size()));
  const char *p = reinterpret_cast<const char *>(base + sizeof(BlockHead) + head->translations * sizeof(DWORD));
  while (*p) {
    const char *value = p + strlen(p) + 1;
    if (lower(p) == want) {
      *out = const_cast<char *>(value);
      *len = UINT(strlen(value) + 1);
      return TRUE;
    }
    // Skips past the value's terminator to the next key.
    p = value + strlen(value) + 1;
  }
  return FALSE;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (auto e = fault("version.get")) {
    set_error(*e);
    return FALSE;
  }
  json os = description().value("os", json::object());
  DWORD size = info->dwOSVersionInfoSize;
  // Clears everything after the size field, up to one of the two sizes checked above, so extended
  // fields not set below read 0.
  memset(reinterpret_cast<uint8_t *>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  info->dwMajorVersion = os.value("major", 10u);
  info->dwMinorVersion = os.value("minor", 0u);
  info->dwBuildNumber = os.value("build", 17763u);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  snprintf(info->szCSDVersion, sizeof(info->szCSDVersion), "%s", os.value("service_pack", std::string()).c_str());
  const std::string layers_key = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  // HKCU is tried before HKLM, with the program's path as the value name. The first hive whose
  // layers name a known layer stops the loop, and the layer replaces only major and minor; build
  // and service pack stay from the description.
  for (const char *hive : {"HKEY_CURRENT_USER\\", "HKEY_LOCAL_MACHINE\\"}) {
    auto layers = reg::get_sz(machine_dir(), hive + layers_key, program_path());
    if (layers && layer_version(*layers, &info->dwMajorVersion, &info->dwMinorVersion)) break;
  }
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto *ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wProductType = BYTE(os.value("product_type", 1u));
  }
  return TRUE;
}

// ntdll's answer is the kernel's: no compatibility layer changes it.
LONG WINAPI RtlGetVersion(LPOSVERSIONINFOW info) {
  // Returns an NTSTATUS, 0 for success.
  if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) return LONG(0xC000000D);  // STATUS_INVALID_PARAMETER
  json os = description().value("os", json::object());
  // Only the OSVERSIONINFOW part is cleared and filled, even when a larger size is given, and
  // szCSDVersion stays empty.
  memset(reinterpret_cast<uint8_t *>(info) + sizeof(DWORD), 0, sizeof(OSVERSIONINFOW) - sizeof(DWORD));
  info->dwMajorVersion = os.value("major", 10u);
  info->dwMinorVersion = os.value("minor", 0u);
  info->dwBuildNumber = os.value("build", 17763u);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return 0;
}

}  // extern "C"

SIM_EXPORT("ntdll.dll", RtlGetVersion);
// Programs that load version.dll at run time find these.
SIM_EXPORT("version.dll", GetFileVersionInfoSizeA);
SIM_EXPORT("version.dll", GetFileVersionInfoA);
SIM_EXPORT("version.dll", VerQueryValueA);
