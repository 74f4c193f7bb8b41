/*
 * Holds one SOCK_SEQPACKET connection to <dir>/vmhost.sock, with fd_ -1 whenever none is open.
 * raw() sends one command packet and reads one answer packet of at most 4096 bytes, and cmd()
 * parses that answer.
 */
#include "sim/host/vm_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace sim::host {

bool VmControl::connect(const std::string &dir, std::chrono::milliseconds limit) {
  close();
  std::string path = dir + "/vmhost.sock";
  sockaddr_un a{};
  // sun_path must also hold the terminating NUL, so a longer path fails at once.
  if (path.size() >= sizeof(a.sun_path)) return false;
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    // Each attempt uses a new socket, because the one from a failed connect is closed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
      fd_ = fd;
      return true;
    }
    if (fd >= 0) ::close(fd);
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string VmControl::raw(const std::string &command) {
  if (fd_ < 0) return "";
  send(fd_, command.data(), command.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

json VmControl::cmd(const std::string &command) {
  std::string text = raw(command);
  // Parsing does not throw: text that is not JSON gives a discarded value rather than null.
  return text.empty() ? json() : json::parse(text, nullptr, false);
}

void VmControl::quit() {
  if (fd_ < 0) return;
  cmd("quit");
  close();
}

void VmControl::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace sim::host
