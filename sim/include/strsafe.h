/* Bounded string functions: they fail (and truncate) when the text and its
 * NUL do not fit. */
#pragma once
#include <winbase.h>

/* Both error values have the top bit set, so FAILED() is true for them and SUCCEEDED() is false;
   test results that way rather than comparing with S_OK alone. */
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
/* The largest character count the functions are declared to accept; it equals 2^31 − 1, the
   largest positive 32-bit signed value. */
#define STRSAFE_MAX_CCH 2147483647

SIM_BEGIN_C
HRESULT StringCchVPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, va_list argList);
/* The format attribute has the compiler check the variadic arguments against pszFormat: argument 3
   is the format and the checked arguments start at 4. */
HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);
/* The wide form carries no format attribute, so its arguments are not checked against the format. */
HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
HRESULT StringCchCopyA(LPSTR pszDest, size_t cchDest, LPCSTR pszSrc);
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchCatA(LPSTR pszDest, size_t cchDest, LPCSTR pszSrc);
HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t *pcchLength);
HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t *pcchLength);
/* Cb forms take the destination size in bytes; for these narrow forms a byte and a CHAR are the
   same size, so the count has the same value as the Cch form's. */
HRESULT StringCbPrintfA(LPSTR pszDest, size_t cbDest, LPCSTR pszFormat, ...) __attribute__((format(printf, 3, 4)));
HRESULT StringCbCopyA(LPSTR pszDest, size_t cbDest, LPCSTR pszSrc);
SIM_END_C
