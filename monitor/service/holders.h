// Small holders that release a handle (a XenStore connection too), key,
// service handle or heap string on every path out of a scope.
#pragma once
#include <windows.h>
#include <winsvc.h>

#include <stdlib.h>
#include <string.h>

class HandleHolder {
 public:
  explicit HandleHolder(HANDLE h = NULL) : h_(h) {}
  ~HandleHolder() { reset(); }
  HandleHolder(const HandleHolder &) = delete;
  HandleHolder &operator=(const HandleHolder &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != NULL && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = NULL) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  HANDLE *out() {
    reset();
    return &h_;
  }

 private:
  HANDLE h_;
};

class KeyHolder {
 public:
  KeyHolder() : k_(NULL) {}
  ~KeyHolder() {
    if (k_) RegCloseKey(k_);
  }
  KeyHolder(const KeyHolder &) = delete;
  KeyHolder &operator=(const KeyHolder &) = delete;
  HKEY get() const { return k_; }
  PHKEY out() { return &k_; }
  // Closes the key now; the registry's result.
  LSTATUS close() {
    LSTATUS st = k_ ? RegCloseKey(k_) : ERROR_SUCCESS;
    k_ = NULL;
    return st;
  }

 private:
  HKEY k_;
};

class ServiceHandleHolder {
 public:
  explicit ServiceHandleHolder(SC_HANDLE h) : h_(h) {}
  ~ServiceHandleHolder() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandleHolder(const ServiceHandleHolder &) = delete;
  ServiceHandleHolder &operator=(const ServiceHandleHolder &) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// A heap string from the XenStore client (freed with free()).
class XsString {
 public:
  explicit XsString(char *s) : s_(s) {}
  ~XsString() { free(s_); }
  XsString(const XsString &) = delete;
  XsString &operator=(const XsString &) = delete;
  const char *get() const { return s_; }
  bool is(const char *text) const { return s_ && strcmp(s_, text) == 0; }

 private:
  char *s_;
};
