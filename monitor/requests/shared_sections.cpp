/*
 * Opens or creates the named mutexes and page-file sections shared with the tray program, and
 * reads and writes the text those sections carry. Creation attaches a protected DACL built from an
 * SDDL string, which SecurityHolder keeps alive for the call. An object that already exists is
 * opened as it stands, keeping its security and contents. Callers take a section's mutex with
 * AcquireSectionMutex before comparing or writing text through a mapped view.
 */
#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

#include "monitor/base/logging.h"
#include "monitor/requests/shared_sections.h"

namespace {

// Full access for the local system account and the Administrators; for
// interactive users what the tray program needs: a mutex's wait and release
// (SYNCHRONIZE | MUTEX_MODIFY_STATE), a section's read and write
// (FILE_MAP_READ | FILE_MAP_WRITE).
const char kMutexSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;IU)";
const char kSectionSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00000006;;;IU)";

// Owns the descriptor converted from an SDDL string and frees it with LocalFree; get() is NULL
// when the conversion failed, which callers treat as failure.
class SecurityHolder {
 public:
  explicit SecurityHolder(const char *sddl) : sd_(NULL) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd_, NULL)) sd_ = NULL;
  }
  ~SecurityHolder() {
    if (sd_) LocalFree(sd_);
  }
  SecurityHolder(const SecurityHolder &) = delete;
  SecurityHolder &operator=(const SecurityHolder &) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_;
};

}  // namespace

HANDLE OpenOrCreateMutex(const char *name) {
  HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  if (h) {
    printf("open mutex success ...\n");
    return h;
  }
  // Needed only on the create path, and freed when the function returns.
  SecurityHolder security(kMutexSecurity);
  if (!security.get()) {
    printf("create mutex error ...\n");
    return NULL;
  }
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = security.get();
  sa.bInheritHandle = FALSE;
  h = CreateMutexA(&sa, FALSE, name);
  if (!h) printf("create mutex error ...\n");
  return h;
}

HANDLE OpenOrCreateFileMapping(const char *name) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (h) {
    printf("open file mapping success ...\n");
    return h;
  }
  SecurityHolder security(kSectionSecurity);
  if (!security.get()) {
    WriteDebugLog("OpenOrCreateFileMapping", __LINE__, "Could not CreateFileMapping.");
    return NULL;
  }
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = security.get();
  sa.bInheritHandle = FALSE;
  h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, kSharedSectionSize, name);
  if (!h) {
    WriteDebugLog("OpenOrCreateFileMapping", __LINE__, "Could not CreateFileMapping.");
    return NULL;
  }
  void *view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, kSharedSectionSize);
  if (!view) {
    WriteDebugLog("OpenOrCreateFileMapping", __LINE__, "Could not map view of file.");
    CloseHandle(h);
    return NULL;
  }
  // Only a section created here is cleared; an opened one keeps whatever the other side wrote.
  memset(view, 0, kSharedSectionSize);
  UnmapViewOfFile(view);
  return h;
}

BOOL AcquireSectionMutex(HANDLE mutex) {
  DWORD r = WaitForSingleObject(mutex, kSectionMutexWaitMs);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

BOOL SectionHolds(const volatile char *view, const char *text) {
  size_t n = strlen(text) + 1;  // our own text; the section is never measured
  if (n > kSharedSectionSize) return FALSE;
  for (size_t i = 0; i < n; ++i)
    if (view[i] != text[i]) return FALSE;
  return TRUE;
}

void WriteSectionText(volatile char *view, const char *text) {
  size_t n = strlen(text) + 1;
  // Every byte is written so that no longer, earlier text survives past the NUL: for "ab", bytes 0
  // to 2 get 'a', 'b', 0 and bytes 3 to 255 get 0.
  for (size_t i = 0; i < kSharedSectionSize; ++i) view[i] = i < n ? text[i] : 0;
}
