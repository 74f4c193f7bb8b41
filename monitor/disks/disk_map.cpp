/*
 * Holds the shared disk table and its lock, and parses the host's disk map text into pairs of
 * block-device id and disk index, with strict decimal and separator rules. ParseDiskMap reads the
 * count with next_field and parse_unsigned, then each id:index entry, leaving the table itself to
 * its callers.
 */
#include "monitor/disks/disk_map.h"

#include <limits.h>
#include <string.h>

#include "monitor/base/logging.h"

DISK_MAP_ENTRY diskMapTable[DISK_MAP_TABLE_SIZE];
BYTE diskMapCount;
CRITICAL_SECTION diskMapLock;

namespace {

// Its static constructor initialises diskMapLock during static initialisation, before main runs.
struct DiskMapLockSetup {
  DiskMapLockSetup() { InitializeCriticalSection(&diskMapLock); }
} g_diskMapLockSetup;

// An unsigned decimal of [begin, end): 1 with *value, 0 when empty or not
// all digits. Above 2^64 - 1 it is 0, or 2^64 - 1 with `saturate`.
int parse_unsigned(const char *begin, const char *end, ULONG64 *value, bool saturate = false) {
  if (begin == end) return 0;
  ULONG64 v = 0;
  for (const char *p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    unsigned digit = static_cast<unsigned>(*p - '0');
    // The overflow test comes before the multiply: for 18446744073709551615 the last step has v
    // 1844674407370955161 and digit 5, equal to the bound and kept; for 18446744073709551616 the
    // bound is 1844674407370955160, so it overflows and fails or saturates.
    if (v > (~0ULL - digit) / 10) {
      if (!saturate) return 0;
      v = ~0ULL;
      // A saturated value stays 2^64 - 1, but later characters are still checked, so a non-digit
      // still fails.
      continue;
    }
    v = v * 10 + digit;
  }
  *value = v;
  return 1;
}

// The next field of text after *pos up to `separator` (runs of separators
// skipped): 1 with [*begin, *end), 0 at the end.
int next_field(const char *text, size_t *pos, char separator, const char **begin, const char **end) {
  while (text[*pos] == separator) ++*pos;
  // For "2--5:0" the only field after 2 is "5:0": the empty field between the dashes is skipped.
  if (!text[*pos]) return 0;
  *begin = text + *pos;
  while (text[*pos] && text[*pos] != separator) ++*pos;
  *end = text + *pos;
  return 1;
}

}  // namespace

int ParseDiskMap(const char *text, DiskMapParse *out) {
  memset(out, 0, sizeof(*out));
  size_t pos = 0;
  const char *begin = NULL, *end = NULL;
  ULONG64 announced = 0;
  if (!next_field(text, &pos, '-', &begin, &end) || !parse_unsigned(begin, end, &announced) ||
      announced > DISK_MAP_TABLE_SIZE) {
    WriteDebugLog("list_disk", __LINE__, "The disk map announces no valid disk count.");
    return -1;
  }
  out->announced = static_cast<DWORD>(announced);
  DWORD seen = 0;
  for (; seen < out->announced && next_field(text, &pos, '-', &begin, &end); ++seen) {
    const char *colon = static_cast<const char *>(memchr(begin, ':', static_cast<size_t>(end - begin)));
    ULONG64 id = 0, index = 0;
    // The id does not saturate, so an overflowing id skips its entry; the index does, so an
    // overflowing index reaches the 128 check below and refuses the whole map. A skipped entry
    // still counts toward seen.
    if (!colon || !parse_unsigned(begin, colon, &id) || !parse_unsigned(colon + 1, end, &index, true)) continue;
    if (index >= DISK_MAP_TABLE_SIZE) {
      WriteDebugLog("list_disk", __LINE__, "iDiskIndex(%d) is more than 128!",
                    index > INT_MAX ? INT_MAX : static_cast<int>(index));
      return -1;
    }
    out->items[out->count].vbdId = id;
    out->items[out->count].diskIndex = static_cast<DWORD>(index);
    ++out->count;
  }
  // For "2-5:0" only one entry follows the count 2, so the map is refused.
  if (seen < out->announced) {
    WriteDebugLog("list_disk", __LINE__, "The disk map lists %lu of %lu disks.", static_cast<unsigned long>(seen),
                  static_cast<unsigned long>(out->announced));
    return -1;
  }
  return 0;
}
