// Report texts made of items: a value the store refuses leaves its key stale,
// so a text only ever takes whole items, and only as many as one write carries.
#pragma once
#include <stddef.h>

// The longest value that fits a buffer of buffer_size bytes (with its NUL)
// and one write to path: the store takes the path, a NUL and the value in
// one payload.
size_t ReportValueLimit(const char *path, size_t buffer_size);
// Appends item to text when text stays within limit characters: 1, else 0
// with text unchanged.
int AppendReportItem(char *text, size_t limit, const char *item);
