#include "common/string_convert/string_convert.h"

#include <objbase.h>

// The conversion's error as an HRESULT. A failure that left no error code
// still fails: S_OK with a null result would read as success.
static HRESULT error_result() {
  DWORD e = GetLastError();
  LONG s = static_cast<LONG>(e);
  if (s == 0) return E_FAIL;
  return s > 0 ? static_cast<HRESULT>(0x80070000u | (e & 0xFFFF)) : static_cast<HRESULT>(s);
}

HRESULT UnicodeToAnsi(LPCWSTR in, LPSTR *out) {
  *out = NULL;
  if (!in) return S_OK;
  int n = lstrlenW(in) + 1;
  // Two bytes per character leave room for a double-byte code page.
  LPSTR buf = static_cast<LPSTR>(CoTaskMemAlloc(2 * static_cast<SIZE_T>(n)));
  if (!buf) return E_OUTOFMEMORY;
  if (WideCharToMultiByte(CP_ACP, 0, in, n, buf, 2 * n, NULL, NULL) == 0) {
    HRESULT hr = error_result();
    CoTaskMemFree(buf);
    return hr;
  }
  *out = buf;
  return S_OK;
}

HRESULT AnsiToUnicode(LPCSTR in, LPWSTR *out) {
  *out = NULL;
  if (!in) return S_OK;
  int n = lstrlenA(in) + 1;
  LPWSTR buf = static_cast<LPWSTR>(CoTaskMemAlloc(static_cast<SIZE_T>(n) * sizeof(WCHAR)));
  if (!buf) return E_OUTOFMEMORY;
  if (MultiByteToWideChar(CP_ACP, 0, in, n, buf, n) == 0) {
    HRESULT hr = error_result();
    CoTaskMemFree(buf);
    return hr;
  }
  *out = buf;
  return S_OK;
}
