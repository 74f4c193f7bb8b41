// Shell folder locations and dbghelp's folder-path creation. Fault points
// "shell.folder_path", "shell.special_folder", "dbghelp.make_path".
#include <sys/stat.h>

#include <windows.h>
#include <dbghelp.h>
#include <shlobj.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

extern "C" {

// Serves CSIDL_WINDOWS, CSIDL_SYSTEM and CSIDL_PROGRAM_FILES; any other folder gives E_INVALIDARG.
// The Windows folder comes from the description's "windows_dir", with C:\Windows as the default.
HRESULT WINAPI SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, LPSTR path) {
  if (!path) return E_INVALIDARG;
  if (auto e = fault("shell.folder_path")) {
    set_error(*e);
    return E_FAIL;
  }
  std::string windows = description().value("windows_dir", std::string("C:\\Windows")), out;
  // The mask drops flag bits such as CSIDL_FLAG_CREATE, so only the folder number selects the
  // case.
  switch (csidl & 0xFF) {
    case CSIDL_WINDOWS: out = windows; break;
    // A 32-bit program is told System32 too; redirection maps it.
    case CSIDL_SYSTEM: out = windows + "\\System32"; break;
    case CSIDL_PROGRAM_FILES:
      // The (x86) folder is reported only to a 32-bit process on a 64-bit machine.
      out = machine_is_64() && process_bits() == 32 ? "C:\\Program Files (x86)" : "C:\\Program Files";
      break;
    default: return E_INVALIDARG;
  }
  // `path` is taken to hold MAX_PATH characters. A longer result is cut and still NUL-terminated.
  snprintf(path, MAX_PATH, "%s", out.c_str());
  return S_OK;
}

// The older call, which Windows 2000 has too: the same locations, TRUE or FALSE.
BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR path, int csidl, BOOL) {
  if (!path) return FALSE;
  if (auto e = fault("shell.special_folder")) {
    set_error(*e);
    return FALSE;
  }
  // This call's own fault point is checked first, then SHGetFolderPathA's. Any result other than
  // S_OK becomes FALSE.
  return SHGetFolderPathA(hwnd, csidl, NULL, SHGFP_TYPE_CURRENT, path) == S_OK;
}

// Creates every folder up to the last separator; whatever follows it is taken as a file name and
// not created. Example: C:\a\b\f.txt creates C:\a, then C:\a\b, with the search starting at index
// 3 to skip C:\. A path with no separator succeeds without creating anything.
BOOL WINAPI MakeSureDirectoryPathExists(LPCSTR dir_path) {
  if (!dir_path) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("dbghelp.make_path")) {
    set_error(*e);
    return FALSE;
  }
  std::string p = dir_path;
  size_t last = p.find_last_of("\\/");
  if (last == std::string::npos) return TRUE;
  for (size_t at = p.find_first_of("\\/", 3); at != std::string::npos && at <= last;
       at = p.find_first_of("\\/", at + 1)) {
    std::string host = host_path(p.substr(0, at));
    struct stat st {};
    // An empty host path means the prefix maps to nothing on the machine, so the call stops with
    // ERROR_PATH_NOT_FOUND.
    if (host.empty()) {
      set_error(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    if (stat(host.c_str(), &st) == 0) continue;
    // Folders that already exist are skipped by the stat above. Any mkdir failure is reported as
    // ERROR_ACCESS_DENIED, and folders made before it stay.
    if (mkdir(host.c_str(), 0755) != 0) {
      set_error(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  return TRUE;
}

}  // extern "C"

// Registers the function as a dbghelp.dll export, so LoadLibrary/GetProcAddress find it.
SIM_EXPORT("dbghelp.dll", MakeSureDirectoryPathExists);
