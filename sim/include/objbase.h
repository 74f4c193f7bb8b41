/* COM task memory. The sim's allocator knows every block it handed out, so a
 * free of foreign memory is caught. */
#pragma once
#include <winbase.h>

SIM_BEGIN_C
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);
SIM_END_C
