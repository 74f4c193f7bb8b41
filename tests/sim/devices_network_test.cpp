// The simulated machine's processors, disks, volumes and network tables as
// Windows sizes and words them.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <pdh.h>

#include <string>
#include <vector>

#include "sim/host/machine.h"
#include "sim/win32/ip_text.h"

namespace {

class Devices : public ::testing::Test {
 protected:
  Devices()
      : vm(sim::json{{"time_scale", 100},
                     {"cpus", 70},
                     {"disks", {{{"size_mb", 1024}, {"vbd", 768}}, {{"size_mb", 2048}, {"vbd", 832}}}},
                     {"drives", {{"C", "fixed"}, {"D", "fixed"}}},
                     {"volumes", {{"D", {{"extents", {{{"disk", 0}}, {{"disk", 1}}, {{"disk", 1}}}}}}}},
                     {"adapters",
                      {{{"index", 11}, {"mac", "00:16:3e:5a:00:01"}, {"ipv4", {"10.0.0.5"}}},
                       {{"index", 12}, {"mac", "00:16:3e:5a:00:02"}, {"ipv4", {"10.0.0.6"}}}}}}) {}
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm;
};

TEST_F(Devices, Ipv6TextsAsWindowsWritesThem) {
  struct Case {
    const char *address;
    ULONG scope;
    USHORT port;
    const char *text;
  } cases[] = {
      {"fe80::216:3eff:fe5a:1", 11, 0, "fe80::216:3eff:fe5a:1%11"},
      {"2001:db8:0:0:1:0:0:1", 0, 0, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 0, 0, "2001:db8:0:1:1:1:1:1"},
      {"::1", 0, 0, "::1"},
      {"::", 0, 0, "::"},
      {"::ffff:10.0.0.5", 0, 0, "::ffff:10.0.0.5"},
      {"fe80::5efe:10.0.0.5", 3, 0, "fe80::5efe:10.0.0.5%3"},
      {"2001:db8::5", 0, 443, "[2001:db8::5]:443"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.address);
    SOCKADDR_IN6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_scope_id = c.scope;
    a.sin6_port = USHORT((c.port >> 8) | (c.port << 8));
    int family = 0;
    uint32_t scope = 0;
    ASSERT_TRUE(sim::parse_ip(c.address, &family, a.sin6_addr.u.Byte, &scope));
    char text[64];
    DWORD size = sizeof(text);
    ASSERT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a), NULL, text, &size), 0);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(size, strlen(c.text) + 1);
    DWORD small = 2;
    EXPECT_EQ(WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a), NULL, text, &small), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(small, strlen(c.text) + 1);
  }
}

TEST_F(Devices, SizingErrors) {
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(NULL, &size), DWORD(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
  size = 0;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, NULL, NULL, &size), ULONG(ERROR_BUFFER_OVERFLOW));
  std::vector<char> buffer(size);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, NULL, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
            ULONG(NO_ERROR));
  size = sizeof(MIB_IFTABLE);
  std::vector<char> table(size);
  EXPECT_EQ(GetIfTable(reinterpret_cast<PMIB_IFTABLE>(table.data()), &size, TRUE), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, offsetof(MIB_IFTABLE, table) + 3 * sizeof(MIB_IFROW));  // with the loopback interface

  char name[4];
  DWORD chars = sizeof(name);
  EXPECT_EQ(PdhLookupPerfNameByIndexA(NULL, 238, name, &chars), PDH_MORE_DATA);
  EXPECT_EQ(chars, sizeof("Processor"));

  // A volume of three extents: a one-extent record gets the count and ERROR_MORE_DATA.
  HANDLE volume = CreateFileA("\\\\.\\D:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  VOLUME_DISK_EXTENTS one;
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, NULL, 0, &one, sizeof(one), &returned, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(one.NumberOfDiskExtents, 3u);
  EXPECT_EQ(one.Extents[0].DiskNumber, 0u);
  CloseHandle(volume);

  HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive1", 0, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  BYTE geometry[40];
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, NULL, 0, geometry, 24, &returned, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, NULL, 0, geometry, sizeof(geometry), &returned, NULL));
  EXPECT_EQ(reinterpret_cast<DISK_GEOMETRY_EX *>(geometry)->DiskSize.QuadPart, 2048ll << 20);
  CloseHandle(disk);
  EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive2", 0, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL),
            INVALID_HANDLE_VALUE);
}

// 70 processors: two groups, of which GetSystemInfo sees its own.
TEST_F(Devices, ProcessorGroups) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwNumberOfProcessors, 64u);
  SYSTEM_INFO native;
  GetNativeSystemInfo(&native);
  EXPECT_EQ(native.dwNumberOfProcessors, 64u);
}

}  // namespace
