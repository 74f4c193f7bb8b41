// The sim's registry keeps Windows' rules: typed data byte for byte, no NUL
// added to a REG_SZ, ERROR_MORE_DATA with the size, enumeration in order.
#include <gtest/gtest.h>
#include <windows.h>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm;
};

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

TEST_F(Registry, StringWithoutNulStaysWithoutNul) {
  Key k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup\\QuarnexPV", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k.h, "installflag", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 1), ERROR_SUCCESS);
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  DWORD type = 0, cb = sizeof(buf);
  ASSERT_EQ(RegQueryValueExA(k.h, "InstallFlag", nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(cb, 1u);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(buf[1], 'x') << "no NUL is added on the way out";
  // Stored as UTF-16 as Windows keeps it: the wide view sees one character.
  WCHAR w[4];
  cb = sizeof(w);
  ASSERT_EQ(RegQueryValueExW(k.h, L"installflag", nullptr, nullptr, reinterpret_cast<BYTE *>(w), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, sizeof(WCHAR));
  EXPECT_EQ(sim::reg::get_value(vm.dir(), "HKLM\\SYSTEM\\Setup\\QuarnexPV", "installflag")->data.size(), 2u);
}

TEST_F(Registry, QuerySizeRules) {
  sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\T", "v", "hello", true);
  sim::reg::set_dword(vm.dir(), "HKLM\\SOFTWARE\\T", "d", 7);
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\t", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  struct Case {
    const char *name;
    const char *value;
    bool with_buffer;
    DWORD cb_in;
    LONG status;
    DWORD cb_out;
  } cases[] = {
      {"size only", "v", false, 0, ERROR_SUCCESS, 6},
      {"fits", "v", true, 6, ERROR_SUCCESS, 6},
      {"one byte short", "v", true, 5, ERROR_MORE_DATA, 6},
      {"dword", "d", true, 4, ERROR_SUCCESS, 4},
      {"missing value", "nope", true, 16, ERROR_FILE_NOT_FOUND, 16},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    BYTE buf[16];
    DWORD cb = c.cb_in;
    EXPECT_EQ(RegQueryValueExA(k.h, c.value, nullptr, nullptr, c.with_buffer ? buf : nullptr, &cb), c.status);
    EXPECT_EQ(cb, c.cb_out);
  }
  Key missing;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EnumerationFollowsTheSetOrder) {
  for (const char *n : {"b", "a", "c"}) sim::reg::set_dword(vm.dir(), "HKLM\\SOFTWARE\\E", n, 1);
  sim::reg::order_values(vm.dir(), "HKLM\\SOFTWARE\\E", {"c", "a"});
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[16];
    DWORD cch = sizeof(name);
    LONG st = RegEnumValueA(k.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    EXPECT_EQ(cch, strlen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  char small[1];
  DWORD cch = sizeof(small);
  EXPECT_EQ(RegEnumValueA(k.h, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(Registry, DeleteRules) {
  sim::reg::create_key(vm.dir(), "HKLM\\SOFTWARE\\P\\Child");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P\\Child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P"), ERROR_SUCCESS);
}

TEST_F(Registry, Wow64View) {
  setenv("SIM_PROCESS_BITS", "32", 1);
  Key k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr),
            ERROR_SUCCESS);
  Key k64;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor64", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &k64.h, nullptr),
            ERROR_SUCCESS);
  unsetenv("SIM_PROCESS_BITS");
  EXPECT_TRUE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\WOW6432Node\\Vendor"));
  EXPECT_TRUE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\Vendor64"));
  EXPECT_FALSE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\Vendor"));
}

TEST_F(Registry, InjectedFailure) {
  vm.fault("registry.open", {0, 1, ERROR_ACCESS_DENIED});
  Key k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k.h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k.h), ERROR_SUCCESS);
}

}  // namespace
