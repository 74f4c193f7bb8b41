// The Microsoft C runtime extras, and the C file functions on drive-letter
// paths. Text-mode streams translate "\n" to "\r\n" on write and back on read,
// as the Windows runtime does.
#define _GNU_SOURCE 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <windows.h>

#include "sim/core/sim_core.h"
#include "sim/win32/sim_win32.h"

namespace {

// A path goes to the host C library unchanged outside a machine, when it is null, or when it
// already starts with '/'; only the machine's own paths, such as drive-letter ones, are mapped.
bool passes_through(const char *path) { return !sim::in_machine() || !path || path[0] == '/'; }

// An empty result means the path has no host place; errno is then ENOENT, so callers only test for
// empty and return their failure value.
std::string map_or_fail(const char *path) {
  std::string host = sim::host_path(path);
  if (host.empty()) errno = ENOENT;
  return host;
}

// The cookie behind each fopencookie stream: the host stream, always opened in binary, plus how
// its bytes are translated.
struct TextFile {
  FILE *raw;
  bool text;     // "\n" to "\r\n" on write and back on read; else bytes as they are
  int osf = -1;  // a descriptor of _open_osfhandle's, whose handle goes with the stream
};

// Descriptors made from handles, with the handle each owns: closing the
// descriptor closes the handle (its sharing included), as the Windows
// runtime does.
std::mutex g_osf_lock;
// The map is allocated once and never destroyed, so it can still be used by closes that run during
// static destruction.
std::map<int, HANDLE> &osf_handles() {
  static auto *m = new std::map<int, HANDLE>();
  return *m;
}

// The handle the descriptor `fd` owned, now closed with it.
void release_osf(int fd) {
  // The entry is found and erased under the lock, and CloseHandle runs after the lock is dropped.
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> g(g_osf_lock);
    auto it = osf_handles().find(fd);
    // A descriptor that _open_osfhandle did not make has no entry, so there is nothing to close.
    if (it == osf_handles().end()) return;
    h = it->second;
    osf_handles().erase(it);
  }
  CloseHandle(h);
}

// The Windows runtime locks a stream for each call. glibc's own stream lock
// is out of the thread sanitizer's sight, so the writes and flushes that
// programs make from several threads take this one too, before glibc's.
std::mutex g_stream_lock;

// Binary streams read straight through. Text streams turn each "\r\n" into "\n" by reading one
// byte past a '\r' and pushing it back when it is not '\n'. For example, bytes "a\r\nb\rc" read as
// "a\nb\rc". A lone '\r' at end of file stays.
ssize_t text_read(void *c, char *buf, size_t size) {
  FILE *raw = static_cast<TextFile *>(c)->raw;
  if (!static_cast<TextFile *>(c)->text) return ssize_t(fread(buf, 1, size, raw));
  size_t n = 0;
  while (n < size) {
    int ch = fgetc(raw);
    if (ch == EOF) break;
    if (ch == '\r') {
      int next = fgetc(raw);
      if (next == '\n') ch = '\n';
      else if (next != EOF) ungetc(next, raw);
    }
    buf[n++] = char(ch);
  }
  return ssize_t(n);
}

// Text mode puts '\r' before each '\n', so "a\nb" becomes "a\r\nb" in the file. The return is
// still `size`, because the outer stream counts only the bytes it handed in.
ssize_t text_write(void *c, const char *buf, size_t size) {
  FILE *raw = static_cast<TextFile *>(c)->raw;
  if (!static_cast<TextFile *>(c)->text)
    return fwrite(buf, 1, size, raw) == size && fflush(raw) == 0 ? ssize_t(size) : -1;
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] == '\n' && fputc('\r', raw) == EOF) return -1;
    if (fputc(buf[i], raw) == EOF) return -1;
  }
  // The outer stream buffers: what it hands on goes to the file, so that
  // fflush reaches the disk as on Windows.
  if (fflush(raw) != 0) return -1;
  return ssize_t(size);
}

