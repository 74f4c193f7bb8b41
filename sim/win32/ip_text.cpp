/*
 * Turns address text into 16 raw bytes with a family (4 or 6) and an IPv6 scope, and turns IPv6
 * bytes back into text in Windows' style, with IPv4 tails for the mapped, compatible and ISATAP
 * forms.
 */
#include "ip_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace sim {

// IPv4 is tried first, before any '%' split. The bytes are zeroed, so an IPv4 result leaves bytes
// 4 to 15 at 0.
bool parse_ip(const std::string &text, int *family, uint8_t bytes[16], uint32_t *scope) {
  memset(bytes, 0, 16);
  *scope = 0;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    *family = 4;
    return true;
  }
  std::string address = text;
  size_t percent = text.find('%');
  if (percent != std::string::npos) {
    // The scope after '%' is read as decimal. Text such as "fe80::1%abc" still parses, with scope
    // 0.
    address = text.substr(0, percent);
    *scope = uint32_t(strtoul(text.c_str() + percent + 1, nullptr, 10));
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  *family = 6;
  return true;
}

std::string ipv6_text(const uint8_t b[16]) {
  unsigned w[8];
  // Each 16-bit group is built big-endian from two bytes.
  for (int i = 0; i < 8; ++i) w[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  char v4[20];
  snprintf(v4, sizeof(v4), "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  bool zero5 = !w[0] && !w[1] && !w[2] && !w[3] && !w[4];
  if (zero5 && w[5] == 0xffff) return std::string("::ffff:") + v4;
  // This needs w[6] to be non-zero, so "::1" falls through to the general path. There the run of
  // groups 0 to 6 becomes "::" and then "1" follows.
  if (zero5 && !w[5] && w[6]) return std::string("::") + v4;
  bool isatap = (w[4] == 0 || w[4] == 0x0200) && w[5] == 0x5efe;
  int groups = isatap ? 6 : 8;
  // A best_len of 1 together with the strict ">" means only runs of two or more zero groups
  // collapse, and the first of two equal runs wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < groups;) {
    if (w[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && !w[j]) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < groups; ++i) {
    if (i == best) {
      out += "::";
      // This skips the rest of the run. The next group then sees a trailing ':' and adds no
      // separator.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(part, sizeof(part), "%x", w[i]);
    out += part;
  }
  if (isatap) {
    if (out.back() != ':') out += ':';
    out += v4;
  }
  return out;
}

}  // namespace sim
