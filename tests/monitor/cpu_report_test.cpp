// The CPU usage report against the machine's processors and PDH.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/reports/cpu_usage.h"
#include "report_fixture.h"

using namespace monitor_test;

namespace {

// "i:load;" for processors first to last, each at `load`.
std::string items(int first, int last, const char *load) {
  std::string s;
  for (int i = first; i <= last; ++i) s += std::to_string(i) + ":" + load + ";";
  return s;
}

class CpuReport : public ReportTest {
 protected:
  void TearDown() override {
    Cpu_freeCpuInfoHeader();
    Cpu_unloadDll();
    ReportTest::TearDown();
  }
  void boot_cpus(const sim::json &cpu) {
    Cpu_freeCpuInfoHeader();
    Cpu_unloadDll();
    boot(cpu);
    ASSERT_EQ(Cpu_loadDllAndFun(), 0);
    ASSERT_EQ(Cpu_allocCpuInfoHeader(), 0);
  }
};

TEST_F(CpuReport, ItemsSplitAtProcessor100AndCutAtTheStoreLimit) {
  struct Case {
    const char *name;
    const ReportBuild *build;
    sim::json machine;
    std::string cpu;
    std::optional<std::string> cpu1;  // nullopt: never written
  } cases[] = {
      {"one processor", &kCurrentBuild, {{"cpus", 1}, {"cpu_load", 12.5}}, "0:12.50;", std::nullopt},
      // Processor 64 is the first of group 1 (instance 1/0).
      {"65 processors in two groups", &kCurrentBuild, {{"cpus", 65}, {"cpu_load", {12.5, 37.25}}},
       [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += std::to_string(i) + (i % 2 ? ":37.25;" : ":12.50;");
         return s;
       }(),
       std::nullopt},
      {"100 busy processors fill cpu", &kCurrentBuild, {{"cpus", 100}, {"cpu_load", 100}}, items(0, 99, "100.00"),
       std::nullopt},
      // The older build counts the processors of its own group only.
      {"65 processors, Server 2003-era build", &kServer2003Build, {{"cpus", 65}, {"cpu_load", 12.5}},
       items(0, 63, "12.50"), std::nullopt},
      {"101 processors", &kCurrentBuild, {{"cpus", 101}, {"cpu_load", 100}}, items(0, 99, "100.00"),
       "100:100.00;"},
      // 110 items of 11 characters do not fit one write: cpu1 keeps the 90
      // that do, whole.
      {"200 busy processors", &kCurrentBuild, {{"cpus", 200}, {"cpu_load", 100}}, items(0, 99, "100.00"),
       items(100, 189, "100.00")},
      {"200 idle processors", &kCurrentBuild, {{"cpus", 200}}, items(0, 99, "0.00"), items(100, 199, "0.00")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_reportBuild = c.build;
    boot_cpus(c.machine);
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), c.cpu);
    EXPECT_EQ(store->read("control/zyr/cpu1"), c.cpu1);
    EXPECT_EQ(store->read("control/zyr/cpuusage"), std::nullopt);
  }
}

TEST_F(CpuReport, ProcessorCountChangeReplacesTheTableAndEmptiesCpu1) {
  boot_cpus({{"cpus", 101}, {"cpu_load", 12.5}});
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu1"), "100:12.50;");
  describe({{"cpus", 2}});
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu"), "0:12.50;1:12.50;");
  EXPECT_EQ(key("control/zyr/cpu1"), "");
  EXPECT_EQ(nCpuInfoCount, 2u);
}