// Positions are host byte offsets, so in text mode they count the '\r' bytes too.
int text_seek(void *c, off64_t *pos, int whence) {
  FILE *raw = static_cast<TextFile *>(c)->raw;
  if (fseeko(raw, *pos, whence) != 0) return -1;
  *pos = ftello(raw);
  return 0;
}

// Closes the host stream and, for a stream made by _fdopen on an _open_osfhandle descriptor, the
// handle that descriptor owned. It also frees the cookie.
int text_close(void *c) {
  auto *t = static_cast<TextFile *>(c);
  int r = fclose(t->raw);
  if (t->osf >= 0) release_osf(t->osf);
  delete t;
  return r;
}

// The C library's part of a Windows runtime mode ("r", "a+", ...), and
// whether it asks for binary.
std::string stream_mode(const char *mode, bool *binary) {
  // For example, "rt,ccs=UTF-8" gives "r" with binary false, and "w+b" gives "w+" with binary
  // true.
  std::string m;
  *binary = false;
  for (const char *p = mode; *p; ++p) {
    if (*p == 'b') *binary = true;
    else if (*p == 't' || *p == 'N' || *p == 'S' || *p == 'R' || *p == 'T' || *p == 'D') continue;
    else if (*p == ',') break;  // ",ccs=..."
    else m.push_back(*p);
  }
  return m;
}

// The "file.open" fault fails the open with EACCES before anything is touched. The host file is
// always opened with "b": binary callers get it as is, and text callers get it wrapped in a
// translating cookie stream.
FILE *open_mapped(const char *path, const char *mode) {
  std::string host = map_or_fail(path);
  if (host.empty()) return nullptr;
  bool binary = false;
  std::string m = stream_mode(mode, &binary);
  if (auto e = sim::fault("file.open")) {
    (void)e;
    errno = EACCES;
    return nullptr;
  }
  FILE *raw = fopen(host.c_str(), (m + "b").c_str());
  if (!raw || binary) return raw;
  cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
  FILE *f = fopencookie(new TextFile{raw, true}, m.c_str(), io);
  if (!f) fclose(raw);
  return f;
}

// Prints a message and aborts, so callers need no code path after it.
[[noreturn]] void invalid_parameter(const char *fn) {
  fprintf(stderr, "sim: invalid parameter in %s: the Windows runtime ends the process here\n", fn);
  abort();
}


// The secure copies: `count` bounds the source (_TRUNCATE: none); with
// `counted`, _TRUNCATE cuts the copy to fit and returns STRUNCATE, as the
// runtime does; everything else that does not fit ends the process.
template <class C>
size_t bounded_len(const C *s, size_t max) {
  // Stops at the first NUL or at `max`. A string with no NUL within `max` therefore yields `max`.
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

template <class C>
errno_t copy_s(C *dest, size_t size, const C *src, size_t count, bool counted, const char *fn) {
  // With size 4, "abc" is copied with its NUL and the call returns 0. For "abcd", a counted
  // _TRUNCATE copy keeps "abc" and returns 80, and any other copy empties dest and aborts. With
  // count 2, "abcd" copies "ab".
  if (!dest || size == 0 || !src) invalid_parameter(fn);
  // Uncounted copies ignore `count` and measure the whole source.
  size_t n = bounded_len(src, counted && count != _TRUNCATE ? count : size_t(-1));
  // `n == size` is already too long, because the NUL needs one more slot.
  if (n >= size) {
    if (counted && count == _TRUNCATE) {
      memcpy(dest, src, (size - 1) * sizeof(C));
      dest[size - 1] = 0;
      return 80;  // STRUNCATE
    }
    dest[0] = 0;
    invalid_parameter(fn);
  }
  memcpy(dest, src, n * sizeof(C));
  dest[n] = 0;
  return 0;
}

template <class C>
errno_t cat_s(C *dest, size_t size, const C *src, size_t count, bool counted, const char *fn) {
  if (!dest || size == 0 || !src) invalid_parameter(fn);
  // Appends after dest's current string, in the room left. For example, with size 8 and dest "abc"
  // there are 5 slots, so "de" gives "abcde". A dest with no NUL within `size` aborts.
  size_t have = bounded_len(dest, size);
  if (have == size) invalid_parameter(fn);
  return copy_s(dest + have, size - have, src, count, counted, fn);
}

}  // namespace

