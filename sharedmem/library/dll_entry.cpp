// The library's entry routine: nothing to set up or tear down; the log file
// and the event source are opened on first use and kept.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
