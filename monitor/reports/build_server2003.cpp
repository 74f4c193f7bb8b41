#include <windows.h>

#include "monitor/reports/build_differences.h"

DWORD count_system_processors() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

const ReportBuild kServer2003Build = {"server2003", count_system_processors, ReadInterfaceTable32, TRUE, TRUE,
                                     FALSE,        FALSE,                FALSE, FALSE,
                                     FALSE,        FALSE};