extern "C" {

FILE *__wrap_fopen(const char *path, const char *mode) {
  if (passes_through(path)) return fopen(path, mode);  // the sim itself is linked without the wrap
  return open_mapped(path, mode);
}

// A directory is refused with EACCES instead of being unlinked; anything else is removed with
// unlink.
int __wrap_remove(const char *path) {
  if (passes_through(path)) return remove(path);
  std::string host = map_or_fail(path);
  if (host.empty()) return -1;
  struct stat st {};
  if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  return unlink(host.c_str());
}

int __wrap_rename(const char *from, const char *to) {
  if (passes_through(from)) return rename(from, to);
  // Both paths must map; if either does not, the call fails with the ENOENT that map_or_fail set.
  std::string a = map_or_fail(from), b = map_or_fail(to);
  if (a.empty() || b.empty()) return -1;
  if (access(b.c_str(), F_OK) == 0) {  // the Windows runtime does not replace
    errno = EEXIST;
    return -1;
  }
  return rename(a.c_str(), b.c_str());
}

// Wide text output as the Windows runtime does it, converted on its way into
// the file: the machine's text files are narrow streams.
int __wrap_fputws(const wchar_t *s, FILE *f) {
  // The text is converted before the lock is taken, so the lock is held only for the write itself.
  std::string text = sim::to_utf8(s);
  std::lock_guard<std::mutex> g(g_stream_lock);
  return fputs(text.c_str(), f) < 0 ? -1 : 0;
}

// Takes the same lock as fputws, so flushes and wide writes from different threads do not
// interleave.
int __wrap_fflush(FILE *f) {
  std::lock_guard<std::mutex> g(g_stream_lock);
  return fflush(f);
}

// The sharing argument is ignored; the call is an ordinary fopen.
FILE *_fsopen(const char *path, const char *mode, int) { return __wrap_fopen(path, mode); }

// The descriptor shares the handle's open file; the handle stays open, with
// its sharing, until the descriptor or its stream is closed.
int _open_osfhandle(intptr_t handle, int flags) {
  sim::OpenedFile f;
  // Only an opened file's handle, not a link, can become a descriptor.
  if (!sim::opened_file(reinterpret_cast<HANDLE>(handle), &f) || f.link) {
    errno = EBADF;
    return -1;
  }
  // The duplicate (close-on-exec) leaves the handle's own descriptor untouched. _O_APPEND is set
  // only on the duplicate.
  int fd = fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (flags & _O_APPEND) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
  std::lock_guard<std::mutex> g(g_osf_lock);
  // Once registered, _close or the close of a stream made from this descriptor also closes the
  // handle.
  osf_handles()[fd] = reinterpret_cast<HANDLE>(handle);
  return fd;
}

int _close(int fd) {
  // For descriptors that _open_osfhandle did not make, release_osf does nothing, so this is a
  // plain close.
  int r = close(fd);
  release_osf(fd);
  return r;
}

// Every stream made here is a cookie stream, even in binary mode. It records `fd`, so closing the
// stream also releases any handle the descriptor owned.
FILE *_fdopen(int fd, const char *mode) {
  bool binary = false;
  std::string m = stream_mode(mode, &binary);
  FILE *raw = fdopen(fd, (m + "b").c_str());
  if (!raw) return nullptr;
  cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
  TextFile *t = new TextFile{raw, !binary, fd};
  FILE *f = fopencookie(t, m.c_str(), io);
  if (!f) {
    // The descriptor stays the caller's.
    t->osf = -1;
    delete t;
  }
  return f;
}

// On failure the result is errno from the open: for example ENOENT for an unmapped path, or EACCES
// from the injected fault.
errno_t fopen_s(FILE **f, const char *path, const char *mode) {
  if (!f) return EINVAL;
  *f = __wrap_fopen(path, mode);
  return *f ? 0 : errno;
}

// Both the path and the mode are converted to UTF-8 and then go the narrow way.
FILE *_wfopen(const wchar_t *path, const wchar_t *mode) {
  return __wrap_fopen(sim::to_utf8(path).c_str(), sim::to_utf8(mode).c_str());
}

int _stat(const char *path, struct _stat *out) {
  std::string host = passes_through(path) ? std::string(path ? path : "") : map_or_fail(path);
  struct stat st {};
  if (host.empty() || stat(host.c_str(), &st) != 0) return -1;
  memset(out, 0, sizeof(*out));
  // Read bits are always set, and write bits follow the owner's write permission. For example,
  // host 0644 gives _S_IFREG|0666, and host 0444 gives _S_IFREG|0444.
  out->st_mode = uint16_t((S_ISDIR(st.st_mode) ? _S_IFDIR : _S_IFREG) | 0444 | ((st.st_mode & S_IWUSR) ? 0222 : 0));
  out->st_nlink = 1;
  out->st_size = int32_t(st.st_size);
  out->st_atim = st.st_atim;
  out->st_mtim = st.st_mtim;
  out->st_ctim = st.st_ctim;
  return 0;
}

// The runtime's mode bits are 2 for write and 4 for read. For example, mode 6 checks
// F_OK|W_OK|R_OK, and mode 0 checks existence only.
int _access(const char *path, int mode) {
  std::string host = passes_through(path) ? std::string(path ? path : "") : map_or_fail(path);
  if (host.empty()) return -1;
  int m = F_OK;
  if (mode & 2) m |= W_OK;
  if (mode & 4) m |= R_OK;
  return access(host.c_str(), m);
}

// Goes through remove, so a directory fails with EACCES here too.
int _unlink(const char *path) { return __wrap_remove(path); }

int _mkdir(const char *path) {
  std::string host = passes_through(path) ? std::string(path) : map_or_fail(path);
  return host.empty() ? -1 : mkdir(host.c_str(), 0755);
}

int _rmdir(const char *path) {
  std::string host = passes_through(path) ? std::string(path) : map_or_fail(path);
  return host.empty() ? -1 : rmdir(host.c_str());
}

// ---- formatting ----

int vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap) {
  // Returns the count without the NUL. With size 4, "abc" returns 3; "abcd" empties buf and
  // aborts.
  if (!buf || size == 0 || !fmt) invalid_parameter("vsprintf_s");
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0 || size_t(n) >= size) {
    buf[0] = 0;
    invalid_parameter("sprintf_s");
  }
  return n;
}

