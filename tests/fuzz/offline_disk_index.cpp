// The host's control/zyr/offline-disk-index: a disk is acted on only for a
// value that atol reads as 1 to 127, the entries of the disk table.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "monitor/disks/disk_offline.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  int disk = -7;
  int taken = ParseOfflineDiskIndex(text.c_str(), &disk);
  // The value as atol reads it, saturated instead of overflowing.
  size_t at = text.find_first_not_of(" \t\n\r\f\v");
  bool negative = false;
  if (at != std::string::npos && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  unsigned long long value = 0;
  while (at != std::string::npos && at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + unsigned(text[at++] - '0');
    if (value > 1000) value = 1000;
  }
  bool expected = !negative && value >= 1 && value <= 127;
  FUZZ_CHECK(taken == (expected ? 1 : 0));
  FUZZ_CHECK(expected ? disk == int(value) : disk == -7);
  return 0;
}
