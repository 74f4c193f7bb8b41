// SHA-256 (FIPS 180-4) of a file, for the host commands' script check.
#pragma once
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

const size_t kSha256DigestSize = 32;
const size_t kSha256HexSize = 64;  // two lower-case hexadecimal digits a byte

// Streaming state: the hash words, the bytes hashed so far, and a block
// buffer of two blocks so that the final padding always fits.
struct Sha256State {
  uint32_t h[8];
  uint64_t total;
  size_t buffered;
  BYTE block[128];
};

void sha256_init(Sha256State *s);
void sha256_update(Sha256State *s, const void *data, size_t size);
// Pads, stores the digest most significant byte first; the state is spent.
void sha256_final(Sha256State *s, BYTE digest[kSha256DigestSize]);

// Digest of the named file into the process-wide digest buffer: 1 with
// *result pointing at it (valid until the next call), or 0 after logging
// "Checksum file error.", *result untouched. One caller at a time.
int sha256sum(const char *file, BYTE **result);
// Digest of an open file read from its start through the handle, so that the
// bytes hashed are those of that one file: 1, or 0 after logging
// "Checksum file error." under sha256sum.
int sha256_of_open_file(HANDLE file, BYTE digest[kSha256DigestSize]);
// 1 when the first 64 characters of `hex` are the digest in lower-case
// hexadecimal. Looks at all 64 whatever differs, so that the time taken does
// not tell where; a text shorter than 64 characters never matches.
int sha256_hex_matches(const char *hex, const BYTE digest[kSha256DigestSize]);
