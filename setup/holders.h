// Small holders that release a registry key, handle, find handle, module,
// local allocation or SID on every path out of a scope.
#pragma once
#include <windows.h>

class KeyHolder {
 public:
  KeyHolder() : k_(NULL) {}
  ~KeyHolder() { close(); }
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

class HandleHolder {
 public:
  explicit HandleHolder(HANDLE h = NULL) : h_(h) {}
  ~HandleHolder() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleHolder(const HandleHolder &) = delete;
  HandleHolder &operator=(const HandleHolder &) = delete;
  HANDLE get() const { return h_; }
  HANDLE *out() { return &h_; }

 private:
  HANDLE h_;
};

class FindHolder {
 public:
  explicit FindHolder(HANDLE h) : h_(h) {}
  ~FindHolder() { close(); }
  FindHolder(const FindHolder &) = delete;
  FindHolder &operator=(const FindHolder &) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

class ModuleHolder {
 public:
  explicit ModuleHolder(HMODULE m) : m_(m) {}
  ~ModuleHolder() {
    if (m_) FreeLibrary(m_);
  }
  ModuleHolder(const ModuleHolder &) = delete;
  ModuleHolder &operator=(const ModuleHolder &) = delete;
  HMODULE get() const { return m_; }

 private:
  HMODULE m_;
};

class LocalHolder {
 public:
  explicit LocalHolder(void *p = NULL) : p_(p) {}
  ~LocalHolder() {
    if (p_) LocalFree(p_);
  }
  LocalHolder(const LocalHolder &) = delete;
  LocalHolder &operator=(const LocalHolder &) = delete;
  void *get() const { return p_; }
  void **out() { return &p_; }

 private:
  void *p_;
};
