/* The counted string of the native and kernel interfaces, which winternl.h
 * and wdm.h both declare. */
#pragma once
#include <winnt.h>

typedef struct _UNICODE_STRING {
  USHORT Length;        /* bytes, without a NUL */
  USHORT MaximumLength; /* bytes */
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
