// Holders that release a Windows resource on every path out of a scope.
// Header only, so that the deliverables share them without linking each
// other (handle, registry key, service handle, library, CoTaskMem block, COM
// pointer). Each is move-only: a resource has one owner, so it is never closed
// twice, and a moved-from holder is empty.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

template <class Traits>
class WinHolder {
 public:
  typedef typename Traits::value_type value_type;

  WinHolder() : v_(Traits::empty()) {}
  // Takes ownership of v (an empty value is allowed).
  explicit WinHolder(value_type v) : v_(v) {}
  ~WinHolder() { reset(); }
  WinHolder(const WinHolder &) = delete;
  WinHolder &operator=(const WinHolder &) = delete;
  WinHolder(WinHolder &&other) : v_(other.release()) {}
  // Releases what this held, then takes what other held.
  WinHolder &operator=(WinHolder &&other) {
    if (this != &other) reset(other.release());
    return *this;
  }

  value_type get() const { return v_; }
  bool valid() const { return Traits::valid(v_); }
  explicit operator bool() const { return valid(); }
  // Releases what is held and gives the slot for an API to fill.
  value_type *out() {
    reset();
    return &v_;
  }
  // Gives up ownership without releasing; the caller releases.
  value_type release() {
    value_type v = v_;
    v_ = Traits::empty();
    return v;
  }
  // Releases what is held (if anything) and takes v.
  void reset(value_type v = Traits::empty()) {
    value_type old = v_;
    v_ = v;
    if (Traits::valid(old)) Traits::close(old);
  }
  // Releases now and returns the platform's answer (success when empty).
  typename Traits::result_type close() {
    value_type v = release();
    return Traits::valid(v) ? Traits::close(v) : Traits::success();
  }

 private:
  value_type v_;
};

struct HandleTraits {
  typedef HANDLE value_type;
  typedef BOOL result_type;
  static HANDLE empty() { return NULL; }
  // Both NULL and INVALID_HANDLE_VALUE mean "no handle", as the opening
  // functions use one or the other for failure.
  static bool valid(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }
  static BOOL close(HANDLE h) { return CloseHandle(h); }
  static BOOL success() { return TRUE; }
};

struct KeyTraits {
  typedef HKEY value_type;
  typedef LONG result_type;
  static HKEY empty() { return NULL; }
  static bool valid(HKEY k) { return k != NULL; }
  static LONG close(HKEY k) { return RegCloseKey(k); }
  static LONG success() { return ERROR_SUCCESS; }
};

struct ServiceHandleTraits {
  typedef SC_HANDLE value_type;
  typedef BOOL result_type;
  static SC_HANDLE empty() { return NULL; }
  static bool valid(SC_HANDLE h) { return h != NULL; }
  static BOOL close(SC_HANDLE h) { return CloseServiceHandle(h); }
  static BOOL success() { return TRUE; }
};

struct LibraryTraits {
  typedef HMODULE value_type;
  typedef BOOL result_type;
  static HMODULE empty() { return NULL; }
  static bool valid(HMODULE m) { return m != NULL; }
  static BOOL close(HMODULE m) { return FreeLibrary(m); }
  static BOOL success() { return TRUE; }
};

struct FindTraits {
  typedef HANDLE value_type;
  typedef BOOL result_type;
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != NULL; }
  static BOOL close(HANDLE h) { return FindClose(h); }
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

template <class T>
struct CoTaskMemTraits {
  typedef T *value_type;
  typedef int result_type;
  static T *empty() { return NULL; }
  static bool valid(T *p) { return p != NULL; }
  static int close(T *p) {
    CoTaskMemFree(p);
    return 0;
  }
  static int success() { return 0; }
};

template <class I>
struct ComTraits {
  typedef I *value_type;
  typedef ULONG result_type;
  static I *empty() { return NULL; }
  static bool valid(I *p) { return p != NULL; }
  // The count left after this reference is gone.
  static ULONG close(I *p) { return p->Release(); }
  static ULONG success() { return 0; }
};

// A kernel object handle: closed with CloseHandle.
typedef WinHolder<HandleTraits> HandleHolder;
// An opened or created registry key (never a predefined root): RegCloseKey.
typedef WinHolder<KeyTraits> KeyHolder;
// A service control manager or service handle: CloseServiceHandle.
typedef WinHolder<ServiceHandleTraits> ServiceHandleHolder;
// A library from LoadLibrary: FreeLibrary. Release what its code made first.
typedef WinHolder<LibraryTraits> LibraryHolder;
// A find handle from FindFirstFile: FindClose.
typedef WinHolder<FindTraits> FindHolder;
// A block from LocalAlloc, or one an API handed over (a security descriptor): LocalFree.
typedef WinHolder<LocalTraits> LocalHolder;
// A block from CoTaskMemAlloc, or one that an API handed over: CoTaskMemFree.
template <class T = void>
using CoTaskMemHolder = WinHolder<CoTaskMemTraits<T> >;

// One reference to a COM object: Release. The holder adds no reference of its
// own; to keep a borrowed pointer, AddRef it before handing it over.
template <class I>
class ComPtr : public WinHolder<ComTraits<I> > {
 public:
  ComPtr() {}
  explicit ComPtr(I *p) : WinHolder<ComTraits<I> >(p) {}
  I *operator->() const { return this->get(); }
  // The slot as QueryInterface and CoCreateInstance take it.
  void **out_void() { return reinterpret_cast<void **>(this->out()); }
};

// A lock of a file's own: its critical section is ready before main and
// lives as long as the program.
class StaticLock {
 public:
  StaticLock() { InitializeCriticalSection(&cs_); }
  StaticLock(const StaticLock &) = delete;
  StaticLock &operator=(const StaticLock &) = delete;
  CRITICAL_SECTION *get() { return &cs_; }

 private:
  CRITICAL_SECTION cs_;
};

// Holds a critical section from its construction to the end of the scope.
class CriticalSectionHolder {
 public:
  explicit CriticalSectionHolder(CRITICAL_SECTION *cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CriticalSectionHolder() { LeaveCriticalSection(cs_); }
  CriticalSectionHolder(const CriticalSectionHolder &) = delete;
  CriticalSectionHolder &operator=(const CriticalSectionHolder &) = delete;

 private:
  CRITICAL_SECTION *cs_;
};
