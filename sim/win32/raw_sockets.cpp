// Raw sockets of the machine: nothing goes on a wire; every datagram sent is
// recorded ("sent_packets") byte by byte with its destination and the socket's
// options, so that a test reads the packet as the network would get it before
// the stack adds its headers. Fault points: socket.open, socket.option,
// socket.sendto (the error is the Windows Sockets code).
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <map>

#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

struct RawSocket : Object {
  int af = 0, type = 0, protocol = 0;
  std::map<std::string, int> options;  // "level/name" -> value
};

std::string hex(const void *data, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t *>(data)[i]);
    out += b;
  }
  return out;
}

std::shared_ptr<RawSocket> socket_of(SOCKET s) {
  return get<RawSocket>(reinterpret_cast<HANDLE>(s));
}

}  // namespace

extern "C" {

SOCKET WINAPI sim_socket(int af, int type, int protocol) {
  if (auto e = fault("socket.open")) {
    set_error(*e);
    return INVALID_SOCKET;
  }
  if (af != AF_INET6 || type != SOCK_RAW) {
    set_error(WSAEINVAL);
    return INVALID_SOCKET;
  }
  auto s = std::make_shared<RawSocket>();
  s->af = af;
  s->type = type;
  s->protocol = protocol;
  return reinterpret_cast<SOCKET>(add_handle(s));
}

int WINAPI sim_setsockopt(SOCKET s, int level, int name, const char *value, int len) {
  auto sock = socket_of(s);
  if (!sock || !value || len != int(sizeof(int))) {
    set_error(sock ? WSAEFAULT : WSAEINVAL);
    return SOCKET_ERROR;
  }
  if (auto e = fault("socket.option")) {
    set_error(*e);
    return SOCKET_ERROR;
  }
  int v;
  memcpy(&v, value, sizeof(v));
  sock->options[std::to_string(level) + "/" + std::to_string(name)] = v;
  return 0;
}

int WINAPI sim_sendto(SOCKET s, const char *buf, int len, int flags, const SOCKADDR *to, int tolen) {
  auto sock = socket_of(s);
  if (!sock || !buf || len < 0 || !to || tolen < 0) {
    set_error(WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (auto e = fault("socket.sendto")) {
    set_error(*e);
    return SOCKET_ERROR;
  }
  json options = json::object();
  for (auto &o : sock->options) options[o.first] = o.second;
  append_record("sent_packets", {{"protocol", sock->protocol},
                                 {"flags", flags},
                                 {"bytes", hex(buf, size_t(len))},
                                 {"to", hex(to, size_t(tolen))},
                                 {"options", options}});
  return len;
}

int WINAPI sim_closesocket(SOCKET s) {
  if (!socket_of(s) || !remove_handle(reinterpret_cast<HANDLE>(s))) {
    set_error(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return 0;
}

}  // extern "C"
