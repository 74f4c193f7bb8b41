// The host's control/zyr/disk-mapinfo against a reference reading of its
// rules: every accepted entry indexes the 128-entry disk table.
#include <stdint.h>

#include <string>
#include <vector>

#include "monitor/disks/disk_map.h"
#include "tests/fuzz/support/fake_device.h"

namespace {

bool all_digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::string without_leading_zeros(const std::string &s) {
  size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

// A decimal that fits 64 bits.
bool fits64(const std::string &digits) {
  std::string d = without_leading_zeros(digits);
  // Digit strings of equal length compare in numeric order, so a 20-digit value is checked as text
  // against the largest 64-bit number. Leading zeros are stripped first, so they do not count
  // toward the length, and "18446744073709551616" fails.
  return d.size() < 20 || (d.size() == 20 && d <= "18446744073709551615");
}

// Below `limit` (at most 3 digits).
bool below(const std::string &digits, unsigned limit) {
  std::string d = without_leading_zeros(digits);
  // The length check keeps stoul from overflowing on long inputs; "00128" becomes "128", which is
  // below 129.
  return d.size() <= 3 && std::stoul(d) < limit;
}

struct Reference {
  int result = 0;
  std::vector<std::pair<uint64_t, unsigned>> items;
};

Reference reference(const std::string &text) {
  std::vector<std::string> fields;
  size_t pos = 0;
  // Splits on dashes and drops empty fields, so "2-5:1--7:3" gives "2", "5:1" and "7:3"; the <=
  // lets the text after the last dash be taken.
  while (pos <= text.size()) {
    size_t dash = text.find('-', pos);
    if (dash == std::string::npos) dash = text.size();
    if (dash > pos) fields.push_back(text.substr(pos, dash - pos));
    pos = dash + 1;
  }
  Reference r;
  if (fields.empty() || !all_digits(fields[0]) || !below(fields[0], 129)) return {-1, {}};
  size_t announced = std::stoul(without_leading_zeros(fields[0]));
  // Too few entries for the announced count fails the whole map; fields past the announced count
  // are ignored.
  if (fields.size() - 1 < announced) return {-1, {}};
  for (size_t i = 1; i <= announced; ++i) {
    size_t colon = fields[i].find(':');
    // An entry with no colon, a non-digit or over-64-bit id, or a non-digit index is skipped, but
    // a digit index outside the table rejects the whole map.
    if (colon == std::string::npos) continue;
    std::string id = fields[i].substr(0, colon), index = fields[i].substr(colon + 1);
    if (!all_digits(id) || !fits64(id) || !all_digits(index)) continue;
    if (!below(index, DISK_MAP_TABLE_SIZE)) return {-1, {}};
    r.items.push_back({std::stoull(id), unsigned(std::stoul(without_leading_zeros(index)))});
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::enter_machine();
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  DiskMapParse parsed;
  int result = ParseDiskMap(text.c_str(), &parsed);
  Reference expected = reference(text);
  FUZZ_CHECK(result == expected.result);
  // Items are compared only after both sides agree that the map parsed.
  if (result != 0) return 0;
  FUZZ_CHECK(parsed.announced <= DISK_MAP_TABLE_SIZE && parsed.count <= parsed.announced);
  FUZZ_CHECK(parsed.count == expected.items.size());
  for (DWORD i = 0; i < parsed.count; ++i) {
    FUZZ_CHECK(parsed.items[i].diskIndex < DISK_MAP_TABLE_SIZE);
    FUZZ_CHECK(parsed.items[i].vbdId == expected.items[i].first);
    FUZZ_CHECK(parsed.items[i].diskIndex == expected.items[i].second);
  }
  return 0;
}
