// Windows Sockets start-up and the host name: gethostname answers only
// between WSAStartup and the matching WSACleanup, with the description's
// "hostname".
#include <windows.h>
#include <winsock2.h>

#include "sim/core/sim_core.h"

using namespace sim;

namespace {
// Counts WSAStartup calls not yet matched by WSACleanup, under g_wsa_mu; sim_gethostname answers
// SOCKET_ERROR while the count is zero.
std::mutex g_wsa_mu;
int g_startups = 0;
}  // namespace

extern "C" {

int WINAPI WSAStartup(WORD version, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  if (auto e = fault("winsock.startup")) return int(*e);
  // Versions below 1.1 are refused: MAKEWORD(1, 0) has major 1, minor 0.
  if (LOBYTE(version) < 1 || (LOBYTE(version) == 1 && HIBYTE(version) < 1)) return WSAVERNOTSUPPORTED;
  memset(data, 0, sizeof(*data));
  // A major version above 2 is answered as 2.2; any other accepted request is echoed as asked.
  data->wVersion = LOBYTE(version) > 2 ? MAKEWORD(2, 2) : version;
  data->wHighVersion = MAKEWORD(2, 2);
  strcpy(data->szDescription, "WinSock 2.0");
  strcpy(data->szSystemStatus, "Running");
  std::lock_guard<std::mutex> g(g_wsa_mu);
  ++g_startups;
  return 0;
}

int WINAPI WSACleanup(void) {
  std::lock_guard<std::mutex> g(g_wsa_mu);
  if (g_startups == 0) return SOCKET_ERROR;
  --g_startups;
  return 0;
}

int WINAPI sim_gethostname(char *name, int len) {
  {
    std::lock_guard<std::mutex> g(g_wsa_mu);
    if (g_startups == 0) return SOCKET_ERROR;
  }
  std::string host = description().value("hostname", std::string("GUEST"));
  // The name and its NUL must fit: the default "GUEST" needs len of at least 6.
  if (!name || len <= 0 || size_t(len) <= host.size()) return SOCKET_ERROR;
  memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

}  // extern "C"
