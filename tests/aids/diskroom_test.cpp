// diskroom and GetFreeSpaceMB against the volumes of a simulated machine.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "common/free_space/free_space.h"
#include "sim/host/machine.h"

using namespace std::chrono_literals;
using sim::json;

namespace {

// Binary units for the sizes below: 5 * GiB + MiB, for example, is 5121 MiB.
const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A machine whose only volume is a 40 GiB C:. free_bytes is all the free space and available_bytes
// is the part the caller may use; the two differ when a quota applies.
json volume_c(uint64_t free_bytes, uint64_t available_bytes) {
  return {{"volumes", {{"C", {{"total_bytes", 40 * GiB}, {"free_bytes", free_bytes}, {"available_bytes", available_bytes}}}}}};
}

// Marks GetDiskFreeSpaceExA as absent from kernel32, so the code under test must use
// GetDiskFreeSpaceA and its cluster figures.
json without_ex(json desc) {
  desc["absent_exports"] = {"kernel32.dll!GetDiskFreeSpaceExA"};
  return desc;
}

// Runs diskroom on the machine as a 32-bit program under Program Files and keeps what it printed.
// Returns its exit code, or -1 when it has not ended within 60 seconds.
int run_diskroom(const sim::host::TempMachine &vm, const std::vector<std::string> &args, std::string *output) {
  sim::host::Program p(vm.dir(), sim::host::native_program("diskroom"), args,
                       {"C:\\Program Files\\Hollinpack\\diskroom.exe", 32, {}});
  auto code = p.wait(60s);
  *output = p.output();
  return code ? *code : -1;
}

// Each case is checked twice: by diskroom's exit code and output, and by GetFreeSpaceMB in this
// process. mb is the available bytes divided by MiB. Exit code 1 marks less than 100 MiB available
// or a failed query.
TEST(Diskroom, ThresholdAndMeasurement) {
  struct Case {
    const char *name;
    json desc;
    bool fail_query;
    double mb;
    int exit_code;
    std::vector<std::string> args;
  } cases[] = {
      {"exactly 100 MiB free", volume_c(100 * MiB, 100 * MiB), false, 100.0, 0, {}},
      {"one byte less", volume_c(100 * MiB - 1, 100 * MiB - 1), false, (100.0 * MiB - 1) / MiB, 1, {}},
      {"more than 4 GiB: the high half counts", volume_c(5 * GiB + MiB, 5 * GiB + MiB), false, 5121.0, 0, {}},
      {"a 50 MB quota on a drive with 10 GB free", volume_c(10 * GiB, 50 * MiB), false, 50.0, 1, {}},
      {"arguments are ignored", volume_c(10 * GiB, 10 * GiB), false, 10240.0, 0, {"/check", "D:\\"}},
      {"classic figures without the Ex form", without_ex(volume_c(200 * MiB, 200 * MiB)), false, 200.0, 0, {}},
      {"classic figures count the caller's clusters", without_ex(volume_c(10 * GiB, 50 * MiB)), false, 50.0, 1, {}},
      {"classic figures multiply beyond 32 bits", without_ex(volume_c(8 * GiB, 8 * GiB)), false, 8192.0, 0, {}},
      {"a failed query is not retried the classic way", volume_c(10 * GiB, 10 * GiB), true, 0.0, 1, {}},
      {"a failed classic query", without_ex(volume_c(10 * GiB, 10 * GiB)), true, 0.0, 1, {}},
      {"an unreadable drive C:", json{{"volumes", {{"C", {{"ready", false}}}}}}, false, 0.0, 1, {}},
      {"no drive C:", json{{"drives", {{"C", nullptr}, {"D", "fixed"}}}}, false, 0.0, 1, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case, so a fault set in one case cannot reach the next.
    sim::host::TempMachine vm(c.desc);
    // One failure only: a second attempt by the other method would succeed.
    if (c.fail_query) vm.fault("disk.free_space", {0, 1, ERROR_NOT_READY});
    std::string output;
    EXPECT_EQ(run_diskroom(vm, c.args, &output), c.exit_code);
    EXPECT_EQ(output, "") << "diskroom prints nothing";

    // Set again for the in-process call, so GetFreeSpaceMB meets the same single failed query that
    // diskroom met.
    if (c.fail_query) vm.fault("disk.free_space", {0, 1, ERROR_NOT_READY});
    // From here on, this test process's own disk queries are answered by this machine.
    vm.enter();
    EXPECT_DOUBLE_EQ(GetFreeSpaceMB(), c.mb);
  }
}

// The free-space queries themselves, as the disk reports also use them.
TEST(Diskroom, FreeSpaceQueries) {
  // C: has 2 GiB available of 6 GiB free. E: is 64 TiB with one sector per cluster, so its cluster
  // counts go past 32 bits.
  sim::host::TempMachine vm(json{
      {"drives", {{"C", "fixed"}, {"D", "cdrom"}, {"E", "fixed"}}},
      {"volumes",
       {{"C", {{"total_bytes", 20 * GiB}, {"free_bytes", 6 * GiB}, {"available_bytes", 2 * GiB}}},
        {"E", {{"total_bytes", 64 * 1024 * GiB}, {"free_bytes", 40 * 1024 * GiB}, {"sectors_per_cluster", 1}}}}}});
  vm.enter();
  // Gives C: a Data folder, which the lowercase path c:\data in the cases must still reach.
  vm.put_file("C:\\Data\\file.txt", "x");
  // The expected counts assume 4096-byte clusters on C:. That gives 2 GiB / 4096 = 524288 free
  // clusters, taken from the available bytes rather than the 6 GiB free.
  struct Case {
    const char *name;
    const char *path;
    DWORD error;
    uint64_t available, total, free;
    DWORD free_clusters, total_clusters;
  } cases[] = {
      {"root", "C:\\", 0, 2 * GiB, 20 * GiB, 6 * GiB, DWORD(2 * GiB / 4096), DWORD(20 * GiB / 4096)},
      {"a folder of the drive", "c:\\data", 0, 2 * GiB, 20 * GiB, 6 * GiB, DWORD(2 * GiB / 4096), DWORD(20 * GiB / 4096)},
      {"a missing folder", "C:\\Nowhere\\", ERROR_PATH_NOT_FOUND, 0, 0, 0, 0, 0},
      {"a CD-ROM drive without a medium", "D:\\", ERROR_NOT_READY, 0, 0, 0, 0, 0},
      {"a drive the machine lacks", "Q:\\", ERROR_PATH_NOT_FOUND, 0, 0, 0, 0, 0},
      {"cluster counts stop at 32 bits", "E:\\", 0, 40 * 1024 * GiB, 64 * 1024 * GiB, 40 * 1024 * GiB, 0xFFFFFFFF,
       0xFFFFFFFF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ULARGE_INTEGER available{}, total{}, free{};
    // Cleared first, so a successful call that leaves the last error alone reads back as 0.
    SetLastError(0);
    BOOL ok = GetDiskFreeSpaceExA(c.path, &available, &total, &free);
    // Checked before the classic call, which could overwrite the last error.
    EXPECT_EQ(GetLastError(), c.error);
    DWORD spc = 0, bps = 0, free_clusters = 0, total_clusters = 0;
    BOOL classic = GetDiskFreeSpaceA(c.path, &spc, &bps, &free_clusters, &total_clusters);
    ASSERT_EQ(ok, c.error == 0);
    ASSERT_EQ(classic, c.error == 0);
    // Failed cases are checked only for their error code; their zeroed figures are never compared.
    if (!ok) continue;
    EXPECT_EQ(available.QuadPart, c.available);
    EXPECT_EQ(total.QuadPart, c.total);
    EXPECT_EQ(free.QuadPart, c.free);
    EXPECT_EQ(free_clusters, c.free_clusters);
    EXPECT_EQ(total_clusters, c.total_clusters);
  }
  // Every out-parameter may be left out.
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:\\", nullptr, nullptr, nullptr));
  // The Ex form is found by name in kernel32, unless the machine lacks it.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  // With no absent_exports in the description the export is present, unlike on the machines built
  // by without_ex.
  EXPECT_NE(GetProcAddress(kernel, "GetDiskFreeSpaceExA"), nullptr);
}

}  // namespace
