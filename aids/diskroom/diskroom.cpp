// diskroom: tells an outside installer through its exit code whether drive C:
// has room for an upgrade. Arguments are ignored and nothing is printed.
#include <windows.h>

#include "common/free_space/free_space.h"

static const double kMinimumFreeMB = 100.0;

int main(void) {
  // A result that is not a number compares as not smaller: exit code 0.
  return kMinimumFreeMB > GetFreeSpaceMB() ? 1 : 0;
}