int sprintf_s(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsprintf_s(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// The full length is measured on a va_copy, because a va_list can be walked only once. The output
// is then formatted whole and at most `count` chars are copied, with a NUL only if it fits. With
// count 3: "ab" gives "ab\0" and 2, "abc" gives "abc" with no NUL and 3, and "abcd" gives "abc"
// and -1.
int _vsnprintf(char *buf, size_t count, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len < 0) return -1;
  std::string tmp(size_t(len) + 1, '\0');
  vsnprintf(&tmp[0], tmp.size(), fmt, ap);
  size_t n = std::min(size_t(len), count);
  memcpy(buf, tmp.data(), n);
  if (size_t(len) < count) buf[len] = 0;
  return size_t(len) > count ? -1 : len;
}

int _snprintf(char *buf, size_t count, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = _vsnprintf(buf, count, fmt, ap);
  va_end(ap);
  return n;
}

int _vsnprintf_s(char *buf, size_t size, size_t count, const char *fmt, va_list ap) {
  if (!buf || size == 0 || !fmt) invalid_parameter("_vsnprintf_s");
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len < 0) {
    buf[0] = 0;
    return -1;
  }
  std::string tmp(size_t(len) + 1, '\0');
  vsnprintf(&tmp[0], tmp.size(), fmt, ap);
  // The call aborts only for an explicit count of at least `size` when the output cannot fit.
  // Otherwise it copies the shortest of len, limit and size-1 and always ends with a NUL. For
  // example, size 5 with _TRUNCATE and "abcdef" gives "abcd" and -1.
  size_t limit = count == _TRUNCATE ? size - 1 : count;
  if (count != _TRUNCATE && count >= size && size_t(len) >= size) {
    buf[0] = 0;
    invalid_parameter("_snprintf_s");
  }
  size_t n = std::min(size_t(len), std::min(limit, size - 1));
  memcpy(buf, tmp.data(), n);
  buf[n] = 0;
  return size_t(len) > n ? -1 : len;
}

