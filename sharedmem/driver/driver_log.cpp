// The driver log (kernel I/O error-log entries) and the debug port.
#include "sharedmem/driver/driver_log.h"

#include <ntstrsafe.h>

#include "sharedmem/driver/vmbridge.h"

namespace {

// 0 means the debug port is free, 1 means a writer holds it.
volatile LONG g_debug_port_busy = 0;

// Any level other than LOG_ERROR or LOG_WARNING, including unknown ones, maps to the info code.
NTSTATUS code_of(ULONG level) {
  switch (level) {
    case LOG_ERROR: return LOG_CODE_ERROR;
    case LOG_WARNING: return LOG_CODE_WARNING;
    default: return LOG_CODE_INFO;
  }
}

}  // namespace

// Nothing is logged above PASSIVE_LEVEL. Text too long for LOG_TEXT_CHARS fails formatting and is
// dropped whole. The wide text is sent in pieces of LOG_PIECE_CHARS, each its own entry; 200
// characters become entries of 93, 93 and 14.
void vmbridge_log(const char *log_name, ULONG level, const char *format, ...) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL || level > g_event_log_level) return;
  char text[LOG_TEXT_CHARS];
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = RtlStringCbVPrintfA(text, sizeof(text), format, ap);
  va_end(ap);
  if (!NT_SUCCESS(s)) return;
  WCHAR wide[LOG_TEXT_CHARS];
  if (!NT_SUCCESS(RtlStringCchPrintfW(wide, LOG_TEXT_CHARS, L"%S %S", log_name, text))) return;
  size_t len = 0;
  if (!NT_SUCCESS(RtlStringCchLengthW(wide, LOG_TEXT_CHARS, &len))) return;
  for (size_t at = 0; at < len; at += LOG_PIECE_CHARS) {
    WCHAR piece[LOG_PIECE_CHARS + 1];
    size_t n = len - at < LOG_PIECE_CHARS ? len - at : LOG_PIECE_CHARS;
    RtlCopyMemory(piece, wide + at, n * sizeof(WCHAR));
    piece[n] = 0;
    write_error_log_entry(g_driver_object, code_of(level), 0, STATUS_SUCCESS, piece, 0);
  }
}

// The size is header + dump + text, capped. If the dump alone would pass the cap it is dropped;
// the text is then cut to fit. Nothing is written if allocation fails.
void write_error_log_entry(PVOID io_object, NTSTATUS error_code, ULONG unique_value, NTSTATUS final_status,
                           const WCHAR *text, ULONG dump_count, ...) {
  const size_t header = sizeof(IO_ERROR_LOG_PACKET);
  // An entry stops one character short of the kernel's maximum.
  const size_t cap = ERROR_LOG_MAXIMUM_SIZE - sizeof(WCHAR);
  size_t text_bytes = 0;
  if (text) {
    size_t chars = 0;
    while (text[chars]) ++chars;
    text_bytes = (chars + 1) * sizeof(WCHAR);
  }
  // Each dump word is read from the variable arguments as a ULONG.
  size_t dump_bytes = size_t(dump_count) * sizeof(ULONG);
  if (header + dump_bytes > cap) dump_bytes = 0;
  size_t size = header + dump_bytes + text_bytes;
  if (size > cap) size = cap;
  auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(io_object, size));
  if (!entry) return;
  entry->MajorFunctionCode = 0;
  entry->RetryCount = 0;
  entry->DumpDataSize = USHORT(dump_bytes);
  entry->ErrorCode = error_code;
  entry->UniqueErrorValue = unique_value;
  entry->FinalStatus = final_status;
  entry->SequenceNumber = 0;
  entry->IoControlCode = 0;
  entry->EventCategory = 0;
  va_list ap;
  va_start(ap, dump_count);
  for (size_t i = 0; i < dump_bytes / sizeof(ULONG); ++i) {
    ULONG word = va_arg(ap, ULONG);
    RtlCopyMemory(reinterpret_cast<PUCHAR>(entry->DumpData) + i * sizeof(ULONG), &word, sizeof(word));
  }
  va_end(ap);
  if (text) {
    size_t at = header + dump_bytes;
    size_t room = size - at;
    // A string that does not fit is cut; its last character becomes the NUL.
    size_t copy = text_bytes <= room ? text_bytes : room;
    RtlCopyMemory(reinterpret_cast<PUCHAR>(entry) + at, text, copy);
    WCHAR nul = 0;
    // The NUL overwrites the last copied character, so a string cut short still ends in NUL.
    RtlCopyMemory(reinterpret_cast<PUCHAR>(entry) + at + copy - sizeof(WCHAR), &nul, sizeof(nul));
    entry->NumberOfStrings = 1;
    entry->StringOffset = USHORT(at);
  } else {
    entry->NumberOfStrings = 0;
    entry->StringOffset = 0;
  }
  IoWriteErrorLogEntry(entry);
}

void debug_port_write(const char *text, ULONG length) {
  while (InterlockedCompareExchange(&g_debug_port_busy, 1, 0) != 0) KeStallExecutionProcessor(1);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  char stamp[32];
  // System time is in 100 ns units, so dividing by 10000 gives milliseconds.
  RtlStringCbPrintfA(stamp, sizeof(stamp), "%llu: ", (unsigned long long)(now.QuadPart / 10000));
  for (const char *p = stamp; *p; ++p) WRITE_PORT_UCHAR((PUCHAR)(ULONG_PTR)DEBUG_PORT, UCHAR(*p));
  for (ULONG i = 0; i < length; ++i) WRITE_PORT_UCHAR((PUCHAR)(ULONG_PTR)DEBUG_PORT, UCHAR(text[i]));
  InterlockedExchange(&g_debug_port_busy, 0);
}

const char *debug_service_tap(ULONG service, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4) {
  const char *text = reinterpret_cast<const char *>(arg1);
  // Service 1 writes arg2 bytes of the text at arg1. Services 2 to 4 write nothing. Any other
  // service writes one line with its number and the low 32 bits of each argument in hex.
  if (service == 1) {
    debug_port_write(text, ULONG(arg2));
    return text;
  }
  if (service >= 2 && service <= 4) return text;
  char line[512];
  RtlStringCbPrintfA(line, sizeof(line), "*** %d %08x %08x %08x %08x\n", (int)service, (unsigned)arg1,
                     (unsigned)arg2, (unsigned)arg3, (unsigned)arg4);
  debug_port_write(line, ULONG(strlen(line)));
  return text;
}
