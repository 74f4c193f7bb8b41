/* The Microsoft C runtime extras that the product uses and glibc lacks, and
 * the drive-letter forms of the file functions. Included first in every
 * native translation unit (-include), so the product's own includes of
 * <stdio.h>, <io.h> or <share.h> need nothing else. fopen, remove, rename and
 * time are the glibc functions, redirected to the machine at link time. */
#pragma once
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>
#include <winnt.h>

/* Declares the Microsoft C runtime names that native code expects, on top of glibc types: share
   and open flags, a Windows-shaped struct _stat, bounded _s copy and print functions,
   case-insensitive compares, integer-to-text conversions, time conversion and thread start-up. The
   _s functions take the destination size right after the destination pointer. The copy and
   concatenate forms among them return errno_t rather than a pointer. */
typedef int errno_t;
/* _TRUNCATE is SIZE_MAX. Pass it as the count to strncpy_s or _snprintf_s to cut the text so it
   fits. */
#define _TRUNCATE ((size_t)-1)
/* These are values, not independent bits. _SH_DENYRD's 0x30 shares bits with both 0x10 and 0x20,
   so pass exactly one of them as _fsopen's shflag. */
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
#define _O_APPEND 0x0008
#define _O_TEXT 0x4000
#define _S_IFMT S_IFMT
#define _S_IFDIR S_IFDIR
#define _S_IFREG S_IFREG
/* _S_IREAD and _S_IWRITE map to the owner's read and write bits only. */
#define _S_IREAD S_IRUSR
#define _S_IWRITE S_IWUSR

/* Windows' struct _stat; st_size is 32 bits there. The st_*time macros of
 * glibc resolve through the timespec members. */
struct _stat {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  /* st_size is 32 bits signed, so it reaches at most 2147483647. A file of 2 GiB or more does not
     fit, and st_ino's 16 bits are likewise narrower than glibc's. */
  int32_t st_size;
  struct timespec st_atim;
  struct timespec st_mtim;
  struct timespec st_ctim;
};

SIM_BEGIN_C
int _stat(const char *path, struct _stat *buffer);
int _access(const char *path, int mode);
FILE *_fsopen(const char *filename, const char *mode, int shflag);
errno_t fopen_s(FILE **pFile, const char *filename, const char *mode);
FILE *_wfopen(const wchar_t *filename, const wchar_t *mode);
int _open_osfhandle(intptr_t osfhandle, int flags);
FILE *_fdopen(int fd, const char *mode);
int _close(int fd);
int _unlink(const char *filename);
int _mkdir(const char *dirname);
int _rmdir(const char *dirname);

int sprintf_s(char *buffer, size_t sizeOfBuffer, const char *format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_s(char *buffer, size_t sizeOfBuffer, const char *format, va_list argptr)
    __attribute__((format(printf, 3, 0)));
int _snprintf(char *buffer, size_t count, const char *format, ...) __attribute__((format(printf, 3, 4)));
int _vsnprintf(char *buffer, size_t count, const char *format, va_list argptr) __attribute__((format(printf, 3, 0)));
/* This takes both the buffer size and a character count, and the count may be _TRUNCATE. */
int _snprintf_s(char *buffer, size_t sizeOfBuffer, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int _vsnprintf_s(char *buffer, size_t sizeOfBuffer, size_t count, const char *format, va_list argptr)
    __attribute__((format(printf, 4, 0)));
int _snwprintf(wchar_t *buffer, size_t count, const wchar_t *format, ...);
int _vsnwprintf(wchar_t *buffer, size_t count, const wchar_t *format, va_list argptr);
int swprintf_s(wchar_t *buffer, size_t sizeOfBuffer, const wchar_t *format, ...);
int _snwprintf_s(wchar_t *buffer, size_t sizeOfBuffer, size_t count, const wchar_t *format, ...);
int vswprintf_s(wchar_t *buffer, size_t numberOfElements, const wchar_t *format, va_list argptr);

errno_t strcpy_s(char *dest, size_t destsz, const char *src);
errno_t strncpy_s(char *dest, size_t destsz, const char *src, size_t count);
errno_t strcat_s(char *dest, size_t destsz, const char *src);
errno_t strncat_s(char *dest, size_t destsz, const char *src, size_t count);
errno_t wcscpy_s(wchar_t *dest, size_t destsz, const wchar_t *src);
errno_t wcsncpy_s(wchar_t *dest, size_t destsz, const wchar_t *src, size_t count);
errno_t wcscat_s(wchar_t *dest, size_t destsz, const wchar_t *src);
errno_t memcpy_s(void *dest, size_t destsz, const void *src, size_t count);
errno_t memmove_s(void *dest, size_t destsz, const void *src, size_t count);
char *strtok_s(char *str, const char *delim, char **context);
wchar_t *wcstok_s(wchar_t *str, const wchar_t *delim, wchar_t **context);
/* These compare without regard to case and return a negative number, zero or a positive number,
   like strcmp. */
int _stricmp(const char *a, const char *b);
int _strnicmp(const char *a, const char *b, size_t n);
int _wcsicmp(const wchar_t *a, const wchar_t *b);
int _wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n);
char *_strdup(const char *s);
char *_strlwr(char *s);
char *_strupr(char *s);
/* _itoa and the other buffer conversions here take no buffer size, so the buffer must hold every
   digit in the chosen radix plus the NUL. _itoa_s takes the size explicitly. */
char *_itoa(int value, char *buffer, int radix);
char *_ultoa(unsigned long value, char *buffer, int radix);
char *_i64toa(long long value, char *buffer, int radix);
char *_ui64toa(unsigned long long value, char *buffer, int radix);
errno_t _itoa_s(int value, char *buffer, size_t size, int radix);
long long _atoi64(const char *s);
long long _strtoi64(const char *s, char **end, int base);
unsigned long long _strtoui64(const char *s, char **end, int base);
int _wtoi(const wchar_t *s);

/* Local time of the machine (its time-zone bias), Microsoft argument order. */
errno_t localtime_s(struct tm *tmDest, const time_t *sourceTime);
/* The destination comes first, the reverse of POSIX gmtime_r, which takes the source first. */
errno_t gmtime_s(struct tm *tmDest, const time_t *sourceTime);

/* The start routine returns unsigned, and the new thread's handle comes back as a uintptr_t. */
uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned (*start_address)(void *), void *arglist,
                         unsigned initflag, unsigned *thrdaddr);
void _endthreadex(unsigned retval);
int _getpid(void);
SIM_END_C
