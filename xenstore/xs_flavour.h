// What differs between the builds of the XenStore client: the texts of their
// failure reports and where the reports go. Each build links one table.
#pragma once
#include "xenstore/xenbus.h"

struct xs_failure_texts {
  const char *write_failed;  // NULL: not reported
  const char *read_failed;
};

struct xs_flavour {
  void (*report)(const char *text);  // request failures
  xs_failure_texts watch, wait, read, write, mkdir;
  // Device lookup failures; function is the reporting function's name.
  void (*lookup_report)(const char *function, int line, const char *text);
  const char *no_class_devs, *no_interface, *no_detail, *no_memory;
};

extern const xs_flavour g_xs_flavour;

// Reports text through the flavour's request reporter, if it has one.
void xs_report(const char *text);
