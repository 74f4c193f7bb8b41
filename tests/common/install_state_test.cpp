// The install-state reads Setup and the monitor share: the installed version
// from NewVersion, else VersionInfo, into a MAX_PATH buffer that always ends
// in a terminator, values stored without one as the tools write them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "common/install_state/install_state.h"
#include "common/install_state/registry_text.h"
#include "sim/core/registry_store.h"
#include "sim/host/machine.h"

namespace {

const char kKey[] = "HKLM\\SYSTEM\\Setup\\QuarnexPV";

TEST(InstallState, InstalledVersion) {
  const std::string fits(MAX_PATH - 1, '9'), too_long(MAX_PATH, '9');
  struct Case {
    const char *name;
    const char *new_version, *version_info;  // nullptr: no value
    LSTATUS status;
    std::string version;
  } cases[] = {
      {"NewVersion", "2.5.0.100", "1.0", ERROR_SUCCESS, "2.5.0.100"},
      {"VersionInfo when NewVersion is missing", nullptr, "1.3.0.0", ERROR_SUCCESS, "1.3.0.0"},
      {"an empty NewVersion still wins", "", "1.3.0.0", ERROR_SUCCESS, ""},
      {"neither", nullptr, nullptr, ERROR_FILE_NOT_FOUND, ""},
      {"259 characters fit", fits.c_str(), "1.0", ERROR_SUCCESS, fits},
      {"260 do not, and VersionInfo is not read then", too_long.c_str(), "1.0", ERROR_MORE_DATA, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm;
    vm.enter();
    sim::reg::set_sz(vm.dir(), kKey, "installflag", "true", false);  // the key is there in every case
    if (c.new_version) sim::reg::set_sz(vm.dir(), kKey, "NewVersion", c.new_version, false);
    if (c.version_info) sim::reg::set_sz(vm.dir(), kKey, "VersionInfo", c.version_info, false);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    char version[MAX_PATH];
    memset(version, 'Z', sizeof(version));
    EXPECT_EQ(ReadInstalledVersion(key, version), c.status);
    RegCloseKey(key);
    EXPECT_EQ(std::string(version), c.version);
  }
}

// Any buffer size: one byte is always left for the terminator.
TEST(InstallState, RegistryTextLeavesRoomForTheTerminator) {
  sim::host::TempMachine vm;
  vm.enter();
  sim::reg::set_sz(vm.dir(), kKey, "flag", "true", false);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallStateKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  char five[5], four[4];
  memset(five, 'Z', sizeof(five));
  memset(four, 'Z', sizeof(four));
  EXPECT_EQ(ReadRegistryText(key, "flag", five), ERROR_SUCCESS);
  EXPECT_STREQ(five, "true");
  EXPECT_EQ(ReadRegistryText(key, "flag", four, sizeof(four)), ERROR_MORE_DATA);
  EXPECT_STREQ(four, "");
  RegCloseKey(key);
}

}  // namespace
