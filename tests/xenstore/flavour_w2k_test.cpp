// The Windows 2000 monitor's build: failures and the device path go to the console.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Each case sets its fault, if any, before opening; the last case sets none and expects the open
// to succeed and print the device path.
class W2kClient : public StoreTest {};

TEST_F(W2kClient, PrintsOnTheConsole) {
  struct Case {
    const char *name;
    const char *fault;
    std::string printed;
  } cases[] = {
      {"no interface", "setupapi.enum_interfaces", "SetupDiEnumDeviceInterfaces failed\n"},
      {"no class devices", "setupapi.get_class_devs", "SetupDiGetClassDevs failed\n"},
      {"open prints the path", nullptr, std::string("path=") + sim::host::kXenbusDevicePath + "\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) vm.fault(c.fault, {});
    testing::internal::CaptureStdout();
    xenbus_handle h = open_xenbus_device();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // The handle must be invalid exactly when a fault was set, so each printed text is tied to
    // failure or to success.
    EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.fault != nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

TEST_F(W2kClient, RequestFailuresArePrinted) {
  testing::internal::CaptureStdout();
  xenbus_handle h = open_xenbus_device();
  // The open prints the device path; capturing and dropping that text keeps it out of the write
  // failure's expected output.
  testing::internal::GetCapturedStdout();
  vm.fault("xenbus.write", {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(xb_write(h, "control/zyr/vm_state", "running"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "write failed\n");
  // This build prints request failures on the console instead of handing them to xb_log_error, so
  // the recorded error list stays empty.
  EXPECT_TRUE(hook_log().errors.empty());
  CloseHandle(h);
}

}  // namespace
