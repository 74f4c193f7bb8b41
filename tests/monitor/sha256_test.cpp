// The file digest against the published SHA-256 vectors and at every length
// where the padding or the read buffer changes shape.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "monitor/requests/sha256.h"
#include "common/win_holders.h"
#include "monitor_fixture.h"

using namespace monitor_test;

namespace {

// Formats the digest's kSha256DigestSize bytes as lowercase two-digit hex so it compares directly
// with the vectors' text; byte 0xA0 gives "a0". The three-byte buffer holds both digits and the
// terminating NUL.
std::string hex(const BYTE *d) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < kSha256DigestSize; ++i) {
    snprintf(two, sizeof(two), "%02x", d[i]);
    out += two;
  }
  return out;
}

// One case: the name that SCOPED_TRACE reports on failure, the message bytes, and the expected
// digest in lowercase hex.
struct Vector {
  const char *name;
  std::string message;
  const char *digest;
};

// Empty, "abc", the 448-bit message and one million 'a' are the standard's
// own examples; the runs of 'a' sit on each side of the padding's and the
// read buffer's boundaries.
std::vector<Vector> vectors() {
  return {
      {"0 bytes", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"3 bytes abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"55 bytes, one padding block", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes, two padding blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"119 bytes", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"120 bytes", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {"4095 bytes", std::string(4095, 'a'), "e2e8bab8dad4a3879ffed30a624fee2310f39141d454c57f89e908e527dfd8cd"},
      {"4096 bytes, one full read buffer", std::string(4096, 'a'),
       "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
      {"4097 bytes", std::string(4097, 'a'), "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Each vector is hashed twice: by path through sha256sum, which hands the digest back through
// result, and through a handle that is already open.
TEST(Sha256, FileAndOpenFileDigestsMatchTheVectors) {
  sim::host::TempMachine vm(machine());
  vm.enter();
  for (auto &v : vectors()) {
    SCOPED_TRACE(v.name);
    // The same path is overwritten for every vector, so each pass hashes only its own message.
    vm.put_file("C:\\Runbox\\m.bin", v.message);
    BYTE *result = nullptr;
    ASSERT_EQ(sha256sum("C:\\Runbox\\m.bin", &result), 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(hex(result), v.digest);

    HandleHolder file(CreateFileA("C:\\Runbox\\m.bin", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL));
    ASSERT_TRUE(file.valid());
    BYTE digest[kSha256DigestSize];
    // Hashed from the start even when the handle was read before.
    char skip[2];
    // The read's outcome is not checked. For the empty vector it reads nothing, so the pointer
    // stays at zero.
    DWORD got = 0;
    ReadFile(file.get(), skip, sizeof(skip), &got, NULL);
    ASSERT_EQ(sha256_of_open_file(file.get(), digest), 1);
    EXPECT_EQ(hex(digest), v.digest);
  }
}

// The same 1000 bytes are fed in steps of 1, 7, 63, 64 and 65, so the 64-byte block boundary falls
// at different offsets inside the pieces. Every split must give the one-call digest.
TEST(Sha256, StreamingInPiecesEqualsOneCall) {
  const std::string message(1000, 'x');
  BYTE whole[kSha256DigestSize], pieces[kSha256DigestSize];
  Sha256State s;
  sha256_init(&s);
  sha256_update(&s, message.data(), message.size());
  sha256_final(&s, whole);
  for (size_t step : {1u, 7u, 63u, 64u, 65u}) {
    SCOPED_TRACE(step);
    sha256_init(&s);
    for (size_t at = 0; at < message.size(); at += step)
      sha256_update(&s, message.data() + at, std::min(step, message.size() - at));
    sha256_final(&s, pieces);
    EXPECT_EQ(hex(pieces), hex(whole));
  }
}

TEST(Sha256, MissingFileFailsAndLeavesTheResult) {
  sim::host::TempMachine vm(machine());
  vm.enter();
  // The pointer is preset to 0x1 and never dereferenced. Finding it unchanged after the failure
  // shows that sha256sum leaves result alone when the file cannot be opened.
  BYTE *result = reinterpret_cast<BYTE *>(0x1);
  EXPECT_EQ(sha256sum("C:\\Runbox\\missing.bat", &result), 0);
  EXPECT_EQ(result, reinterpret_cast<BYTE *>(0x1));
  EXPECT_TRUE(logged(vm, "sha256sum: Checksum file error."));
}

TEST(Sha256, HexComparison) {
  BYTE digest[kSha256DigestSize];
  // The digest bytes run from 0xA0 to 0xBF, so the expected text is the 64 characters "a0a1...bf".
  for (size_t i = 0; i < sizeof(digest); ++i) digest[i] = BYTE(0xA0 + i);
  std::string right = hex(digest);
  std::string upper = right;
  for (auto &c : upper) c = char(toupper(c));
  std::string last_wrong = right;
  // The last character is 'f' (from 0xBF), so it becomes '0' and only the final digit differs.
  last_wrong[63] = last_wrong[63] == '0' ? '1' : '0';
  std::string not_hex = right;
  // Index 10 is the first digit of the sixth byte ("a5"), so 'a' becomes 'g'.
  not_hex[10] = 'g';
  struct Case {
    const char *name;
    std::string text;
    int matches;
  } cases[] = {
      {"exact", right, 1},
      {"longer, the first 64 right", right + "ffffff", 1},
      {"63 characters", right.substr(0, 63), 0},
      {"empty", "", 0},
      {"upper case", upper, 0},
      {"last digit differs", last_wrong, 0},
      {"not a hexadecimal digit", not_hex, 0},
  };
  // Taken together, the cases require the first 64 characters to match in lowercase. Extra text
  // after them is ignored, and shorter text fails.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex_matches(c.text.c_str(), digest), c.matches);
  }
  // A null text gives no match.
  EXPECT_EQ(sha256_hex_matches(nullptr, digest), 0);
}

}  // namespace
