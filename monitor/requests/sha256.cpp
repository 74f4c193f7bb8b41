/*
 * Computes SHA-256 over streamed bytes, a file opened by name, or an already open handle, and
 * compares a digest with a lowercase hex string. A Sha256State carries the eight chaining words,
 * the byte total and a partly filled block. sha256_init must come before any sha256_update or
 * sha256_final. Both file readers fill a 4096-byte buffer before hashing it, so full buffers
 * bypass the block buffer while the last short one goes through sha256_update.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/requests/sha256.h"

namespace {

// compress adds one entry in each of its 64 rounds.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// 4096 bytes is 64 blocks of 64 bytes, so a full buffer can be compressed block by block with
// nothing left over.
const size_t kReadBufferSize = 4096;  // a whole number of blocks

// The one digest buffer sha256sum hands out; only the host-command thread
// calls it.
BYTE g_digest[kSha256DigestSize];

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Expands the 64-byte block, read as 16 big-endian words, into 64 schedule words, then runs 64
// rounds on copies of h and adds the results back into h; k is the eighth working word.
void compress(uint32_t h[8], const BYTE *p) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t(p[4 * t]) << 24 | uint32_t(p[4 * t + 1]) << 16 | uint32_t(p[4 * t + 2]) << 8 | p[4 * t + 3];
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// Hashes one filled read buffer: whole buffers go straight through, the last
// partial one through the block buffer.
void hash_read_buffer(Sha256State *s, const BYTE *buffer, size_t filled) {
  // The direct path is taken only when nothing is buffered; otherwise the bytes already waiting in
  // s->block would be hashed out of order. The total is raised here because sha256_update is not
  // called.
  if (filled == kReadBufferSize && s->buffered == 0) {
    for (size_t at = 0; at < filled; at += 64) compress(s->h, buffer + at);
    s->total += filled;
    return;
  }
  sha256_update(s, buffer, filled);
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Any value from 0 to 15 XORed with 0x100 is nonzero, so an uppercase letter or a non-hex
  // character makes the comparison fail.
  return 0x100;  // differs from every nibble
}

}  // namespace

void sha256_init(Sha256State *s) {
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, kInitial, sizeof(kInitial));
  s->total = 0;
  s->buffered = 0;
  memset(s->block, 0, sizeof(s->block));
}

void sha256_update(Sha256State *s, const void *data, size_t size) {
  const BYTE *p = static_cast<const BYTE *>(data);
  // The total counts every byte fed in, and sha256_final appends it as the message length in bits.
  s->total += size;
  while (size > 0) {
    size_t take = 64 - s->buffered;
    if (take > size) take = size;
    memcpy(s->block + s->buffered, p, take);
    s->buffered += take;
    p += take;
    size -= take;
    if (s->buffered == 64) {
      compress(s->h, s->block);
      s->buffered = 0;
    }
  }
}

void sha256_final(Sha256State *s, BYTE digest[kSha256DigestSize]) {
  const uint64_t bits = s->total * 8;
  size_t n = s->buffered;
  // Padding needs one 0x80 byte plus 8 length bytes. With 55 bytes buffered, 55+1+8 = 64 fits in
  // one block; with 56 or more, the length goes into the second 64 bytes of s->block.
  size_t blocks = n < 56 ? 1 : 2;
  memset(s->block + n, 0, sizeof(s->block) - n);
  s->block[n] = 0x80;
  BYTE *length = s->block + blocks * 64 - 8;
  // The length is written big-endian: 3 bytes hashed gives 24 bits, so the last length byte is
  // 0x18.
  for (int i = 0; i < 8; ++i) length[i] = BYTE(bits >> (56 - 8 * i));
  for (size_t b = 0; b < blocks; ++b) compress(s->h, s->block + 64 * b);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = BYTE(s->h[i] >> 24);
    digest[4 * i + 1] = BYTE(s->h[i] >> 16);
    digest[4 * i + 2] = BYTE(s->h[i] >> 8);
    digest[4 * i + 3] = BYTE(s->h[i]);
  }
}

// On success, *result points to the static g_digest, which the next successful call overwrites.
int sha256sum(const char *file, BYTE **result) {
  FILE *f = fopen(file, "rb");
  if (!f) {
    GW_LOG("Checksum file error.");
    return 0;
  }
  Sha256State state;
  sha256_init(&state);
  BYTE buffer[kReadBufferSize];
  bool failed = false;
  for (;;) {
    size_t filled = 0;
    bool end = false;
    // Keeps calling fread until the buffer is full, so a short read does not hand a partial buffer
    // to hash_read_buffer in the middle of the file.
    while (filled < kReadBufferSize) {
      size_t got = fread(buffer + filled, 1, kReadBufferSize - filled, f);
      if (got == 0) {
        // A zero count without a stream error is a plain end of file, not a failure.
        failed = ferror(f) != 0;
        end = true;
        break;
      }
      filled += got;
      if (filled < kReadBufferSize && feof(f)) {
        end = true;
        break;
      }
    }
    if (failed) break;
    if (filled) hash_read_buffer(&state, buffer, filled);
    if (end) break;
  }
  BYTE digest[kSha256DigestSize];
  if (!failed) sha256_final(&state, digest);
  // A file that does not close cleanly fails the digest too.
  if (fclose(f) != 0) failed = true;
  if (failed) {
    GW_LOG("Checksum file error.");
    return 0;
  }
  memcpy(g_digest, digest, sizeof(g_digest));
  *result = g_digest;
  return 1;
}

int sha256_of_open_file(HANDLE file, BYTE digest[kSha256DigestSize]) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  // Rewinds first, so the digest covers the whole file wherever the handle's position was left.
  if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN)) {
    WriteDebugLog("sha256sum", __LINE__, "Checksum file error.");
    return 0;
  }
  Sha256State state;
  sha256_init(&state);
  BYTE buffer[kReadBufferSize];
  for (;;) {
    size_t filled = 0;
    DWORD got = 0;
    do {
      if (!ReadFile(file, buffer + filled, DWORD(kReadBufferSize - filled), &got, NULL)) {
        WriteDebugLog("sha256sum", __LINE__, "Checksum file error.");
        return 0;
      }
      filled += got;
    } while (got != 0 && filled < kReadBufferSize);
    if (filled) hash_read_buffer(&state, buffer, filled);
    if (filled < kReadBufferSize) break;
  }
  sha256_final(&state, digest);
  return 1;
}

int sha256_hex_matches(const char *hex, const BYTE digest[kSha256DigestSize]) {
  if (!hex) return 0;
  // Every one of the first kSha256HexSize characters must be non-NUL, so a short string is refused
  // before any character past its end is read.
  for (size_t i = 0; i < kSha256HexSize; ++i)
    if (hex[i] == 0) return 0;
  // Differences are OR-ed over all bytes without an early exit; characters after the compared ones
  // are ignored, so a longer string with a matching start still matches.
  int differs = 0;
  for (size_t i = 0; i < kSha256DigestSize; ++i) {
    differs |= hex_nibble(hex[2 * i]) ^ (digest[i] >> 4);
    differs |= hex_nibble(hex[2 * i + 1]) ^ (digest[i] & 0x0F);
  }
  return differs == 0;
}
