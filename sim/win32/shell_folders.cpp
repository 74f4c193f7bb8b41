// shell32.dll's special folders: only the Program Files folder, which is
// "C:\Program Files" for a program of the OS's own bitness.
// Fault point: shell.folder (the call reports failure).
#include <windows.h>
#include <shlobj.h>

#include <cstring>

#include "sim/win32/sim_win32.h"

using namespace sim;

extern "C" {

BOOL WINAPI SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (!path || csidl != CSIDL_PROGRAM_FILES) return FALSE;
  if (fault("shell.folder")) return FALSE;
  strcpy(path, "C:\\Program Files");
  return TRUE;
}

}  // extern "C"
