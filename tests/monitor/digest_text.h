// The SHA-256 digest of a text as the host writes it in a command: 64
// lower-case hexadecimal digits.
#pragma once
#include <stdio.h>

#include <string>

#include "monitor/requests/sha256.h"

namespace monitor_test {

inline std::string digest_of(const std::string &content) {
  Sha256State s;
  sha256_init(&s);
  sha256_update(&s, content.data(), content.size());
  BYTE d[kSha256DigestSize];
  sha256_final(&s, d);
  std::string out;
  char two[3];
  for (BYTE b : d) {
    snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace monitor_test
