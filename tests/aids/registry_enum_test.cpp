// The enumeration rules ipcarry relies on: in/out counts, ERROR_MORE_DATA
// with the size needed, and an order that a test can set.
#include <gtest/gtest.h>
#include <windows.h>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

namespace {

// Closes the key when the fixture is destroyed; the null check covers a SetUp whose open failed,
// leaving nothing to close.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

class RegistryEnum : public ::testing::Test {
 protected:
  // Enters the simulated machine before any registry call, so the writes and the RegOpenKeyExA
  // below reach the same store; the expected sizes of 4 and 301 bytes below count each value's
  // characters plus a terminating NUL.
  void SetUp() override {
    vm.enter();
    sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\E", "Short", "abc", true);
    sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\E", "LongerName", std::string(300, 'd'), true);
    // Subkeys are made in the order 10, 2, 1, which is neither sorted nor reversed, so the
    // enumeration test can tell creation order apart from name order.
    for (const char *sub : {"10", "2", "1"}) sim::reg::create_key(vm.dir(), std::string("HKLM\\SOFTWARE\\E\\") + sub);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  }
  sim::host::TempMachine vm;
  Key k;
};

TEST_F(RegistryEnum, ValueCountsGoInAndComeOut) {
  // Marks a case whose data size is not checked.
  const DWORD kUnspecified = 0xFFFFFFFF;  // Windows says nothing of the data count then
  struct Case {
    const char *name;
    DWORD index, name_in, data_in;
    bool with_data;
    LONG status;
    DWORD name_out, data_out;
  } cases[] = {
      {"fits", 0, 16, 16, true, ERROR_SUCCESS, 5, 4},
      {"size only", 1, 16, 0, false, ERROR_SUCCESS, 10, 301},
      {"data one byte short", 1, 16, 300, true, ERROR_MORE_DATA, 10, 301},
      {"name without room for its NUL", 1, 10, 512, true, ERROR_MORE_DATA, 10, kUnspecified},
      {"past the end", 2, 16, 16, true, ERROR_NO_MORE_ITEMS, 16, kUnspecified},
  };
  // Values enumerate as 0 for Short and 1 for LongerName. Name sizes count without the NUL, so the
  // case with a name buffer of 10 fails with ERROR_MORE_DATA on the 10-character LongerName.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char name[32];
    std::vector<BYTE> data(512);
    // Both sizes are in/out and the call overwrites them, so each case starts again from its own
    // inputs.
    DWORD name_size = c.name_in, size = c.data_in, type = 0;
    EXPECT_EQ(RegEnumValueA(k.h, c.index, name, &name_size, nullptr, &type, c.with_data ? data.data() : nullptr, &size),
              c.status);
    if (c.status == ERROR_SUCCESS) EXPECT_EQ(name_size, c.name_out) << "characters, without the NUL";
    if (c.data_out != kUnspecified) EXPECT_EQ(size, c.data_out);
  }
}

TEST_F(RegistryEnum, SubkeysInTheSetOrder) {
  auto names = [&] {
    std::vector<std::string> out;
    // The index is not bounded here, so only ERROR_NO_MORE_ITEMS ends the walk.
    for (DWORD i = 0;; ++i) {
      char name[8];
      // Reset before each call because RegEnumKeyExA replaces it with the name's length.
      DWORD size = sizeof(name);
      LONG st = RegEnumKeyExA(k.h, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      EXPECT_EQ(size, strlen(name));
      out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"10", "2", "1"})) << "creation order by default";
  // The names listed come first, in the given order, and the rest follow in their old order,
  // giving 1, 10, 2.
  sim::reg::order_subkeys(vm.dir(), "HKLM\\SOFTWARE\\E", {"1", "10"});
  EXPECT_EQ(names(), (std::vector<std::string>{"1", "10", "2"}));
  char tiny[2];
  DWORD size = sizeof(tiny);
  // Index 1 is now "10", which needs 3 bytes with its NUL, one more than tiny holds.
  EXPECT_EQ(RegEnumKeyExA(k.h, 1, tiny, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(RegistryEnum, FaultsByKind) {
  vm.fault("registry.enum_value", {0, 1, ERROR_CANTREAD});
  char name[32];
  DWORD size = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(k.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  size = sizeof(name);
  EXPECT_EQ(RegEnumValueA(k.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_CANTREAD);
  vm.fault("registry.enum_key", {0, 1, ERROR_CANTREAD});
  size = sizeof(name);
  EXPECT_EQ(RegEnumValueA(k.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  size = sizeof(name);
  EXPECT_EQ(RegEnumKeyExA(k.h, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_CANTREAD);
}

}  // namespace
