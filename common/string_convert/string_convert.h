// UTF-16 <-> ANSI conversions of the snapshot requester and provider and the
// XenStore client's wide device lookup.
// Results are CoTaskMemAlloc'd; the caller frees them with CoTaskMemFree.
#pragma once
#include <windows.h>

// NULL input: S_OK and *out = NULL. On failure *out is NULL and the result is
// E_OUTOFMEMORY or the conversion's error as an HRESULT.
HRESULT UnicodeToAnsi(LPCWSTR in, LPSTR *out);
HRESULT AnsiToUnicode(LPCSTR in, LPWSTR *out);
