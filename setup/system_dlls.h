// The functions Setup takes from version.dll, userenv.dll and dbghelp.dll.
// Setup runs elevated from the installation media, and none of them is one of
// Windows' known DLLs: imported statically, or loaded by name, a copy placed
// beside Setup.exe would be loaded in its place. They are loaded from the
// system folder by full path instead.
#pragma once
#include <windows.h>

// Loads the three DLLs and looks the functions up; what is found once stays.
// A 32-bit Setup on 64-bit Windows calls it before it switches WOW64
// redirection off, since DLL loading depends on redirection. False (logged)
// when a DLL or function is missing; its wrapper then fails with
// ERROR_PROC_NOT_FOUND.
bool LoadSystemDlls();

// The functions themselves, each loading its DLL first when needed.
DWORD SysGetFileVersionInfoSize(LPCSTR file, LPDWORD handle);
BOOL SysGetFileVersionInfo(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
BOOL SysVerQueryValue(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, PUINT length);
BOOL SysRefreshPolicy(BOOL machine);
BOOL SysMakeSureDirectoryPathExists(LPCSTR path);
