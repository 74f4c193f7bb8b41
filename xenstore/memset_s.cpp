// Bounded fill. The size is tested before the pointer. The installer's x86
// build once tested the size as a signed 32-bit number; for 32-bit sizes
// "0 or negative" is the same set as "0 or above 0x7FFFFFFF", so one test
// serves every build.
#include "xenstore/xenbus.h"

#include <string.h>

static const int kEinval = 22;
static const int kErange = 34;
static const size_t kMaxSize = 0x7FFFFFFF;

int memset_s(void *dest, size_t destsz, int ch, size_t count) {
  if (destsz == 0 || destsz > kMaxSize) return kErange;
  if (dest == NULL) return kEinval;
  if (count > destsz) {
    memset(dest, ch, destsz);
    return kErange;
  }
  memset(dest, ch, count);
  return 0;
}
