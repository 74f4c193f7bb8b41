// The unhandled-exception filter and minidumps. A crash signal reaches the
// filter as an exception of the crashing thread; when the filter asks for
// the handler, the process ends with the exception code, as Windows ends it.
// MiniDumpWriteDump records the dump ("minidumps") and writes a small file.
#include <signal.h>
#include <unistd.h>

#include <windows.h>
#include <dbghelp.h>

#include "sim/core/sim_core.h"

using namespace sim;

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_filter = nullptr;

DWORD code_of(int sig) {
  switch (sig) {
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    default: return EXCEPTION_ACCESS_VIOLATION;
  }
}

void on_crash(int sig, siginfo_t *si, void *ctx) {
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = code_of(sig);
  rec.ExceptionAddress = si ? si->si_addr : nullptr;
  CONTEXT context{};
  memcpy(context.Reserved, &ctx, sizeof(ctx));
  EXCEPTION_POINTERS ptrs{&rec, &context};
  LPTOP_LEVEL_EXCEPTION_FILTER f = g_filter;
  LONG r = f ? f(&ptrs) : EXCEPTION_CONTINUE_SEARCH;
  fflush(nullptr);
  if (r == EXCEPTION_EXECUTE_HANDLER) _exit(int(rec.ExceptionCode & 0xFF));
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  LPTOP_LEVEL_EXCEPTION_FILTER old = g_filter;
  g_filter = filter;
  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
  return old;
}

BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                              PMINIDUMP_EXCEPTION_INFORMATION exc, PMINIDUMP_USER_STREAM_INFORMATION,
                              PMINIDUMP_CALLBACK_INFORMATION) {
  if (process != GetCurrentProcess() || pid != GetCurrentProcessId()) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto e = fault("dbghelp.minidump")) {
    set_error(*e);
    return FALSE;
  }
  json rec = {{"type", int(type)}, {"process_id", pid}};
  if (exc) {
    rec["thread_id"] = exc->ThreadId;
    rec["client_pointers"] = exc->ClientPointers != 0;
    if (exc->ExceptionPointers && exc->ExceptionPointers->ExceptionRecord)
      rec["exception_code"] = exc->ExceptionPointers->ExceptionRecord->ExceptionCode;
  }
  std::string body = "MDMP sim dump\n" + rec.dump() + "\n";
  DWORD put = 0;
  if (!WriteFile(file, body.data(), DWORD(body.size()), &put, nullptr)) return FALSE;
  append_record("minidumps", rec);
  return TRUE;
}

}  // extern "C"
