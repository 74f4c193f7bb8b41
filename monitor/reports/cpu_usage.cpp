/*
 * Samples each logical processor's load through PDH, which is loaded from the system directory at
 * run time, and writes the loads to the CPU keys, with privileged and user time on request.
 * Cpu_loadDllAndFun fills the entry point globals and Cpu_allocCpuInfoHeader sizes the
 * per-processor table. Each WriteCpuUsage call then opens one query per processor, collects twice
 * half a second apart, formats the loads and closes every query again. Processors 0 to 99 go to
 * the first key and the rest to the second, except in the fixed-path build, which puts all of them
 * in the first. g_cpu1State tracks whether the second key still needs emptying.
 */
#include <windows.h>
#include <pdh.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/base/monitor_state.h"
#include "monitor/base/xs_string.h"
#include "monitor/reports/build_differences.h"
#include "monitor/reports/cpu_usage.h"
#include "monitor/reports/report_text.h"
#include "monitor/reports/report_writer.h"

namespace {

// Signatures of the PDH entry points; the string-taking ones match the ANSI forms looked up by
// name.
typedef PDH_STATUS(WINAPI *OpenQueryFn)(LPCWSTR, DWORD_PTR, PDH_HQUERY *);
typedef PDH_STATUS(WINAPI *CloseQueryFn)(PDH_HQUERY);
typedef PDH_STATUS(WINAPI *CollectQueryDataFn)(PDH_HQUERY);
typedef PDH_STATUS(WINAPI *GetFormattedCounterValueFn)(PDH_HCOUNTER, DWORD, LPDWORD, PPDH_FMT_COUNTERVALUE);
typedef PDH_STATUS(WINAPI *AddCounterFn)(PDH_HQUERY, LPCSTR, DWORD_PTR, PDH_HCOUNTER *);
typedef PDH_STATUS(WINAPI *RemoveCounterFn)(PDH_HCOUNTER);
typedef PDH_STATUS(WINAPI *LookupPerfNameByIndexFn)(LPCSTR, DWORD, LPSTR, LPDWORD);

// These are NULL until GetFunctionFromDll runs and again after Cpu_unloadDll. The sampling
// functions call them without checking, so the library must be loaded first.
OpenQueryFn fPdhOpenQuery;
CloseQueryFn fPdhCloseQuery;
CollectQueryDataFn fPdhCollectQueryData;
GetFormattedCounterValueFn fPdhGetFormattedCounterValue;
AddCounterFn fPdhAddCounter;
RemoveCounterFn fPdhRemoveCounter;
LookupPerfNameByIndexFn fPdhLookupPerfNameByIndex;

// Indices that PdhLookupPerfNameByIndexA turns into the processor object's and counter's names, so
// the paths follow the system's own counter names.
const DWORD kProcessorObjectIndex = 238, kProcessorTimeIndex = 6;
const DWORD kSampleIntervalMs = 500;
// Processors with an index below this go to the first key. For example, with 130 processors, 0 to
// 99 go to cpu and 100 to 129 go to cpu1.
const DWORD kItemsInFirstKey = 100;
const char kCpuKey[] = "control/zyr/cpu";
const char kCpu1Key[] = "control/zyr/cpu1";

// What control/zyr/cpu1 holds, so that it is emptied once the processors fit
// control/zyr/cpu again. Unknown at the start of a run: the key outlives the
// monitor, and an earlier run may have left items in it.
enum Cpu1State { kCpu1Unknown = 0, kCpu1Empty, kCpu1Written };
// Set to Unknown whenever the table is made, to Written after cpu1 is written, and to Empty once
// the key is known to be empty.
volatile LONG g_cpu1State;

// Empties control/zyr/cpu1 when this run does not use it: at once when this
// run wrote it, after a look at the key when an earlier run may have.
void empty_unused_cpu1(xenbus_handle h) {
  // Empty means there is nothing to do. When Unknown, the key is read, and a missing key or an
  // empty value becomes Empty without a write. When Written, or Unknown with items left in the
  // key, an empty value is written. Only a successful write marks the key Empty, so a failed write
  // is retried at the next report.
  LONG state = ReadShared(&g_cpu1State);
  if (state == kCpu1Empty) return;
  if (state == kCpu1Unknown) {
    XsString left(xb_read(h, kCpu1Key));
    // A failed read says nothing: the next report looks again.
    if (!left.get()) return;
    if (left.is("ENOENT") || left.is("")) {
      WriteShared(&g_cpu1State, kCpu1Empty);
      return;
    }
  }
  if (WriteReportKey(h, kCpu1Key, "") == 0) WriteShared(&g_cpu1State, kCpu1Empty);
}

// Resolves `name` in hPdhDll; the result is NULL when the entry point is absent.
template <class Fn>
Fn lookup(const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(hPdhDll, name)));
}

