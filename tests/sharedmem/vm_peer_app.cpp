// An application of a simulated VM that talks to its counterpart in the
// peer VM through the shared-memory device, with the control codes alone:
//   vmbridge_peer_app serve <port> <count> [late] accept, then receive and give back
//                                                 (late: only once told to start)
//   vmbridge_peer_app send <port> <peer> <count>  connect, then send numbered blocks
//   vmbridge_peer_app hold <port>                 accept without a time-out, again
//                                                 after each failure, until the
//                                                 handle is gone
// It writes "<machine>/peer-app-<pid>.result": "done <count> <faults>" (hold:
// "done <failed accepts> <1 once the handle is gone>").
#include <windows.h>
#include <setupapi.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sharedmem/include/vmbridge_interface.h"
#include "sharedmem/include/vmbridge_ioctl.h"

namespace {

HANDLE open_first_device() {
  HDEVINFO set = SetupDiGetClassDevsW(&interface_guid_table[0], nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA data;
  data.cbSize = sizeof(data);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &interface_guid_table[0], 0, &data)) {
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr);
    std::vector<char> buf(need);
    auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr)) {
      h = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return h;
}

bool control(HANDLE h, DWORD code, const void *in, DWORD nin, void *out, DWORD nout) {
  DWORD got = 0;
  return DeviceIoControl(h, code, const_cast<void *>(in), nin, out, nout, &got, nullptr) != FALSE;
}

void report(long done, long faults) {
  std::string base = std::string(getenv("SIM_MACHINE")) + "/peer-app-" + std::to_string(getpid());
  std::string text = "done " + std::to_string(done) + " " + std::to_string(faults);
  int fd = open((base + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) text.clear();
  close(fd);
  rename((base + ".tmp").c_str(), (base + ".result").c_str());
}

// Waits until "<machine>/peer-app-<pid>.<what>" exists.
void wait_for_file(const char *what) {
  std::string path = std::string(getenv("SIM_MACHINE")) + "/peer-app-" + std::to_string(getpid()) + "." + what;
  while (access(path.c_str(), F_OK) != 0) usleep(5000);
}

int serve(HANDLE h, int port, long count, bool late) {
  if (!control(h, IOCTL_BIND_PORT, &port, 4, nullptr, 0)) return 3;
  ULONG no_limit = 0;
  while (!control(h, IOCTL_ACCEPT, &no_limit, 4, nullptr, 0)) Sleep(5);
  if (late) wait_for_file("go");
  long done = 0, faults = 0;
  while (done < count) {
    recv_info_t info{};
    ULONG wait_ms = 0;  // parks after 5 s, completed by the next arrival
    if (!control(h, IOCTL_RX, &wait_ms, 4, &info, sizeof(info))) {
      if (info.status == REMOTE_APP_EXIT || info.status == LOCAL_APP_EXIT) break;
      Sleep(1);
      continue;
    }
    // The block: a 16-byte head, then the sender's number.
    long number = -1;
    memcpy(&number, reinterpret_cast<const char *>(uintptr_t(info.addr)) + 16, sizeof(number));
    if (number != done) ++faults;
    ++done;
    send_output_info_t st{};
    if (!control(h, IOCTL_NOTIFY_PEER_PUT_FREE_MEM, &info.addr, 8, &st, sizeof(st))) ++faults;
  }
  report(done, faults);
  return 0;
}

int hold(HANDLE h, int port) {
  if (!control(h, IOCTL_BIND_PORT, &port, 4, nullptr, 0)) return 3;
  long failed = 0;
  report(0, 0);
  for (;;) {
    ULONG no_limit = 0;
    if (control(h, IOCTL_ACCEPT, &no_limit, 4, nullptr, 0)) continue;
    if (GetLastError() == ERROR_INVALID_HANDLE) break;
    report(++failed, 0);
  }
  report(failed, 1);
  wait_for_file("close");  // stays until told to go
  return 0;
}

int send_blocks(HANDLE h, int port, int peer, long count) {
  if (!control(h, IOCTL_BIND_PORT, &port, 4, nullptr, 0)) return 3;
  bool connected = false;
  for (int i = 0; i < 20000 && !connected; ++i) connected = control(h, IOCTL_CONNECT, &peer, 4, nullptr, 0);
  if (!connected) return 4;
  long done = 0, faults = 0;
  while (done < count) {
    int len = 16 + int(sizeof(long));
    malloc_output_info_t block{};
    if (!control(h, IOCTL_GET_FREE_MEM, &len, 4, &block, sizeof(block))) {
      if (block.status != POOL_EXHAUSTED) ++faults;
      Sleep(1);
      continue;
    }
    memcpy(reinterpret_cast<char *>(uintptr_t(block.addr)) + 16, &done, sizeof(done));
    input_tx_info tx{block.addr, len, 0};
    send_output_info_t st{};
    if (!control(h, IOCTL_TX, &tx, sizeof(tx), &st, sizeof(st))) {
      ++faults;
      continue;
    }
    ++done;
  }
  report(done, faults);
  // Its blocks come back while it is bound.
  wait_for_file("close");  // stays until told to go
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  HANDLE h = open_first_device();
  if (h == INVALID_HANDLE_VALUE) return 5;
  std::string mode = argv[1];
  int rc = 2;
  if (mode == "serve" && argc >= 4) rc = serve(h, atoi(argv[2]), atol(argv[3]), argc >= 5 && std::string(argv[4]) == "late");
  if (mode == "send" && argc >= 5) rc = send_blocks(h, atoi(argv[2]), atoi(argv[3]), atol(argv[4]));
  if (mode == "hold") rc = hold(h, atoi(argv[2]));
  CloseHandle(h);
  return rc;
}
