// strsafe: bounded copies and formatting that fail rather than overflow.
#include <strsafe.h>
#include <windows.h>

#include <cstring>

// Copies len characters plus a NUL. When len >= cch there is no room for the NUL, so it copies
// cch-1 characters and reports truncation. Example: cch 4 with "hello" leaves "hel".
template <class C>
static HRESULT copy_n(C *dest, size_t cch, const C *src, size_t len) {
  // A zero count cannot hold even the NUL.
  if (cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (len >= cch) {
    memcpy(dest, src, (cch - 1) * sizeof(C));
    dest[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  memcpy(dest, src, len * sizeof(C));
  dest[len] = 0;
  return S_OK;
}

extern "C" {

HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR fmt, va_list ap) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  // vsnprintf returns the full length the text needs. Example: cch 5 with "12345" gives n = 5,
  // leaves "1234" and reports STRSAFE_E_INSUFFICIENT_BUFFER.
  int n = vsnprintf(dest, cch, fmt, ap);
  if (n < 0) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return size_t(n) >= cch ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  HRESULT hr = StringCchVPrintfA(dest, cch, fmt, ap);
  va_end(ap);
  return hr;
}

HRESULT StringCbPrintfA(LPSTR dest, size_t cb, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The byte count is passed as a character count, which is the same for char.
  HRESULT hr = StringCchVPrintfA(dest, cb, fmt, ap);
  va_end(ap);
  return hr;
}

HRESULT StringCchVPrintfW(LPWSTR dest, size_t cch, LPCWSTR fmt, va_list ap) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  // vswprintf returns -1 instead of the needed length, so truncation cannot be told apart from a
  // format error here.
  int n = vswprintf(dest, cch, fmt, ap);
  if (n < 0) {
    // glibc gives -1 both for a text that does not fit and for a bad format;
    // either way the result is cut and the call fails.
    dest[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  return S_OK;
}

HRESULT StringCchPrintfW(LPWSTR dest, size_t cch, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  HRESULT hr = StringCchVPrintfW(dest, cch, fmt, ap);
  va_end(ap);
  return hr;
}

HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src) { return copy_n(dest, cch, src, strlen(src)); }
// Bytes and characters are the same for char, so cb goes in as the count.
HRESULT StringCbCopyA(LPSTR dest, size_t cb, LPCSTR src) { return copy_n(dest, cb, src, strlen(src)); }
HRESULT StringCchCopyW(LPWSTR dest, size_t cch, LPCWSTR src) { return copy_n(dest, cch, src, wcslen(src)); }

HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src) {
  // `have == cch` means no NUL within the buffer. Otherwise `src` is copied into the room after
  // the existing text, which stays unchanged even when the appended part is cut.
  size_t have = strnlen(dest, cch);
  if (have == cch) return STRSAFE_E_INVALID_PARAMETER;
  return copy_n(dest + have, cch - have, src, strlen(src));
}

HRESULT StringCchCatW(LPWSTR dest, size_t cch, LPCWSTR src) {
  size_t have = wcsnlen(dest, cch);
  if (have == cch) return STRSAFE_E_INVALID_PARAMETER;
  return copy_n(dest + have, cch - have, src, wcslen(src));
}

HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t *len) {
  if (!s || cchMax > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t n = strnlen(s, cchMax);
  // The string must end strictly before cchMax characters; reaching cchMax means no NUL was found
  // within it.
  if (n == cchMax) return STRSAFE_E_INVALID_PARAMETER;
  if (len) *len = n;
  return S_OK;
}

HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t *len) {
  if (!s || cchMax > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t n = wcsnlen(s, cchMax);
  if (n == cchMax) return STRSAFE_E_INVALID_PARAMETER;
  if (len) *len = n;
  return S_OK;
}

}  // extern "C"
