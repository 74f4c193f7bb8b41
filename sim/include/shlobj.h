/* Shell folders: the Program Files folder of the machine. */
#pragma once
#include <windows.h>

#define CSIDL_PROGRAM_FILES 0x0026

SIM_BEGIN_C
BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate);
SIM_END_C
