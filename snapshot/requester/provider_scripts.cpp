// The provider's registration scripts: chosen by the OS's bitness from the
// program's own folder, started through cmd.exe by its full path.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "common/hidden_process.h"
#include "snapshot/requester/snapagent.h"

namespace {

// A script that outlived its wait: ended before the next script starts, so
// that two registration scripts never run at once.
PROCESS_INFORMATION g_lingering = {NULL, NULL, 0, 0};

bool os_is_64bit() {
  SYSTEM_INFO si;
  memset(&si, 0, sizeof(si));
  GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

void close_process(PROCESS_INFORMATION *pi) {
  if (pi->hThread) CloseHandle(pi->hThread);
  if (pi->hProcess) CloseHandle(pi->hProcess);
  memset(pi, 0, sizeof(*pi));
}

}  // namespace

int choose_provider_scripts(provider_scripts *scripts) {
  WCHAR folder[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -1;
  WCHAR *slash = wcsrchr(folder, L'\\');
  if (!slash) return -1;
  slash[1] = L'\0';
  const WCHAR *bits = os_is_64bit() ? L"x64" : L"x86";
  int a = _snwprintf(scripts->register_script, MAX_PATH, L"%lsregistercmd_%ls.bat", folder, bits);
  int b = _snwprintf(scripts->unregister_script, MAX_PATH, L"%lsunregistercmd_%ls.bat", folder, bits);
  if (a < 0 || a >= MAX_PATH || b < 0 || b >= MAX_PATH) return -1;
  return 0;
}

void end_lingering_script(void) {
  if (!g_lingering.hProcess) return;
  if (WaitForSingleObject(g_lingering.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(g_lingering.hProcess, 1);
  close_process(&g_lingering);
}

int run_process(const WCHAR *script) {
  end_lingering_script();
  // cmd.exe starts whether the script exists or not.
  if (GetFileAttributesW(script) == INVALID_FILE_ATTRIBUTES) return -1;
  WCHAR cmd_exe[MAX_PATH];
  UINT n = GetSystemDirectoryW(cmd_exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -1;
  if (_snwprintf(cmd_exe + n, MAX_PATH - n, L"\\cmd.exe") < 0) return -1;
  cmd_exe[MAX_PATH - 1] = L'\0';
  // cmd strips the outer pair of quotes; the inner pair keeps the path, with
  // its spaces and parentheses, one word.
  WCHAR command_line[2 * MAX_PATH];
  int len = _snwprintf(command_line, 2 * MAX_PATH, L"cmd.exe /c \"\"%ls\"\"", script);
  if (len < 0 || len >= 2 * MAX_PATH) return -1;
  PROCESS_INFORMATION pi;
  if (!StartHiddenProcessW(cmd_exe, command_line, &pi)) return -1;
  if (WaitForSingleObject(pi.hProcess, PROVIDER_SCRIPT_WAIT_MS) != WAIT_OBJECT_0) {
    g_lingering = pi;
    return -1;
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  close_process(&pi);
  return code == 0 ? 0 : -1;
}
