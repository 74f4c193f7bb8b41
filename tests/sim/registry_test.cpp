// The sim's registry keeps Windows' rules: typed data byte for byte, no NUL
// added to a REG_SZ, ERROR_MORE_DATA with the size, enumeration in order and
// its in/out counts, text seen through the ANSI code page by the A functions.
#include <gtest/gtest.h>
#include <windows.h>

#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

namespace {

// Each test gets its own machine, entered before the test body so the Reg calls act on that
// machine's registry.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm;
};

// Closes the key when it leaves scope, so an ASSERT that returns early does not leave it open; h
// stays null when no key was opened.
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
  // The one-byte REG_SZ has no terminating NUL. The query below spells the name in a different
  // case and still finds it.
  ASSERT_EQ(RegSetValueExA(k.h, "installflag", 0, REG_SZ, reinterpret_cast<const BYTE *>("1"), 1), ERROR_SUCCESS);
  char buf[8];
  // Filling with 'x' shows whether the query writes any byte past the one stored.
  memset(buf, 'x', sizeof(buf));
  DWORD type = 0, cb = sizeof(buf);
  ASSERT_EQ(RegQueryValueExA(k.h, "InstallFlag", nullptr, &type, reinterpret_cast<BYTE *>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(cb, 1u);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(buf[1], 'x') << "no NUL is added on the way out";
  // Stored as UTF-16 as Windows keeps it: the wide view sees one character.
  WCHAR w[4];
  // The wide query reports 2 bytes, one WCHAR, matching the 2 bytes the store holds directly.
  cb = sizeof(w);
  ASSERT_EQ(RegQueryValueExW(k.h, L"installflag", nullptr, nullptr, reinterpret_cast<BYTE *>(w), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, sizeof(WCHAR));
  EXPECT_EQ(sim::reg::get_value(vm.dir(), "HKLM\\SYSTEM\\Setup\\QuarnexPV", "installflag")->data.size(), 2u);
}

TEST_F(Registry, QuerySizeRules) {
  // The cases below expect 6 bytes for "hello": five characters and a NUL.
  sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\T", "v", "hello", true);
  sim::reg::set_dword(vm.dir(), "HKLM\\SOFTWARE\\T", "d", 7);
  Key k;
  // Key paths match without regard to case.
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
  // With no buffer, only the size comes back. One byte short fails with ERROR_MORE_DATA yet still
  // reports the full 6. A missing value leaves cb at the 16 passed in.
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
  // Values b, a, c and subkeys 10, 2, 1 are created in an order that is neither alphabetical nor
  // numeric, so any sorting would show.
  for (const char *n : {"b", "a", "c"}) sim::reg::set_dword(vm.dir(), "HKLM\\SOFTWARE\\E", n, 1);
  for (const char *sub : {"10", "2", "1"}) sim::reg::create_key(vm.dir(), std::string("HKLM\\SOFTWARE\\E\\") + sub);
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  // Names by index until ERROR_NO_MORE_ITEMS; each count comes back without the NUL.
  auto names = [&](bool subkeys) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      char name[16];
      DWORD cch = sizeof(name);
      LONG st = subkeys ? RegEnumKeyExA(k.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr)
                        : RegEnumValueA(k.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(st, ERROR_SUCCESS);
      EXPECT_EQ(cch, strlen(name));
      out.push_back(name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(false), (Names{"b", "a", "c"})) << "creation order by default";
  EXPECT_EQ(names(true), (Names{"10", "2", "1"})) << "creation order by default";
  // Names given to the order calls come first, in the given order, and the rest follow in creation
  // order: c, a, then b; and 1, 10, then 2.
  sim::reg::order_values(vm.dir(), "HKLM\\SOFTWARE\\E", {"c", "a"});
  sim::reg::order_subkeys(vm.dir(), "HKLM\\SOFTWARE\\E", {"1", "10"});
  EXPECT_EQ(names(false), (Names{"c", "a", "b"}));
  EXPECT_EQ(names(true), (Names{"1", "10", "2"}));
  // A buffer of one or two characters cannot hold these names plus their NUL, so both enumerations
  // report ERROR_MORE_DATA; subkey index 1 is now "10".
  char small[2];
  DWORD cch = 1;
  EXPECT_EQ(RegEnumValueA(k.h, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof(small);
  EXPECT_EQ(RegEnumKeyExA(k.h, 1, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(Registry, EnumeratedValueCountsGoInAndComeOut) {
  // Name lengths are 5 and 10. The data "abc" with its NUL takes 4 bytes, and 300 'd's with a NUL
  // take 301.
  sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\E", "Short", "abc", true);
  sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\E", "LongerName", std::string(300, 'd'), true);
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &k.h), ERROR_SUCCESS);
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
  // Name counts are in characters and data counts in bytes. A name_in of 10 leaves LongerName no
  // room for its NUL, and after any failure on the name the data count goes unchecked.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char name[32];
    std::vector<BYTE> data(512);
    DWORD name_size = c.name_in, size = c.data_in, type = 0;
    EXPECT_EQ(RegEnumValueA(k.h, c.index, name, &name_size, nullptr, &type, c.with_data ? data.data() : nullptr, &size),
              c.status);
    if (c.status == ERROR_SUCCESS) EXPECT_EQ(name_size, c.name_out) << "characters, without the NUL";
    if (c.data_out != kUnspecified) EXPECT_EQ(size, c.data_out);
  }
}

// Text is kept as UTF-16; the ANSI functions see it in the code page, with
// '?' for what the code page lacks, and the wide ones as it is.
TEST_F(Registry, AnsiFunctionsSeeTheCodePage) {
  // Omega has no byte in the ANSI code page and comes back as '?', while é comes back as byte
  // 0xE9. With the NUL, the A query returns 4 bytes.
  sim::reg::set_sz(vm.dir(), "HKLM\\SOFTWARE\\T", "v", "\u03a9\u00e9x", true);
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  char a[8] = {0};
  DWORD cb = sizeof(a);
  ASSERT_EQ(RegQueryValueExA(k.h, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(a), &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::string(a, cb), std::string("?\xe9x", 4));
  WCHAR w[8] = {0};
  cb = sizeof(w);
  ASSERT_EQ(RegQueryValueExW(k.h, L"v", nullptr, nullptr, reinterpret_cast<BYTE *>(w), &cb), ERROR_SUCCESS);
  // The wide query returns the text as stored: three characters and the NUL.
  EXPECT_EQ(std::wstring(w, cb / sizeof(WCHAR)), std::wstring(L"\u03a9\u00e9x", 4));
}

TEST_F(Registry, DeleteRules) {
  sim::reg::create_key(vm.dir(), "HKLM\\SOFTWARE\\P\\Child");
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P\\Child"), ERROR_FILE_NOT_FOUND);
  // Once its only child is deleted, the parent can be deleted too.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P"), ERROR_SUCCESS);
}

TEST_F(Registry, Wow64View) {
  // With SIM_PROCESS_BITS set to 32, a plain SOFTWARE key is redirected under WOW6432Node, while
  // KEY_WOW64_64KEY reaches the 64-bit view.
  setenv("SIM_PROCESS_BITS", "32", 1);
  Key k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr),
            ERROR_SUCCESS);
  Key k64;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor64", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &k64.h, nullptr),
            ERROR_SUCCESS);
  // The variable is unset before the checks, which read the store directly rather than through a
  // process view.
  unsetenv("SIM_PROCESS_BITS");
  EXPECT_TRUE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\WOW6432Node\\Vendor"));
  EXPECT_TRUE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\Vendor64"));
  EXPECT_FALSE(sim::reg::key_exists(vm.dir(), "HKLM\\SOFTWARE\\Vendor"));
}

// A volatile key lasts until the machine boots again; what is created below
// one must be volatile too, and the disposition tells a creation from an open.
TEST_F(Registry, VolatileKeysGoWithAReboot) {
  const char kParent[] = "SYSTEM\\Setup\\QuarnexPV";
  Key parent;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParent, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &parent.h, nullptr),
            ERROR_SUCCESS);
  // The first create of Boot reports a new key and the second reports the existing one.
  for (DWORD expected : {DWORD(REG_CREATED_NEW_KEY), DWORD(REG_OPENED_EXISTING_KEY)}) {
    Key k;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(parent.h, "Boot", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k.h,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, expected);
  }
  Key child;
  // A non-volatile child below a volatile key fails with ERROR_CHILD_MUST_BE_VOLATILE; a volatile
  // one is allowed.
  EXPECT_EQ(RegCreateKeyExA(parent.h, "Boot\\Lasting", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &child.h, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(RegCreateKeyExA(parent.h, "Boot\\Passing", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &child.h, nullptr),
            ERROR_SUCCESS);
  // The reboot removes Boot and everything below it but keeps the non-volatile parent. The parent
  // handle still serves for a fresh create, which again reports a new key.
  sim::host::reboot_machine(vm.dir());
  EXPECT_FALSE(sim::reg::key_exists(vm.dir(), "HKLM\\SYSTEM\\Setup\\QuarnexPV\\Boot"));
  EXPECT_TRUE(sim::reg::key_exists(vm.dir(), "HKLM\\SYSTEM\\Setup\\QuarnexPV"));
  DWORD disposition = 0;
  Key again;
  ASSERT_EQ(RegCreateKeyExA(parent.h, "Boot", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &again.h,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
}

TEST_F(Registry, InjectedFailure) {
  // With this rule, the first open fails with ERROR_ACCESS_DENIED and the next one succeeds.
  vm.fault("registry.open", {0, 1, ERROR_ACCESS_DENIED});
  Key k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k.h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k.h), ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationFaultsByKind) {
  sim::reg::set_dword(vm.dir(), "HKLM\\SOFTWARE\\E", "v", 1);
  sim::reg::create_key(vm.dir(), "HKLM\\SOFTWARE\\E\\Sub");
  Key k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &k.h), ERROR_SUCCESS);
  // A fault on enum_value hits only RegEnumValueA while key enumeration still succeeds, and the
  // enum_key fault below works the other way round.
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
