// Holders for what Setup releases on every path out of a scope: the shared
// ones (handles, registry keys) and Setup's own (find handles, loaded
// modules, LocalAlloc blocks such as security descriptors).
#pragma once
#include <windows.h>

#include "common/win_holders.h"

struct FindTraits {
  typedef HANDLE value_type;
  typedef BOOL result_type;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != NULL; }
  static BOOL close(HANDLE h) { return FindClose(h); }
  static BOOL success() { return TRUE; }
};

struct ModuleTraits {
  typedef HMODULE value_type;
  typedef BOOL result_type;
  static HMODULE empty() { return NULL; }
  static bool valid(HMODULE m) { return m != NULL; }
  static BOOL close(HMODULE m) { return FreeLibrary(m); }
  static BOOL success() { return TRUE; }
};

struct LocalTraits {
  typedef void *value_type;
  typedef int result_type;
  static void *empty() { return NULL; }
  static bool valid(void *p) { return p != NULL; }
  static int close(void *p) {
    LocalFree(p);
    return 0;
  }
  static int success() { return 0; }
};

// A find handle from FindFirstFile: FindClose.
typedef WinHolder<FindTraits> FindHolder;
// A module from LoadLibrary: FreeLibrary.
typedef WinHolder<ModuleTraits> ModuleHolder;
// A block from LocalAlloc, or one an API handed over: LocalFree.
typedef WinHolder<LocalTraits> LocalHolder;
