// The driver's log: kernel I/O error-log entries, written at passive level
// only, for messages up to the level in EventLogLevel; and the debug port.
#pragma once
#include <ntddk.h>

#define LOG_ERROR 0
#define LOG_WARNING 1
#define LOG_INFO 2

#define LOG_CODE_ERROR ((NTSTATUS)0xC0080003L)
#define LOG_CODE_WARNING ((NTSTATUS)0x80080002L)
#define LOG_CODE_INFO ((NTSTATUS)0x40080001L)

#define LOG_PIECE_CHARS 93
#define LOG_TEXT_CHARS 240
#define DEBUG_PORT 0x12

void vmbridge_log(const char *log_name, ULONG level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// One entry with an optional string and dump words; nothing when it cannot be allocated.
void write_error_log_entry(PVOID io_object, NTSTATUS error_code, ULONG unique_value, NTSTATUS final_status,
                           const WCHAR *text, ULONG dump_count, ...);
void debug_port_write(const char *text, ULONG length);
const char *debug_service_tap(ULONG service, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4);