int _snprintf_s(char *buf, size_t size, size_t count, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = _vsnprintf_s(buf, size, count, fmt, ap);
  va_end(ap);
  return n;
}

// vswprintf returns a negative value when the output exceeds count+1 slots. In that case `count`
// wide chars of tmp are copied without a NUL, and the call returns -1.
int _vsnwprintf(wchar_t *buf, size_t count, const wchar_t *fmt, va_list ap) {
  std::wstring tmp(count + 1, L'\0');
  int len = vswprintf(&tmp[0], tmp.size(), fmt, ap);
  if (len < 0 || size_t(len) > count) {
    wmemcpy(buf, tmp.data(), count);
    return -1;
  }
  wmemcpy(buf, tmp.data(), size_t(len));
  if (size_t(len) < count) buf[len] = 0;
  return len;
}

int _snwprintf(wchar_t *buf, size_t count, const wchar_t *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = _vsnwprintf(buf, count, fmt, ap);
  va_end(ap);
  return n;
}

int vswprintf_s(wchar_t *buf, size_t size, const wchar_t *fmt, va_list ap) {
  if (!buf || size == 0 || !fmt) invalid_parameter("vswprintf_s");
  // Output that does not fit makes vswprintf negative, so buf is emptied and the process ends.
  int n = vswprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    invalid_parameter("swprintf_s");
  }
  return n;
}

int swprintf_s(wchar_t *buf, size_t size, const wchar_t *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vswprintf_s(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int _snwprintf_s(wchar_t *buf, size_t size, size_t count, const wchar_t *fmt, ...) {
  if (!buf || size == 0 || !fmt) invalid_parameter("_snwprintf_s");
  // `count` is capped at size-1, so the copy always leaves room for the NUL it ends with. Output
  // that is too long yields `limit` chars and -1.
  size_t limit = std::min(count == _TRUNCATE ? size - 1 : count, size - 1);
  va_list ap;
  va_start(ap, fmt);
  std::wstring tmp(limit + 1, L'\0');
  int len = vswprintf(&tmp[0], tmp.size(), fmt, ap);
  va_end(ap);
  size_t n = len < 0 ? limit : size_t(len);
  wmemcpy(buf, tmp.data(), n);
  buf[n] = 0;
  return len < 0 ? -1 : len;
}

// ---- strings ----

errno_t strcpy_s(char *dest, size_t size, const char *src) { return copy_s(dest, size, src, _TRUNCATE, false, "strcpy_s"); }
errno_t wcscpy_s(wchar_t *dest, size_t size, const wchar_t *src) {
  return copy_s(dest, size, src, _TRUNCATE, false, "wcscpy_s");
}
errno_t strncpy_s(char *dest, size_t size, const char *src, size_t count) {
  return copy_s(dest, size, src, count, true, "strncpy_s");
}
errno_t wcsncpy_s(wchar_t *dest, size_t size, const wchar_t *src, size_t count) {
  return copy_s(dest, size, src, count, true, "wcsncpy_s");
}
errno_t strcat_s(char *dest, size_t size, const char *src) { return cat_s(dest, size, src, _TRUNCATE, false, "strcat_s"); }
errno_t wcscat_s(wchar_t *dest, size_t size, const wchar_t *src) {
  return cat_s(dest, size, src, _TRUNCATE, false, "wcscat_s");
}
errno_t strncat_s(char *dest, size_t size, const char *src, size_t count) {
  return cat_s(dest, size, src, count, true, "strncat_s");
}

errno_t memcpy_s(void *dest, size_t size, const void *src, size_t count) {
  // A zero count succeeds even with null pointers. When the copy does not fit, the whole dest of
  // `size` bytes is zeroed before the abort.
  if (count == 0) return 0;
  if (!dest || !src || count > size) {
    if (dest) memset(dest, 0, size);
    invalid_parameter("memcpy_s");
  }
  memcpy(dest, src, count);
  return 0;
}

errno_t memmove_s(void *dest, size_t size, const void *src, size_t count) {
  if (count == 0) return 0;
  if (!dest || !src || count > size) invalid_parameter("memmove_s");
  memmove(dest, src, count);
  return 0;
}

// strtok_r keeps the scan position in *ctx, so separate strings can be split at once.
char *strtok_s(char *str, const char *delim, char **ctx) { return strtok_r(str, delim, ctx); }
wchar_t *wcstok_s(wchar_t *str, const wchar_t *delim, wchar_t **ctx) { return wcstok(str, delim, ctx); }
int _stricmp(const char *a, const char *b) { return strcasecmp(a, b); }
int _strnicmp(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n); }
int _wcsicmp(const wchar_t *a, const wchar_t *b) { return wcscasecmp(a, b); }
int _wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n) { return wcsncasecmp(a, b, n); }
char *_strdup(const char *s) { return s ? strdup(s) : nullptr; }
char *_strlwr(char *s) {
  // The char goes through unsigned char because tolower of a negative char value is undefined.
  for (char *p = s; *p; ++p) *p = char(tolower(static_cast<unsigned char>(*p)));
  return s;
}
char *_strupr(char *s) {
  for (char *p = s; *p; ++p) *p = char(toupper(static_cast<unsigned char>(*p)));
  return s;
}

