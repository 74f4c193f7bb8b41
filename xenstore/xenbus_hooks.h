// Loggers that a build of the XenStore client calls and the program supplies.
#pragma once

// The monitor's event-log writer: the calling function's name, the source
// line, and a printf format with its arguments.
void WriteDebugLog(const char *function, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
