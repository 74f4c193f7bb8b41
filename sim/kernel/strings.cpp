// Bounded kernel string functions (ntstrsafe).
#include <cwchar>
#include <string>

#include <ntstrsafe.h>

namespace {

// Windows' wide printf reads %s as a wide string and %S as a narrow one;
// glibc reads them the other way round. Rewrites a Windows wide format.
std::wstring glibc_wide_format(const WCHAR *fmt) {
  // Provides the ntstrsafe print, copy, cat and length calls on top of vsnprintf and vswprintf.
  // Narrow output goes straight into dest. Wide output first has its format rewritten by this
  // function, is built in a scratch buffer one longer than dest, and is then copied in. Each print
  // call returns success, STATUS_BUFFER_OVERFLOW with a truncated, terminated text, or
  // STATUS_INVALID_PARAMETER. Byte-count variants convert to characters before formatting.
  std::wstring out;
  for (const WCHAR *p = fmt; *p; ++p) {
    out.push_back(*p);
    if (*p != L'%') continue;
    ++p;
    while (*p && wcschr(L"-+ #0123456789.*", *p)) out.push_back(*p++);
    std::wstring len;
    while (*p && wcschr(L"hlLwIqjzt0123456789", *p)) len.push_back(*p++);
    // A format that ends inside a conversion stops here, after what was already copied.
    if (!*p) break;
    WCHAR c = *p;
    bool narrow = len.find(L'h') != std::wstring::npos;
    bool wide = len.find(L'l') != std::wstring::npos || len.find(L'w') != std::wstring::npos;
    // "%s" becomes "%ls", while "%hs" becomes "%s", because the collected modifier is not written
    // for s and c.
    if (c == L's' || c == L'c') {
      out += narrow ? L"" : L"l";
      out.push_back(c);
    } else if (c == L'S' || c == L'C') {
      out += wide ? L"l" : L"";
      out.push_back(c == L'S' ? L's' : L'c');
    } else {
      // "%I64d" becomes "%lld"; every other modifier is copied as is.
      if (len == L"I64") len = L"ll";
      out += len;
      out.push_back(c);
    }
  }
  return out;
}

NTSTATUS vprint_a(PCHAR dest, size_t cch, const char *fmt, va_list ap) {
  if (!dest || cch == 0 || cch > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
  int n = vsnprintf(dest, cch, fmt, ap);
  if (n < 0) {
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // vsnprintf returns the full length; with cch 4 and "hello", n is 5, dest holds "hel", and the
  // result is overflow.
  return size_t(n) >= cch ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS vprint_w(PWCHAR dest, size_t cch, const WCHAR *fmt, va_list ap) {
  if (!dest || cch == 0 || cch > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
  std::wstring f = glibc_wide_format(fmt);
  // vswprintf fails without telling the length when the text does not fit.
  std::wstring tmp(cch + 1, L'\0');
  int n = vswprintf(&tmp[0], tmp.size(), f.c_str(), ap);
  if (n >= 0 && size_t(n) < cch) {
    wmemcpy(dest, tmp.data(), size_t(n) + 1);
    return STATUS_SUCCESS;
  }
  // The first cch-1 characters of the scratch buffer, which starts zeroed, are kept and
  // terminated.
  wmemcpy(dest, tmp.data(), cch - 1);
  dest[cch - 1] = 0;
  return STATUS_BUFFER_OVERFLOW;
}

}  // namespace

extern "C" {

NTSTATUS RtlStringCbVPrintfA(PCHAR dest, size_t cb, const char *fmt, va_list ap) { return vprint_a(dest, cb, fmt, ap); }

NTSTATUS RtlStringCbPrintfA(PCHAR dest, size_t cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  NTSTATUS s = vprint_a(dest, cb, fmt, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfA(PCHAR dest, size_t cch, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  NTSTATUS s = vprint_a(dest, cch, fmt, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbPrintfW(PWCHAR dest, size_t cb, const WCHAR *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Bytes become characters, rounding down: a cb of 7 gives 3.
  NTSTATUS s = vprint_w(dest, cb / sizeof(WCHAR), fmt, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfW(PWCHAR dest, size_t cch, const WCHAR *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  NTSTATUS s = vprint_w(dest, cch, fmt, ap);
  va_end(ap);
  return s;
}

// Passing src as a "%s" argument keeps any '%' in it from being read as a format.
NTSTATUS RtlStringCbCopyA(PCHAR dest, size_t cb, const char *src) { return RtlStringCbPrintfA(dest, cb, "%s", src); }

NTSTATUS RtlStringCbCatA(PCHAR dest, size_t cb, const char *src) {
  size_t have = strnlen(dest, cb);
  // No terminator within cb leaves dest untouched and returns invalid parameter.
  if (have >= cb) return STATUS_INVALID_PARAMETER;
  return RtlStringCbPrintfA(dest + have, cb - have, "%s", src);
}

NTSTATUS RtlStringCchLengthW(const WCHAR *s, size_t cch_max, size_t *len) {
  size_t n = 0;
  while (n < cch_max && s[n]) ++n;
  // Reaching cch_max means no terminator within the limit; *len is then left unset.
  if (n == cch_max) return STATUS_INVALID_PARAMETER;
  if (len) *len = n;
  return STATUS_SUCCESS;
}

void RtlInitUnicodeString(PUNICODE_STRING u, const WCHAR *s) {
  size_t n = s ? wcslen(s) : 0;
  u->Buffer = const_cast<PWSTR>(s);
  u->Length = USHORT(n * sizeof(WCHAR));
  // Lengths are in bytes; a null s gives a zero-length string with no buffer space.
  u->MaximumLength = USHORT(s ? (n + 1) * sizeof(WCHAR) : 0);
}

}  // extern "C"
