// The named mutexes and 256-byte sections that the monitor shares with the
// tray program, which runs as the logged-on user.
#pragma once
#include <windows.h>

const DWORD kSharedSectionSize = 256;
// Longest wait for a section's mutex; a tray program that holds it longer
// costs the monitor one tick, not its thread.
const DWORD kSectionMutexWaitMs = 10000;

// Opens the named mutex (wait and release rights), else creates it, not
// owned, with the shared objects' security; NULL on failure. Not inheritable.
HANDLE OpenOrCreateMutex(const char *name);
// Opens the named section, else creates it zero-filled with the shared
// objects' security; NULL on failure. Not inheritable.
HANDLE OpenOrCreateFileMapping(const char *name);
// Waits up to kSectionMutexWaitMs for the mutex: TRUE when this thread owns
// it (an owner that ended without releasing it counts), else FALSE.
BOOL AcquireSectionMutex(HANDLE mutex);
// TRUE when the section holds `text` and its NUL at offset 0; reads at most
// the section's bytes.
BOOL SectionHolds(const volatile char *view, const char *text);
// Zero-fills the section and writes `text` (with its NUL) at offset 0.
void WriteSectionText(volatile char *view, const char *text);