// Digits are produced least significant first into tmp, then written out in reverse after an
// optional '-'. For example, 255 in radix 16 gives "ff". The 72-byte buffer fits 64 binary digits.
static char *to_radix(unsigned long long v, bool neg, char *buf, int radix) {
  char tmp[72];
  int n = 0;
  do {
    int d = int(v % unsigned(radix));
    tmp[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= unsigned(radix);
  } while (v);
  char *p = buf;
  if (neg) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = 0;
  return buf;
}

char *_itoa(int v, char *buf, int radix) {
  // Only radix 10 shows a sign. Other radixes print the 32-bit pattern, so -1 in radix 16 gives
  // "ffffffff". The value is widened before negation, so INT_MIN gives 2147483648.
  bool neg = radix == 10 && v < 0;
  unsigned long long u = neg ? 0ULL - (unsigned long long)(long long)v : (unsigned long long)(unsigned)v;
  return to_radix(u, neg, buf, radix);
}
char *_ultoa(unsigned long v, char *buf, int radix) { return to_radix(v, false, buf, radix); }
char *_i64toa(long long v, char *buf, int radix) {
  // As with _itoa, but over 64 bits: -1 in radix 16 gives "ffffffffffffffff".
  bool neg = radix == 10 && v < 0;
  return to_radix(neg ? 0ULL - (unsigned long long)v : (unsigned long long)v, neg, buf, radix);
}
char *_ui64toa(unsigned long long v, char *buf, int radix) { return to_radix(v, false, buf, radix); }
errno_t _itoa_s(int v, char *buf, size_t size, int radix) {
  char tmp[72];
  // The text is formatted in tmp first, so a buf too small for it ends the process through
  // strcpy_s. For example, -123 needs size 5.
  _itoa(v, tmp, radix);
  return strcpy_s(buf, size, tmp);
}
long long _atoi64(const char *s) { return atoll(s); }
long long _strtoi64(const char *s, char **end, int base) { return strtoll(s, end, base); }
unsigned long long _strtoui64(const char *s, char **end, int base) { return strtoull(s, end, base); }
// wcstol's long result is narrowed to int, so values outside int's range do not come back
// unchanged.
int _wtoi(const wchar_t *s) { return int(wcstol(s, nullptr, 10)); }

}  // extern "C"