// control/zyr/cpu1 outlives the monitor: what an earlier run left there is
// emptied when this run's processors do not reach it, and only then.
TEST_F(CpuReport, Cpu1LeftByAnEarlierRunIsEmptied) {
  struct Case {
    const char *name;
    int cpus;
    std::optional<std::string> left;  // what the key holds at the start; nullopt: no key
    std::optional<std::string> cpu1;
    size_t writes;  // of control/zyr/cpu1 in three reports
  } cases[] = {
      {"items of an earlier run", 2, "100:12.50;", "", 1},
      {"no key", 2, std::nullopt, std::nullopt, 0},
      {"already empty", 2, "", "", 0},
      {"this run uses it", 101, "100:99.00;", "100:12.50;", 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot_cpus({{"cpus", c.cpus}, {"cpu_load", 12.5}});
    if (c.left) store->write("control/zyr/cpu1", *c.left);
    size_t before = values_of(*store, "control/zyr/cpu1").size();
    for (int report = 0; report < 3; ++report) ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(store->read("control/zyr/cpu1"), c.cpu1);
    EXPECT_EQ(values_of(*store, "control/zyr/cpu1").size() - before, c.writes);
  }
}

TEST_F(CpuReport, FailedTableReallocationKeepsTheOldTable) {
  boot_cpus({{"cpus", 4}, {"cpu_load", 12.5}});
  CpuInfo *before = pCpuInfoHeader;
  describe({{"cpus", 6}});
  vm->fault("heap.alloc", {0, 1, 8});
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu"), "error");
  EXPECT_TRUE(logged(*vm, "Cpu_getCpuUsageWithInterval: Cpu_getCpuUsageWithInterval: malloc failed."));
  EXPECT_EQ(pCpuInfoHeader, before);
  EXPECT_EQ(nCpuInfoCount, 4u);
  ASSERT_EQ(WriteCpuUsage(h), 0);
  EXPECT_EQ(key("control/zyr/cpu"), items(0, 5, "12.50"));
}

TEST_F(CpuReport, FailureAtProcessorKLeavesNoOpenQuery) {
  struct Case {
    const char *point;
    int after;  // hits that pass first
    const char *message;
  } cases[] = {
      {"pdh.open", 5, "OpenAllCpuCounter failed."},
      {"pdh.lookup", 7, "OpenAllCpuCounter failed."},
      {"pdh.add", 0, "OpenAllCpuCounter failed."},
      {"pdh.add", 7, "OpenAllCpuCounter failed."},
      {"pdh.collect", 3, "fPdhCollectQueryData failed."},
      {"pdh.collect", 8 + 2, "GetOneCpuUsage failed."},
      {"pdh.format", 7, "GetOneCpuUsage failed."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.after));
    boot_cpus({{"cpus", 8}, {"cpu_load", 12.5}});
    size_t handles = sim::handle_count();
    vm->fault(c.point, {c.after, 1, 31});
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), "error");
    EXPECT_TRUE(logged(*vm, std::string("Cpu_getCpuUsageWithInterval: ") + c.message));
    EXPECT_EQ(sim::handle_count(), handles);
    for (DWORD i = 0; i < nCpuInfoCount; ++i) {
      EXPECT_EQ(pCpuInfoHeader[i].query, nullptr);
      EXPECT_EQ(pCpuInfoHeader[i].counter, nullptr);
    }
  }
}

TEST_F(CpuReport, PrivilegedAndUserTimeOnRequest) {
  struct Case {
    const char *name;
    LONG exinfo;
    sim::json machine;
    std::optional<std::string> cpuusage;
  } cases[] = {
      {"bit 0 clear", 6, {{"cpu_times", {{"privileged", 3.5}, {"user", 9.25}}}}, std::nullopt},
      {"bit 0 set", 1, {{"cpu_times", {{"privileged", 3.5}, {"user", 9.25}}}}, "3.50:9.25:none"},
      // Localised names: the fixed English paths are not found, while the
      // per-processor report finds its names by index.
      {"localised counter names", 1,
       {{"perf_names", {{"238", "Prozessor"}, {"6", "Prozessorzeit (%)"}, {"142", "Benutzerzeit (%)"}}}},
       "error"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::json m = c.machine;
    m["cpus"] = 2;
    m["cpu_load"] = 37.25;
    boot_cpus(m);
    WriteShared(&g_exinfo, c.exinfo);
    ASSERT_EQ(WriteCpuUsage(h), 0);
    EXPECT_EQ(key("control/zyr/cpu"), "0:37.25;1:37.25;");
    EXPECT_EQ(store->read("control/zyr/cpuusage"), c.cpuusage);
  }
}

TEST_F(CpuReport, LibraryLoading) {
  struct Case {
    const char *name;
    sim::json machine;
    int result;
  } cases[] = {
      {"present", sim::json::object(), 0},
      {"no pdh.dll", {{"absent_modules", {"pdh.dll"}}}, -1},
      {"an entry point missing", {{"absent_exports", {"pdh.dll!PdhLookupPerfNameByIndexA"}}}, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.machine);
    EXPECT_EQ(Cpu_loadDllAndFun(), c.result);
    EXPECT_EQ(hPdhDll != NULL, c.result == 0);
    Cpu_unloadDll();
  }
  EXPECT_EQ(WriteCpuUsage(NULL), -1);
}

// The library runs as LocalSystem: only the system's own copy is loaded,
// never one at a fixed path that a user may create when Windows lives on
// another drive, nor one found on the search path.
TEST_F(CpuReport, LibraryFromTheSystemFolderOnly) {
  boot({{"windows_dir", "D:\\Windows"}, {"drives", {{"C", "fixed"}, {"D", "fixed"}}}});
  ASSERT_EQ(Cpu_loadDllAndFun(), 0);
  Cpu_unloadDll();
  std::vector<std::string> loads;
  for (auto &m : vm->records("module_loads")) loads.push_back(m["name"]);
  EXPECT_EQ(loads, std::vector<std::string>{"D:\\Windows\\System32\\pdh.dll"});
}

}  // namespace
