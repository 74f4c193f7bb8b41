// The test plays the tray program: it opens the monitor's named objects of
// the machine it entered and speaks through their section.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace monitor_test {

struct TrayProgram {
  HANDLE mutex = nullptr, section = nullptr;
  char *view = nullptr;
  // TRUE once the monitor has made both objects; a failed try holds nothing.
  bool open(const char *mutex_name, const char *section_name) {
    if (view) return true;
    mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutex_name);
    section = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, section_name);
    if (mutex && section) view = static_cast<char *>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 256));
    if (!view) close();
    return view != nullptr;
  }
  bool open_idle() { return open("Global\\UserIdleMutexFlag", "Global\\UserIdleFileMappingObject"); }
  bool open_hibernation() { return open("Global\\HibernationMutexFlag", "Global\\HibernationFileMappingObject"); }
  void write(const char *text) {
    ASSERT_EQ(WaitForSingleObject(mutex, 60000), WAIT_OBJECT_0);
    memset(view, 0, 256);
    memcpy(view, text, strlen(text) + 1);
    ReleaseMutex(mutex);
  }
  std::string text() {
    if (WaitForSingleObject(mutex, 60000) != WAIT_OBJECT_0) return "<no mutex>";
    std::string t(view, strnlen(view, 256));
    ReleaseMutex(mutex);
    return t;
  }
  void close() {
    if (view) UnmapViewOfFile(view);
    if (section) CloseHandle(section);
    if (mutex) CloseHandle(mutex);
    view = nullptr;
    section = mutex = nullptr;
  }
  ~TrayProgram() { close(); }
};

}  // namespace monitor_test
