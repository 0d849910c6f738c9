// SPDX-License-Identifier: MIT
#include "unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qvemu {

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit too, so a path exactly as long as sun_path is refused: with 108
  // bytes, as on Linux, 107 characters is the longest.
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

int listenAt(const std::string& path, int type) {
  const sockaddr_un address = addressOf(path);
  const int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    // Saved first because close() may overwrite errno before the message is built.
    const int error = errno;
    close(fd);
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(error));
  }
  return fd;
}

int connectTo(const std::string& path, int type) {
  const sockaddr_un address = addressOf(path);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The caller reads errno to learn why the connection failed, so it must survive close().
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Probes with a real connection, closed at once, which the listener sees as a short-lived client.
bool socketIsServed(const std::string& path) {
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    const int fd = connectTo(path, type);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // EPROTOTYPE means the socket at path has the other type, so the next type is tried. Other
    // errors, such as a missing path or a socket file nobody listens on, settle the answer.
    if (errno != EPROTOTYPE) return false;
  }
  return false;
}

// On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags are
// given again.
int acceptFrom(int listener) {
  return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The kernel records these credentials when the connection is made, so the id does not follow a
// descriptor handed to another process later.
int peerProcess(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return credentials.pid;
}

}  // namespace qvemu
