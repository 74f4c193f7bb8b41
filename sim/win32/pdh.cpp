// pdh.dll: queries over the processors' time counters. Rate counters need two
// collections: a counter reads busy time accumulated at the machine's clock,
// and its formatted value is the busy share between its last two samples.
// Counter names are found by index and may be localised by the description:
//   "perf_names": {"238": "Prozessor", "6": "Prozessorzeit (%)"}
// Fault points: pdh.open, pdh.lookup, pdh.add, pdh.collect, pdh.format.
// Record "pdh": a close of a query that is not open.
#include <pdh.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "processors.h"
#include "sim/win32/sim_win32.h"

namespace {

using sim::json;

// These indices key both the built-in English names and the "perf_names" overrides.
const DWORD kProcessorObject = 238, kProcessorTime = 6, kUserTime = 142, kPrivilegedTime = 144;

// An override in the description, keyed by the decimal index, takes precedence. An unknown index
// gives "", which the lookup reports as PDH_INVALID_ARGUMENT.
std::string perf_name(DWORD index) {
  json names = sim::description().value("perf_names", json::object());
  std::string key = std::to_string(index);
  if (names.contains(key)) return names[key].get<std::string>();
  switch (index) {
    case kProcessorObject: return "Processor";
    case kProcessorTime: return "% Processor Time";
    case kUserTime: return "% User Time";
    case kPrivilegedTime: return "% Privileged Time";
    default: return "";
  }
}

// Example: a load of 50 held for 200 ms adds 10000 to busy.
struct Sample {
  uint64_t ms = 0;
  double busy = 0;  // percent-milliseconds accumulated since the machine's epoch
};

struct Counter;

// Holds the handles of its counters in the order they were added, guarded by mu. Closing the query
// removes them.
struct Query : sim::Object {
  std::mutex mu;
  std::vector<HANDLE> counters;
};

// The processor field is a flat index across all groups. The samples field counts collections, and
// last and previous hold the two most recent ones, guarded by g_mu.
struct Counter : sim::Object {
  HANDLE query = nullptr;
  enum Kind { kProcessor, kTotalUser, kTotalPrivileged } kind = kProcessor;
  int processor = 0;
  int samples = 0;
  Sample last, previous;
};

std::mutex g_mu;  // serialises counter state across threads

// The _Total counters read fixed values from the description's "cpu_times", so their formatted
// value equals that figure. Per-processor counters read processor_load.
double current_load(const Counter &c) {
  json times = sim::description().value("cpu_times", json::object());
  switch (c.kind) {
    case Counter::kTotalUser: return times.value("user", 0.0);
    case Counter::kTotalPrivileged: return times.value("privileged", 0.0);
    default: return sim::processor_load(c.processor);
  }
}

// "\Object(instance)\Counter" with the localised names.
PDH_STATUS parse_path(const std::string &path, Counter *c) {
  // Example: "\Processor(1/2)\% Processor Time" yields the object "Processor", the instance "1/2"
  // and the counter "% Processor Time". Only _Total accepts the user and privileged counters, and
  // numbered instances accept only processor time.
  if (path.size() < 2 || path[0] != '\\') return PDH_CSTATUS_BAD_COUNTERNAME;
  size_t open = path.find('('), close = path.find(")\\");
  if (open == std::string::npos || close == std::string::npos || close < open) return PDH_CSTATUS_BAD_COUNTERNAME;
  std::string object = path.substr(1, open - 1), instance = path.substr(open + 1, close - open - 1),
              counter = path.substr(close + 2);
  if (!sim::iequals(object, perf_name(kProcessorObject))) return PDH_CSTATUS_NO_OBJECT;
  if (instance == "_Total") {
    if (sim::iequals(counter, perf_name(kUserTime))) c->kind = Counter::kTotalUser;
    else if (sim::iequals(counter, perf_name(kPrivilegedTime))) c->kind = Counter::kTotalPrivileged;
    else return PDH_CSTATUS_NO_COUNTER;
    return ERROR_SUCCESS;
  }
  if (!sim::iequals(counter, perf_name(kProcessorTime))) return PDH_CSTATUS_NO_COUNTER;
  // parent/instance: processor group and the number within it; a plain
  // number (the older systems' form) counts over every processor
  unsigned group = 0, number = 0;
  char tail = 0;
  std::vector<int> groups = sim::processor_groups();
  // A count of exactly 1 means the instance is a whole number with nothing after it. Example with
  // groups {4,4}: "5" selects processor 5 and "1/2" selects 4+2=6, while "8" or "2/0" gives
  // PDH_CSTATUS_NO_INSTANCE.
  if (sscanf(instance.c_str(), "%u%c", &number, &tail) == 1) {
    int total = 0;
    for (int n : groups) total += n;
    if (number >= unsigned(total)) return PDH_CSTATUS_NO_INSTANCE;
    c->processor = int(number);
    return ERROR_SUCCESS;
  }
  if (sscanf(instance.c_str(), "%u/%u%c", &group, &number, &tail) != 2) return PDH_CSTATUS_NO_INSTANCE;
  if (group >= groups.size() || number >= unsigned(groups[group])) return PDH_CSTATUS_NO_INSTANCE;
  int index = 0;
  for (unsigned g = 0; g < group; ++g) index += groups[g];
  c->processor = index + int(number);
  return ERROR_SUCCESS;
}

PDH_STATUS faulted(const char *point) {
  // A rule error of 31 is returned as PDH_INVALID_HANDLE; any other code is returned unchanged as
  // the PDH status.
  if (auto e = sim::fault(point)) return PDH_STATUS(*e == 31 ? PDH_INVALID_HANDLE : *e);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

PDH_STATUS WINAPI PdhOpenQuery(LPCWSTR source, DWORD_PTR, PDH_HQUERY *query) {
  // Only the real-time source, given as null, is accepted.
  if (!query || source) return PDH_INVALID_ARGUMENT;
  if (PDH_STATUS st = faulted("pdh.open")) return st;
  *query = sim::add_handle(std::make_shared<Query>());
  return ERROR_SUCCESS;
}

PDH_STATUS WINAPI PdhAddCounterA(PDH_HQUERY query, LPCSTR path, DWORD_PTR, PDH_HCOUNTER *counter) {
  auto q = sim::get<Query>(query);
  if (!q) return PDH_INVALID_HANDLE;
  if (!path || !counter) return PDH_INVALID_ARGUMENT;
  if (PDH_STATUS st = faulted("pdh.add")) return st;
  auto c = std::make_shared<Counter>();
  // A counter whose path fails to parse is dropped before it receives a handle.
  if (PDH_STATUS st = parse_path(path, c.get())) return st;
  c->query = query;
  HANDLE h = sim::add_handle(c);
  std::lock_guard<std::mutex> g(q->mu);
  q->counters.push_back(h);
  *counter = h;
  return ERROR_SUCCESS;
}

PDH_STATUS WINAPI PdhRemoveCounter(PDH_HCOUNTER counter) {
  auto c = sim::get<Counter>(counter);
  if (!c) return PDH_INVALID_HANDLE;
  if (auto q = sim::get<Query>(c->query)) {
    std::lock_guard<std::mutex> g(q->mu);
    for (auto it = q->counters.begin(); it != q->counters.end(); ++it)
      if (*it == counter) {
        q->counters.erase(it);
        break;
      }
  }
  sim::remove_handle(counter);
  return ERROR_SUCCESS;
}

// Closing a query removes the counters still in it.
PDH_STATUS WINAPI PdhCloseQuery(PDH_HQUERY query) {
  auto q = sim::get<Query>(query);
  if (!q) {
    // On Windows the handle may by then name another thread's query.
    sim::append_record("pdh", {{"call", "PdhCloseQuery"}, {"error", "query not open"}});
    return PDH_INVALID_HANDLE;
  }
  std::vector<HANDLE> counters;
  {
    std::lock_guard<std::mutex> g(q->mu);
    // The list is taken under the lock, and its handles are removed after the lock is released.
    counters.swap(q->counters);
  }
  for (HANDLE c : counters) sim::remove_handle(c);
  sim::remove_handle(query);
  return ERROR_SUCCESS;
}

// The counter handles are copied under the query's lock, and each counter is then sampled under
// g_mu. Handles closed in the meantime are skipped.
PDH_STATUS WINAPI PdhCollectQueryData(PDH_HQUERY query) {
  auto q = sim::get<Query>(query);
  if (!q) return PDH_INVALID_HANDLE;
  if (PDH_STATUS st = faulted("pdh.collect")) return st;
  std::vector<HANDLE> counters;
  {
    std::lock_guard<std::mutex> g(q->mu);
    counters = q->counters;
  }
  if (counters.empty()) return PDH_NO_DATA;
  uint64_t now = sim::virtual_ms();
  for (HANDLE h : counters) {
    auto c = sim::get<Counter>(h);
    if (!c) continue;
    double load = current_load(*c);
    std::lock_guard<std::mutex> g(g_mu);
    c->previous = c->last;
    // The first sample integrates from the epoch; later samples add load times elapsed time.
    // Example: load 40 at 1000 ms gives 40000, then load 60 at 1500 ms gives 70000, and the
    // formatted value is 30000/500 = 60.
    c->last.busy = c->samples ? c->previous.busy + load * double(now - c->previous.ms) : load * double(now);
    c->last.ms = now;
    ++c->samples;
  }
  return ERROR_SUCCESS;
}

PDH_STATUS WINAPI PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                              PPDH_FMT_COUNTERVALUE value) {
  auto c = sim::get<Counter>(counter);
  if (!c) return PDH_INVALID_HANDLE;
  if (!value || !(format & PDH_FMT_DOUBLE)) return PDH_INVALID_ARGUMENT;
  if (PDH_STATUS st = faulted("pdh.format")) return st;
  std::lock_guard<std::mutex> g(g_mu);
  if (type) *type = c->kind == Counter::kProcessor ? PERF_100NSEC_TIMER_INV : PERF_100NSEC_TIMER;
  // Fewer than two collections give invalid data. Two collections at the same virtual millisecond
  // give a zero span.
  if (c->samples < 2) {
    value->CStatus = DWORD(PDH_CSTATUS_INVALID_DATA);
    return PDH_INVALID_DATA;
  }
  uint64_t span = c->last.ms - c->previous.ms;
  if (span == 0) {
    value->CStatus = DWORD(PDH_CALC_NEGATIVE_DENOMINATOR);
    return PDH_CALC_NEGATIVE_DENOMINATOR;
  }
  double v = (c->last.busy - c->previous.busy) / double(span);
  // Values are capped at 100 unless PDH_FMT_NOCAP100 is given, and negative values become 0.
  if (!(format & PDH_FMT_NOCAP100) && v > 100.0) v = 100.0;
  if (v < 0) v = 0;
  value->CStatus = PDH_CSTATUS_VALID_DATA;
  value->doubleValue = v;
  return ERROR_SUCCESS;
}

// Size in characters with the NUL; PDH_MORE_DATA with the size needed when
// the buffer is too small.
PDH_STATUS WINAPI PdhLookupPerfNameByIndexA(LPCSTR machine, DWORD index, LPSTR buffer, LPDWORD size) {
  // Only the local machine, given as null or empty, is accepted.
  if (!size || (machine && *machine)) return PDH_INVALID_ARGUMENT;
  if (PDH_STATUS st = faulted("pdh.lookup")) return st;
  std::string name = perf_name(index);
  if (name.empty()) return PDH_INVALID_ARGUMENT;
  DWORD need = DWORD(name.size() + 1);
  // Example: "Processor" needs 10 characters, so a size of 5 is set to 10 and the call returns
  // PDH_MORE_DATA.
  if (!buffer || *size < need) {
    *size = need;
    return PDH_MORE_DATA;
  }
  memcpy(buffer, name.c_str(), need);
  *size = need;
  return ERROR_SUCCESS;
}

}  // extern "C"

SIM_EXPORT("pdh.dll", PdhOpenQuery);
SIM_EXPORT("pdh.dll", PdhCloseQuery);
SIM_EXPORT("pdh.dll", PdhCollectQueryData);
SIM_EXPORT("pdh.dll", PdhGetFormattedCounterValue);
SIM_EXPORT("pdh.dll", PdhAddCounterA);
SIM_EXPORT("pdh.dll", PdhRemoveCounter);
SIM_EXPORT("pdh.dll", PdhLookupPerfNameByIndexA);