// Copies the text including its terminator for the caller to free(); returns NULL when allocation
// fails.
char *heap_copy(const char *text) {
  size_t length = strlen(text) + 1;
  char *copy = static_cast<char *>(malloc(length));
  if (copy) memcpy(copy, text, length);
  return copy;
}

// A query that closes itself on every path out of Cpu_getTimePercentage.
class QueryHolder {
 public:
  QueryHolder() : q_(NULL) {}
  // Closes only a query that was opened, and only while the close entry point is known.
  ~QueryHolder() {
    if (q_ && fPdhCloseQuery) fPdhCloseQuery(q_);
  }
  QueryHolder(const QueryHolder &) = delete;
  QueryHolder &operator=(const QueryHolder &) = delete;
  PDH_HQUERY get() const { return q_; }
  // Gives PdhOpenQuery the slot to fill. After a failed open the caller resets the slot to NULL so
  // the destructor closes nothing.
  PDH_HQUERY *out() { return &q_; }

 private:
  PDH_HQUERY q_;
};

}  // namespace

// NULL whenever pdh.dll is not loaded.
HMODULE hPdhDll;
// Records are zeroed on allocation, so every query and counter starts NULL. The table is replaced
// when the processor count changes.
CpuInfo *pCpuInfoHeader;
DWORD nCpuInfoCount;

// Delegates to the build's counter: every active group in the current build, GetSystemInfo's
// figure in the Server 2003 one.
DWORD System_getNumOfProcessors() { return g_reportBuild->countProcessors(); }

DWORD count_system_processors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

int GetFunctionFromDll() {
  fPdhOpenQuery = lookup<OpenQueryFn>("PdhOpenQuery");
  fPdhCloseQuery = lookup<CloseQueryFn>("PdhCloseQuery");
  fPdhCollectQueryData = lookup<CollectQueryDataFn>("PdhCollectQueryData");
  fPdhGetFormattedCounterValue = lookup<GetFormattedCounterValueFn>("PdhGetFormattedCounterValue");
  fPdhAddCounter = lookup<AddCounterFn>("PdhAddCounterA");
  fPdhRemoveCounter = lookup<RemoveCounterFn>("PdhRemoveCounter");
  fPdhLookupPerfNameByIndex = lookup<LookupPerfNameByIndexFn>("PdhLookupPerfNameByIndexA");
  // All seven entry points are looked up on every call. Every build needs the first five; the name
  // lookup and counter removal are needed only where counter names are looked up.
  const bool five = fPdhOpenQuery && fPdhCloseQuery && fPdhCollectQueryData && fPdhGetFormattedCounterValue &&
                    fPdhAddCounter;
  // Fixed counter paths need neither the name lookup nor counter removal.
  if (five && (g_reportBuild->fixedCpuCounterPaths || (fPdhRemoveCounter && fPdhLookupPerfNameByIndex))) return 0;
  // After this failure the caller unloads the library, which resets every pointer to NULL.
  GW_LOG("GetFunctionFromDll failed.");
  return -1;
}

// Also works with nothing loaded; it then only clears the pointers.
void Cpu_unloadDll() {
  if (hPdhDll) FreeLibrary(hPdhDll);
  hPdhDll = NULL;
  fPdhOpenQuery = NULL;
  fPdhCloseQuery = NULL;
  fPdhCollectQueryData = NULL;
  fPdhGetFormattedCounterValue = NULL;
  fPdhAddCounter = NULL;
  fPdhRemoveCounter = NULL;
  fPdhLookupPerfNameByIndex = NULL;
}

int Cpu_loadDllAndFun() {
  // The system's own copy, by its full path: on a guest whose Windows lives
  // elsewhere any user may create C:\Windows\system32 or C:\Winnt\system32,
  // and a copy found on the search path may be anyone's; the library runs
  // as LocalSystem.
  char path[MAX_PATH];
  // n is the length without the terminator, or the size needed when the buffer is too small.
  // sizeof("\\pdh.dll") is 9, so n may be at most 250, and 250 + 8 characters + 1 terminator = 259
  // bytes fits in MAX_PATH.
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH - sizeof("\\pdh.dll")) return -1;
  strcat(path, "\\pdh.dll");
  hPdhDll = LoadLibraryA(path);
  if (!hPdhDll) {
    if (!g_reportBuild->fixedCpuCounterPaths) GW_LOG("First open win2000 pdh.dll failded.");
    return -1;
  }
  // A missing entry point unloads the library, so hPdhDll and the pointers are NULL together.
  if (GetFunctionFromDll() != 0) {
    Cpu_unloadDll();
    return -1;
  }
  return 0;
}

