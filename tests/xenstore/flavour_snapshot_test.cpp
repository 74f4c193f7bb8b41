// The snapshot programs' builds: wide lookup, mkdir, and their own reporting.
// Built twice: against the requester's and against the provider's library.
#include <gtest/gtest.h>

#include "fixture.h"

#ifdef SNAPSHOT_PROVIDER_BUILD
#include "xenstore/xs_open_wide.h"
// The provider's own open lives in its object; this stands for it.
static xenbus_handle open_device() {
  char *path = get_xen_interface_path();
  if (!path) return INVALID_HANDLE_VALUE;
  xenbus_handle h = xs_open_device_path_w(path);
  free(path);
  return h;
}
#else
static xenbus_handle open_device() { return open_xenbus_device(); }
#endif

namespace {

class SnapshotClient : public StoreTest {};

TEST_F(SnapshotClient, WideLookupOpensTheDevice) {
  xenbus_handle h = open_device();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(xb_mkdir(h, "control/zyr/snap"), 0);
  EXPECT_TRUE(store->read("control/zyr/snap").has_value());
  EXPECT_EQ(xb_write(h, "control/zyr/vss_flag", "1"), 0);
  EXPECT_EQ(store->read("control/zyr/vss_flag"), "1");
  CloseHandle(h);
}

TEST_F(SnapshotClient, FailuresAreReportedAsTheBuildSays) {
  vm.fault("setupapi.enum_interfaces", {});
  EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
  xenbus_handle h = open_device();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  vm.fault("xenbus.write", {});
  EXPECT_EQ(xb_write(h, "k", "v"), -1);
  CloseHandle(h);
  auto events = vm.records("eventlog");
#ifdef SNAPSHOT_PROVIDER_BUILD
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(hook_log().errors,
            (std::vector<std::string>{"Error: SetupDiEnumDeviceInterfaces failed\n", "Error: write failed\n"}));
#else
  // The requester's lookup and requests are silent; its open reports a missing device.
  EXPECT_TRUE(hook_log().errors.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "TQ");
  EXPECT_EQ(events[0]["type"], EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0]["id"], 77777);
  EXPECT_EQ(events[0]["strings"][0], "Error: open_xenbus_device get_xen_interface_path failed\n");
#endif
}

}  // namespace
