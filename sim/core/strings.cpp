// Character-set conversions and case folding.
#include "sim/core/sim_core.h"

#include <algorithm>
#include <cctype>

namespace sim {

// Each UTF-16 unit below 256 becomes the Latin-1 byte of the same value, and anything else becomes
// '?'. The result has one byte per input character, so L"é€" gives "\xE9?".
std::string to_ansi(const std::wstring &w) {
  std::string s;
  s.reserve(w.size());
  for (wchar_t c : w) s.push_back(uint32_t(c) < 256 ? char(c) : '?');
  return s;
}

// Each byte is read as unsigned, so 0xE9 gives U+00E9 rather than a negative wchar_t.
std::wstring from_ansi(const std::string &s) {
  std::wstring w;
  w.reserve(s.size());
  for (char c : s) w.push_back(wchar_t(uint8_t(c)));
  return w;
}

// Each wchar_t is encoded on its own by range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000,
// else 4. For example, U+00E9 gives C3 A9.
std::string to_utf8(const std::wstring &w) {
  std::string s;
  for (wchar_t wc : w) {
    uint32_t c = uint32_t(wc);
    if (c < 0x80) {
      s.push_back(char(c));
    } else if (c < 0x800) {
      s.push_back(char(0xC0 | (c >> 6)));
      s.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(char(0xE0 | (c >> 12)));
      s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(char(0x80 | (c & 0x3F)));
    } else {
      s.push_back(char(0xF0 | (c >> 18)));
      s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

std::wstring from_utf8(const std::string &s) {
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t n;
    // The lead byte's high bits pick the length and keep its payload bits. Any other lead byte
    // yields one '?' and advances one byte.
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
    else { w.push_back(L'?'); ++i; continue; }
    // A sequence cut off by the end of the string yields one '?' and ends decoding.
    if (i + n > s.size()) { w.push_back(L'?'); break; }
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    w.push_back(wchar_t(cp));
    i += n;
  }
  return w;
}

std::string lower(std::string s) {
  // Bytes go through unsigned char because tolower of a negative char is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool iequals(const std::string &a, const std::string &b) { return lower(a) == lower(b); }

}  // namespace sim