int Cpu_allocCpuInfoHeader() {
  // A count of zero is treated as failure, not as an empty table.
  DWORD count = System_getNumOfProcessors();
  if (count == 0) return -1;
  CpuInfo *table = static_cast<CpuInfo *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(CpuInfo)));
  if (!table) return -1;
  // The old table is freed only after the new one exists, so a failed allocation leaves the old
  // table and its count in place.
  Cpu_freeCpuInfoHeader();
  pCpuInfoHeader = table;
  nCpuInfoCount = count;
  // The table is made once at the main loop's start: what control/zyr/cpu1
  // holds is not known yet.
  WriteShared(&g_cpu1State, kCpu1Unknown);
  return 0;
}

void Cpu_freeCpuInfoHeader() {
  if (pCpuInfoHeader) HeapFree(GetProcessHeap(), 0, pCpuInfoHeader);
  pCpuInfoHeader = NULL;
  nCpuInfoCount = 0;
}

int OpenAllCpuCounter(DWORD count) {
  // The fixed paths' form says nothing of its failures.
  const bool fixed = g_reportBuild->fixedCpuCounterPaths != FALSE;
  // Without a table nothing is opened.
  if (!pCpuInfoHeader) {
    if (!fixed) GW_LOG("pCpuInfoHeader is NULL.");
    return -1;
  }
  char object[256], counter[256];
  for (DWORD i = 0; i < count; ++i) {
    CpuInfo *info = &pCpuInfoHeader[i];
    // A failed open resets the slot so the caller's CloseAllPdhQuery skips it; records opened
    // before it stay open.
    if (fPdhOpenQuery(NULL, 0, &info->query) != ERROR_SUCCESS) {
      info->query = NULL;
      if (!fixed) GW_LOG("fPdhOpenQuery failed.");
      return -1;
    }
    if (fixed) {
      // A failed add leaves the query to the caller's CloseAllPdhQuery,
      // which closes each query once.
      snprintf(info->path, sizeof(info->path), "\\Processor(%lu)\\%% Processor Time", static_cast<unsigned long>(i));
      if (fPdhAddCounter(info->query, info->path, 0, &info->counter) != ERROR_SUCCESS) {
        info->counter = NULL;
        return -1;
      }
      continue;
    }
    DWORD object_size = sizeof(object), counter_size = sizeof(counter);
    memset(object, 0, sizeof(object));
    memset(counter, 0, sizeof(counter));
    // Both names are looked up again for every processor, so the buffers and their sizes are reset
    // each time, because the lookup overwrites the size.
    if (fPdhLookupPerfNameByIndex(NULL, kProcessorObjectIndex, object, &object_size) != ERROR_SUCCESS) return -1;
    if (fPdhLookupPerfNameByIndex(NULL, kProcessorTimeIndex, counter, &counter_size) != ERROR_SUCCESS) return -1;
    // Parent/instance form: the processor group, then the number within it.
    snprintf(info->path, sizeof(info->path), "\\%s(%lu/%lu)\\%s", object, static_cast<unsigned long>(i / 64),
             static_cast<unsigned long>(i % 64), counter);
    // For example, processor 130 gives group 130 / 64 = 2 and number 130 % 64 = 2, so the instance
    // is (2/2).
    if (fPdhAddCounter(info->query, info->path, 0, &info->counter) != ERROR_SUCCESS) {
      info->counter = NULL;
      GW_LOG("fPdhAddCounter failed.");
      return -1;
    }
  }
  return 0;
}

// Does nothing when the table or a needed entry point is missing. Otherwise it removes each
// counter (except in the fixed-path build), closes each query and clears both handles, so a second
// call closes nothing twice.
void CloseAllPdhQuery(DWORD count) {
  const bool remove = !g_reportBuild->fixedCpuCounterPaths;
  if (!pCpuInfoHeader || !fPdhCloseQuery || (remove && !fPdhRemoveCounter)) {
    GW_LOG("pCpuInfoHeader=%p fPdhCloseQuery=%p fPdhRemoveCounter=%p", static_cast<void *>(pCpuInfoHeader),
           reinterpret_cast<void *>(fPdhCloseQuery), reinterpret_cast<void *>(fPdhRemoveCounter));
    return;
  }
  for (DWORD i = 0; i < count; ++i) {
    CpuInfo *info = &pCpuInfoHeader[i];
    if (info->counter && remove) fPdhRemoveCounter(info->counter);
    if (info->query) fPdhCloseQuery(info->query);
    info->counter = NULL;
    info->query = NULL;
  }
}

