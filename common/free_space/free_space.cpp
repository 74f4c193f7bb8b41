/*
 * Reports the space on drive C: in mebibytes, or 0 when the query fails. The Ex call is looked up
 * at run time, and where that export is absent the cluster-based call gives the free clusters
 * times the cluster size instead.
 */
#include <windows.h>

#include "common/free_space/free_space.h"

typedef BOOL(WINAPI *GetDiskFreeSpaceExA_fn)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

static const char kSystemRoot[] = "C:\\";
static const double kPerMebibyte = 1.0 / 1048576.0;

double GetFreeSpaceMB(void) {
  // kernel32 is always loaded; systems older than the Ex form lack the export.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  FARPROC proc = kernel ? GetProcAddress(kernel, "GetDiskFreeSpaceExA") : NULL;
  if (proc) {
    GetDiskFreeSpaceExA_fn get_free =
        reinterpret_cast<GetDiskFreeSpaceExA_fn>(reinterpret_cast<void (*)(void)>(proc));
    ULARGE_INTEGER available, total, total_free;
    if (!get_free(kSystemRoot, &available, &total, &total_free)) return 0.0;
    // The two 32-bit halves are joined in double arithmetic: HighPart 1 and LowPart 0 give
    // 4294967296 bytes, or 4096 MiB.
    return (static_cast<double>(available.HighPart) * 4294967296.0 + static_cast<double>(available.LowPart)) *
           kPerMebibyte;
  }
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
  if (!GetDiskFreeSpaceA(kSystemRoot, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters))
    return 0.0;
  return static_cast<double>(sectors_per_cluster) * static_cast<double>(free_clusters) *
         static_cast<double>(bytes_per_sector) * kPerMebibyte;
}
