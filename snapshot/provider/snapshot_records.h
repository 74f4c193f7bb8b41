// Snapshot and provider records whose strings are the record's own
// CoTaskMemAlloc copies, so that whoever receives one may free its strings
// with CoTaskMemFree, as VSS does.
#pragma once
#include <windows.h>

#include <vss.h>

// A CoTaskMemAlloc copy of text; NULL for NULL text or when memory is short.
WCHAR *task_string(const WCHAR *text);

// Copies src into dst with copies of its strings. On failure dst holds no
// strings and the result is E_OUTOFMEMORY.
HRESULT copy_snapshot_prop(VSS_SNAPSHOT_PROP *dst, const VSS_SNAPSHOT_PROP *src);
HRESULT copy_object_prop(VSS_OBJECT_PROP *dst, const VSS_OBJECT_PROP *src);

// Frees the record's strings (not the record) and clears them.
void free_snapshot_prop(VSS_SNAPSHOT_PROP *prop);
void free_object_prop(VSS_OBJECT_PROP *prop);