// Needs a query that was already collected once. A rate counter yields a value only from two
// samples, so this collection and the earlier one span the sleep between them.
int GetOneCpuUsage(CpuInfo *pCpuInfo) {
  if (!pCpuInfo) {
    GW_LOG("pCpuInfo is null.");
    return -1;
  }
  if (fPdhCollectQueryData(pCpuInfo->query) != ERROR_SUCCESS) {
    GW_LOG("fPdhCollectQueryData failed.");
    return -1;
  }
  if (fPdhGetFormattedCounterValue(pCpuInfo->counter, PDH_FMT_DOUBLE, &pCpuInfo->counterType, &pCpuInfo->value) !=
      ERROR_SUCCESS) {
    GW_LOG("fPdhGetFormattedCounterValue failed.");
    return -1;
  }
  pCpuInfo->loadPercent = pCpuInfo->value.doubleValue;
  return 0;
}

int Cpu_getCpuUsageWithInterval(CpuUsageText *out) {
  out->cpu = NULL;
  out->cpu1 = NULL;
  // Each key's text is built in a 1024-byte buffer, further capped by ReportValueLimit for that
  // key.
  char first[1024], second[1024];
  memset(first, 0, sizeof(first));
  memset(second, 0, sizeof(second));
  const size_t first_limit = ReportValueLimit(kCpuKey, sizeof(first));
  const size_t second_limit = ReportValueLimit(kCpu1Key, sizeof(second));

  DWORD count = System_getNumOfProcessors();
  if (count == 0) {
    GW_LOG("System_getNumOfProcessors failed.");
    return -1;
  }
  // A changed processor count swaps in a fresh zeroed table before any counter is opened.
  if (count != nCpuInfoCount) {
    // The new table first: a failed allocation keeps the old one and its count.
    CpuInfo *table = static_cast<CpuInfo *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(CpuInfo)));
    if (!table) {
      GW_LOG("%s", g_reportBuild->fixedCpuCounterPaths ? "Cpu_getCpuUsageWithInterval: malloc fail"
                                                       : "Cpu_getCpuUsageWithInterval: malloc failed.");
      return -1;
    }
    Cpu_freeCpuInfoHeader();
    pCpuInfoHeader = table;
    nCpuInfoCount = count;
  }
  // Every failure from here on closes all the queries first. Records never opened hold NULL
  // handles and are skipped.
  if (OpenAllCpuCounter(count) != 0) {
    CloseAllPdhQuery(count);
    GW_LOG("OpenAllCpuCounter failed.");
    return -1;
  }
  // The first sample is taken for every processor, then one 500 ms sleep serves them all, so every
  // load covers the same interval.
  for (DWORD i = 0; i < count; ++i) {
    if (fPdhCollectQueryData(pCpuInfoHeader[i].query) != ERROR_SUCCESS) {
      CloseAllPdhQuery(count);
      GW_LOG("fPdhCollectQueryData failed.");
      return -1;
    }
  }
  Sleep(kSampleIntervalMs);
  // Once a key's text is full, later items for that key are dropped rather than squeezed in, so
  // the text keeps processor order with no gaps.
  bool first_full = false, second_full = false;
  for (DWORD i = 0; i < count; ++i) {
    if (GetOneCpuUsage(&pCpuInfoHeader[i]) != 0) {
      CloseAllPdhQuery(count);
      GW_LOG("GetOneCpuUsage failed.");
      return -1;
    }
    char item[64];
    // For example, processor 3 at a 12.5 percent load gives the item "3:12.50;".
    snprintf(item, sizeof(item), "%lu:%.2f;", static_cast<unsigned long>(i), pCpuInfoHeader[i].loadPercent);
    // Items stay in order: after the first that does not fit, none follows.
    if (i < kItemsInFirstKey || g_reportBuild->fixedCpuCounterPaths) {
      if (!first_full && !AppendReportItem(first, first_limit, item)) first_full = true;
    } else if (!second_full && !AppendReportItem(second, second_limit, item)) {
      second_full = true;
    }
  }
  out->cpu = heap_copy(first);
  // cpu1 is copied only when there are more than 100 processors and the build splits them. If
  // either copy fails, cpu is freed and both pointers are left NULL.
  const bool second_key = nCpuInfoCount > kItemsInFirstKey && !g_reportBuild->fixedCpuCounterPaths;
  if (out->cpu && second_key) out->cpu1 = heap_copy(second);
  if (!out->cpu || (second_key && !out->cpu1)) {
    free(out->cpu);
    out->cpu = NULL;
    CloseAllPdhQuery(count);
    return -1;
  }
  CloseAllPdhQuery(count);
  return 0;
}

