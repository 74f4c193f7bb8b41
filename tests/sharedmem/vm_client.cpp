// A client process of a simulated VM: opens the first shared-memory device
// N times through SetupAPI and CreateFile, reports, and closes its handles
// one at a time when the test asks (a file <machine>/client-<pid>.close).
#include <windows.h>
#include <setupapi.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sharedmem/include/vmbridge_interface.h"

int main(int argc, char **argv) {
  int count = argc > 1 ? atoi(argv[1]) : 1;
  HDEVINFO set = SetupDiGetClassDevsW(&interface_guid_table[0], nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 2;
  SP_DEVICE_INTERFACE_DATA data;
  data.cbSize = sizeof(data);
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interface_guid_table[0], 0, &data)) return 3;
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr);
  std::vector<char> buf(need);
  auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr)) return 4;
  std::wstring path = detail->DevicePath;
  SetupDiDestroyDeviceInfoList(set);
  std::vector<HANDLE> handles;
  for (int i = 0; i < count; ++i) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      printf("open %d failed %lu\n", i, (unsigned long)GetLastError());
      fflush(stdout);
      continue;
    }
    handles.push_back(h);
  }
  std::string base = std::string(getenv("SIM_MACHINE")) + "/client-" + std::to_string(getpid());
  // Plain POSIX here: the sim maps the C file functions onto the machine's drives.
  std::string count_text = std::to_string(handles.size());
  int fd = open((base + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    if (write(fd, count_text.data(), count_text.size()) < 0) count_text.clear();
    close(fd);
    rename((base + ".tmp").c_str(), (base + ".ready").c_str());
  }
  while (access((base + ".close").c_str(), F_OK) != 0) usleep(5000);
  for (HANDLE h : handles) CloseHandle(h);
  return 0;
}
