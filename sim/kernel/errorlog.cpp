// I/O error-log entries, recorded as "errorlog" {code, strings, size}.
#include <mutex>
#include <set>

#include "sim/kernel/kernel.h"

namespace {

std::mutex &entries_mu() {
  static auto *m = new std::mutex;
  return *m;
}
// The entries allocated and not yet written. IoWriteErrorLogEntry accepts only these, and each one
// only once.
std::set<void *> &entries() {
  static auto *s = new std::set<void *>;
  return *s;
}

}  // namespace

extern "C" {

PVOID IoAllocateErrorLogEntry(PVOID io_object, ULONG size) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0xE1, 0);
  // The minimum is the packet size less one ULONG. Sizes above ERROR_LOG_MAXIMUM_SIZE, and a null
  // object, get nullptr.
  if (!io_object || size < sizeof(IO_ERROR_LOG_PACKET) - sizeof(ULONG) || size > ERROR_LOG_MAXIMUM_SIZE) {
    return nullptr;
  }
  if (sim::fault("io.error_log_alloc")) return nullptr;
  // The size travels in front of the entry.
  auto *raw = static_cast<uint8_t *>(calloc(1, size + sizeof(size_t)));
  if (!raw) return nullptr;
  *reinterpret_cast<size_t *>(raw) = size;
  // The caller sees only the part after the stored size, zero-filled.
  void *entry = raw + sizeof(size_t);
  std::lock_guard<std::mutex> g(entries_mu());
  entries().insert(entry);
  return entry;
}

void IoWriteErrorLogEntry(PVOID entry) {
  {
    std::lock_guard<std::mutex> g(entries_mu());
    // An address that was never allocated here, or that was already written, is a bug check.
    if (!entries().erase(entry)) KeBugCheckEx(BAD_POOL_CALLER, 0xE2, (ULONG_PTR)entry, 0, 0);
  }
  uint8_t *raw = static_cast<uint8_t *>(entry) - sizeof(size_t);
  size_t size = *reinterpret_cast<size_t *>(raw);
  auto *p = static_cast<PIO_ERROR_LOG_PACKET>(entry);
  sim::json strings = sim::json::array();
  // Strings are read as NUL-terminated UTF-16 from StringOffset, never past size. With size 48 and
  // StringOffset 40, at most 4 characters are read, and a string cut off by the end is kept as
  // read.
  size_t at = p->StringOffset;
  for (USHORT i = 0; i < p->NumberOfStrings && at < size; ++i) {
    std::wstring s;
    while (at + sizeof(WCHAR) <= size) {
      WCHAR c;
      memcpy(&c, static_cast<uint8_t *>(entry) + at, sizeof(c));
      at += sizeof(WCHAR);
      if (!c) break;
      s.push_back(c);
    }
    strings.push_back(sim::to_utf8(s));
  }
  char code[16];
  snprintf(code, sizeof(code), "0x%08lX", (unsigned long)(ULONG)p->ErrorCode);
  sim::append_record("errorlog", {{"code", code}, {"strings", strings}, {"size", size}});
  // The entry is freed here, so the caller must not touch it after this call.
  free(raw);
}

}  // extern "C"
