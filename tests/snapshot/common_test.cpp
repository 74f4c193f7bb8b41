// The snapshot programs' string conversions, debugger output and event log.
#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <string>

#include "common/event_log/event_log.h"
#include "common/string_convert/string_convert.h"
#include "sim/host/machine.h"

namespace {

// Each test gets a fresh machine, entered in SetUp, whose record streams (eventlog, debug_output,
// com_errors) the checks read.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override { vm.enter(); }
  sim::host::TempMachine vm;
};

// The limit is on the text itself: 255 characters are reported, 256 nothing at all, and warnings
// are dropped whatever their length.
TEST_F(Reporting, EventTextLengthLimit) {
  struct Case {
    const char *name;
    size_t length;
    WORD type;
    bool reported;
  } cases[] = {
      {"255 characters fit", 255, EVENTLOG_ERROR_TYPE, true},
      {"256 characters are not reported at all", 256, EVENTLOG_ERROR_TYPE, false},
      {"information type", 10, EVENTLOG_INFORMATION_TYPE, true},
      {"warning type writes nothing", 10, EVENTLOG_WARNING_TYPE, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one machine, so each counts only the records added since its own start.
    size_t before = vm.records("eventlog").size();
    std::wstring text(c.length, L'x');
    EventLogPrint(c.type, L"%ls", text.c_str());
    auto recs = vm.records("eventlog");
    ASSERT_EQ(recs.size(), before + (c.reported ? 1 : 0));
    if (!c.reported) continue;
    auto &r = recs.back();
    EXPECT_EQ(r["source"], "TQ");
    EXPECT_EQ(r["id"], 77777);
    EXPECT_EQ(r["type"], c.type);
    EXPECT_EQ(r["category"], 0);
    // A reported text is never shortened: its length equals the input's.
    EXPECT_EQ(r["strings"][0].get<std::string>().size(), c.length);
  }
  // No source stays registered, whatever the type.
  EXPECT_EQ(sim::handle_count(), 0u);
}

TEST_F(Reporting, WideStringsAndHresultFormat) {
  EventLogPrint(EVENTLOG_INFORMATION_TYPE, L"BeginPrepareSnapshot (%ls) ", L"C:\\");
  // %08lx zero-pads to eight lowercase digits, so 0x4230A prints as 0x0004230a.
  EventLogPrint(EVENTLOG_ERROR_TYPE, L"Error: HRESULT = 0x%08lx\n", 0x4230AUL);
  auto recs = vm.records("eventlog");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["strings"][0], "BeginPrepareSnapshot (C:\\) ");
  EXPECT_EQ(recs[1]["strings"][0], "Error: HRESULT = 0x0004230a\n");
}

TEST_F(Reporting, FailedSourceRegistrationIsSilent) {
  // The event-source registration fails; EventLogPrint then writes nothing and raises no error of
  // its own.
  vm.fault("eventlog.register", {0, -1, 5});
  EventLogPrint(EVENTLOG_ERROR_TYPE, L"lost");
  EXPECT_TRUE(vm.records("eventlog").empty());
}

// Debug output has its own limit: 4095 characters are written whole, 4096 produce no record.
TEST_F(Reporting, DebugTextLengthLimit) {
  struct Case {
    const char *name;
    size_t length;
    bool written;
  } cases[] = {
      {"4095 characters fit", 4095, true},
      {"4096 characters are not written, not even in part", 4096, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = vm.records("debug_output").size();
    std::wstring text(c.length, L'd');
    DebugPrint(L"%ls", text.c_str());
    auto recs = vm.records("debug_output");
    ASSERT_EQ(recs.size(), before + (c.written ? 1 : 0));
    if (c.written) EXPECT_EQ(recs.back()["text"].get<std::string>().size(), c.length);
  }
}

TEST_F(Reporting, Conversions) {
  // Preset to non-null, so the check below proves that a null input clears the output.
  LPSTR a = reinterpret_cast<LPSTR>(1);
  EXPECT_EQ(UnicodeToAnsi(nullptr, &a), S_OK);
  EXPECT_EQ(a, nullptr);

  // An empty string still gets an allocated one-character result, freed with CoTaskMemFree.
  ASSERT_EQ(UnicodeToAnsi(L"", &a), S_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0], '\0');
  CoTaskMemFree(a);

  ASSERT_EQ(UnicodeToAnsi(L"\\\\?\\root#xenbus#0000", &a), S_OK);
  EXPECT_STREQ(a, "\\\\?\\root#xenbus#0000");
  LPWSTR w = nullptr;
  ASSERT_EQ(AnsiToUnicode(a, &w), S_OK);
  EXPECT_STREQ(w, L"\\\\?\\root#xenbus#0000");
  CoTaskMemFree(a);
  CoTaskMemFree(w);

  // A failed allocation gives E_OUTOFMEMORY and a null output.
  vm.fault("com.alloc", {0, 1, 8});
  EXPECT_EQ(AnsiToUnicode("x", &w), E_OUTOFMEMORY);
  EXPECT_EQ(w, nullptr);
  // Both results came from CoTaskMemAlloc: no foreign frees.
  EXPECT_TRUE(vm.records("com_errors").empty());
}

// A failed conversion gives its error as an HRESULT and a null result; one
// that left no error code still fails (E_FAIL), never S_OK with nothing.
TEST_F(Reporting, FailedConversions) {
  struct Case {
    const char *name;
    DWORD error;
    HRESULT result;
  } cases[] = {
      {"no error code", 0, E_FAIL},
      {"no translation", 1113, HRESULT(0x80070459)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vm.fault("text.convert", {0, 2, c.error});
    LPSTR a = reinterpret_cast<LPSTR>(1);
    EXPECT_EQ(UnicodeToAnsi(L"C:\\", &a), c.result);
    EXPECT_EQ(a, nullptr);
    LPWSTR w = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(AnsiToUnicode("C:\\", &w), c.result);
    EXPECT_EQ(w, nullptr);
    // Cleared so the next case starts without the previous fault.
    sim::clear_faults(vm.dir());
  }
  EXPECT_TRUE(vm.records("com_errors").empty());
}

}  // namespace
