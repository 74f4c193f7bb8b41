/* Bounded kernel string functions: they fail with STATUS_BUFFER_OVERFLOW,
 * leaving a cut and terminated text, when the result and its NUL do not fit.
 * The wide forms read their format with Windows' meaning of %s (a wide
 * string) and %S (a narrow one). */
#pragma once
#include <wdm.h>

SIM_BEGIN_C
NTSTATUS RtlStringCbPrintfA(PCHAR pszDest, size_t cbDest, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
NTSTATUS RtlStringCbVPrintfA(PCHAR pszDest, size_t cbDest, const char *pszFormat, va_list argList)
    __attribute__((format(printf, 3, 0)));
NTSTATUS RtlStringCchPrintfA(PCHAR pszDest, size_t cchDest, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
NTSTATUS RtlStringCbPrintfW(PWCHAR pszDest, size_t cbDest, const WCHAR *pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWCHAR pszDest, size_t cchDest, const WCHAR *pszFormat, ...);
NTSTATUS RtlStringCbCopyA(PCHAR pszDest, size_t cbDest, const char *pszSrc);
NTSTATUS RtlStringCbCatA(PCHAR pszDest, size_t cbDest, const char *pszSrc);
NTSTATUS RtlStringCchLengthW(const WCHAR *psz, size_t cchMax, size_t *pcchLength);
SIM_END_C