// Reads privileged and user time summed over the _Total instance, using fixed English counter
// paths. It collects twice, 500 ms apart, and PDH_FMT_NOCAP100 keeps values above 100 as read. For
// example, the result can be "12.34:5.67:none". QueryHolder closes the query on every return.
char *Cpu_getTimePercentage() {
  QueryHolder query;
  if (fPdhOpenQuery(NULL, 0, query.out()) != ERROR_SUCCESS) {
    *query.out() = NULL;
    GW_LOG("fPdhOpenQuery cpuusage failed.");
    return NULL;
  }
  PDH_HCOUNTER sys = NULL, user = NULL;
  if (fPdhAddCounter(query.get(), "\\Processor(_Total)\\% Privileged Time", 0, &sys) != ERROR_SUCCESS) {
    GW_LOG("fPdhAddCounter CPU_SYS_TIME failed.");
    return NULL;
  }
  if (fPdhAddCounter(query.get(), "\\Processor(_Total)\\% User Time", 0, &user) != ERROR_SUCCESS) {
    GW_LOG("fPdhAddCounter CPU_USER_TIME failed.");
    return NULL;
  }
  if (fPdhCollectQueryData(query.get()) != ERROR_SUCCESS) {
    GW_LOG("fPdhCollectQueryData first failed.");
    return NULL;
  }
  Sleep(kSampleIntervalMs);
  if (fPdhCollectQueryData(query.get()) != ERROR_SUCCESS) {
    GW_LOG("fPdhCollectQueryData secend failed.");
    return NULL;
  }
  PDH_FMT_COUNTERVALUE sys_value, user_value;
  DWORD type = 0;
  if (fPdhGetFormattedCounterValue(sys, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &type, &sys_value) != ERROR_SUCCESS) {
    GW_LOG("fPdhGetFormattedCounterValue CPU_SYS_TIME failed.");
    return NULL;
  }
  if (fPdhGetFormattedCounterValue(user, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &type, &user_value) != ERROR_SUCCESS) {
    GW_LOG("fPdhGetFormattedCounterValue CPU_USER_TIME failed.");
    return NULL;
  }
  char text[128];
  snprintf(text, sizeof(text), "%.2f:%.2f:none", sys_value.doubleValue, user_value.doubleValue);
  char *copy = heap_copy(text);
  if (!copy) GW_LOG("Cpu_getTimePercentage, alloc memory failed.");
  return copy;
}

int WriteCpuUsage(xenbus_handle h) {
  if (!h) return -1;
  CpuUsageText usage = {NULL, NULL};
  int r = Cpu_getCpuUsageWithInterval(&usage);
  XsString cpu(usage.cpu), cpu1(usage.cpu1);
  const bool older = g_reportBuild->fixedCpuCounterPaths != FALSE;
  // Times are read only when bit 0 of g_exinfo is set, and never in the fixed-path build.
  const bool times = !older && (ReadShared(&g_exinfo) & 1) != 0;
  XsString time_text(times ? Cpu_getTimePercentage() : NULL);
  if (r == 0) {
    WriteReportKey(h, kCpuKey, cpu.get());
    // The Windows 2000 build has one key for every processor.
    if (older) return 0;
    // With more than 100 processors, cpu1 is written and marked Written whatever the write's
    // result, so a later report with fewer processors empties it.
    if (nCpuInfoCount > kItemsInFirstKey) {
      WriteReportKey(h, kCpu1Key, cpu1.get());
      WriteShared(&g_cpu1State, kCpu1Written);
    } else {
      empty_unused_cpu1(h);
    }
  } else {
    // On failure only the cpu key gets "error"; cpu1 keeps what it held.
    WriteReportKey(h, kCpuKey, "error");
  }
  if (times) WriteReportKey(h, "control/zyr/cpuusage", time_text.get() ? time_text.get() : "error");
  // Returns 0 whether collecting and writing succeeded or not.
  return 0;
}
