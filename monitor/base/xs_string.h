// A heap string from the XenStore client, freed with free() on every path.
#pragma once
#include <stdlib.h>
#include <string.h>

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
