// Functions of a system DLL, loaded from the system folder by its full path.
// Header only, like the holders, so that each deliverable carries its own copy.
//
// A DLL that is not one of Windows' known DLLs is looked for first in the
// program's own folder: a program that runs elevated from a folder users may
// write to (installation media, a download folder) would load a copy placed
// beside it. Loading by full path never searches for the DLL itself, and with
// LOAD_WITH_ALTERED_SEARCH_PATH its own dependencies are looked for from the
// system folder too, not from beside the program.
#pragma once
#include <windows.h>

#include <stdio.h>

// The function `name` of `dll` from the system folder, or NULL with the last
// error set. The DLL stays loaded for the life of the process, as a static
// import would. A 32-bit program on 64-bit Windows calls this while WOW64
// redirection is on: DLL loading depends on it.
inline FARPROC SystemDllFunction(const char *dll, const char *name) {
  char system[MAX_PATH], path[MAX_PATH];
  UINT n = GetSystemDirectoryA(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return NULL;
  int len = snprintf(path, sizeof(path), "%s\\%s", system, dll);
  if (len < 0 || len >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return NULL;
  }
  HMODULE module = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module ? GetProcAddress(module, name) : NULL;
}

// The function `name` of ntdll, which every process has loaded since Windows
// 2000: nothing is loaded. NULL when it has none of that name.
template <class F>
F NtdllFunction(const char *name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll ? reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll, name))) : NULL;
}
