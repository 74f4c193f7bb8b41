/*
 * Makes deep copies of VSS snapshot and provider records and frees them, with every string in its
 * own CoTaskMemAlloc block. The copy functions start from a bit copy of the whole record and then
 * replace each string pointer with a fresh copy.
 */
#include "snapshot/provider/snapshot_records.h"

#include <objbase.h>
#include <string.h>
#include <wchar.h>

WCHAR *task_string(const WCHAR *text) {
  if (!text) return NULL;
  // n counts the terminator, so a three-character root gives n = 4 and the copy carries its own
  // null.
  size_t n = wcslen(text) + 1;
  WCHAR *copy = static_cast<WCHAR *>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (copy) wmemcpy(copy, text, n);
  return copy;
}

namespace {

bool copy_string(VSS_PWSZ *dst, VSS_PWSZ src) {
  *dst = task_string(src);
  // A NULL source counts as copied, leaving dst NULL; the only failure is a non-NULL source whose
  // copy could not be made.
  return !src || *dst;
}

void free_string(VSS_PWSZ *s) {
  CoTaskMemFree(*s);
  *s = NULL;
}

}  // namespace

void free_snapshot_prop(VSS_SNAPSHOT_PROP *p) {
  free_string(&p->m_pwszSnapshotDeviceObject);
  free_string(&p->m_pwszOriginalVolumeName);
  free_string(&p->m_pwszOriginatingMachine);
  free_string(&p->m_pwszServiceMachine);
  free_string(&p->m_pwszExposedName);
  free_string(&p->m_pwszExposedPath);
}

HRESULT copy_snapshot_prop(VSS_SNAPSHOT_PROP *dst, const VSS_SNAPSHOT_PROP *src) {
  *dst = *src;
  // Every string is copied even after one fails, because ok comes last in each &&. Each field then
  // holds its own copy or NULL, never the source's pointer, so free_snapshot_prop can clear them
  // all without touching src.
  bool ok = copy_string(&dst->m_pwszSnapshotDeviceObject, src->m_pwszSnapshotDeviceObject);
  ok = copy_string(&dst->m_pwszOriginalVolumeName, src->m_pwszOriginalVolumeName) && ok;
  ok = copy_string(&dst->m_pwszOriginatingMachine, src->m_pwszOriginatingMachine) && ok;
  ok = copy_string(&dst->m_pwszServiceMachine, src->m_pwszServiceMachine) && ok;
  ok = copy_string(&dst->m_pwszExposedName, src->m_pwszExposedName) && ok;
  ok = copy_string(&dst->m_pwszExposedPath, src->m_pwszExposedPath) && ok;
  if (ok) return S_OK;
  free_snapshot_prop(dst);
  return E_OUTOFMEMORY;
}

void free_object_prop(VSS_OBJECT_PROP *p) {
  if (p->Type == VSS_OBJECT_SNAPSHOT) {
    free_snapshot_prop(&p->Obj.Snap);
  } else if (p->Type == VSS_OBJECT_PROVIDER) {
    free_string(&p->Obj.Prov.m_pwszProviderName);
    free_string(&p->Obj.Prov.m_pwszProviderVersion);
  }
}

HRESULT copy_object_prop(VSS_OBJECT_PROP *dst, const VSS_OBJECT_PROP *src) {
  *dst = *src;
  if (src->Type == VSS_OBJECT_SNAPSHOT) return copy_snapshot_prop(&dst->Obj.Snap, &src->Obj.Snap);
  // Other record types carry no strings, so the bit copy alone is complete.
  if (src->Type != VSS_OBJECT_PROVIDER) return S_OK;
  bool ok = copy_string(&dst->Obj.Prov.m_pwszProviderName, src->Obj.Prov.m_pwszProviderName);
  ok = copy_string(&dst->Obj.Prov.m_pwszProviderVersion, src->Obj.Prov.m_pwszProviderVersion) && ok;
  if (ok) return S_OK;
  free_object_prop(dst);
  return E_OUTOFMEMORY;
}
