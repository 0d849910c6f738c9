// SPDX-License-Identifier: MIT
// The client side of the driver socket (docs/driver-socket.md): connect to the device socket,
// take the driver's 4-byte open answer, then connect the companion notification socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

constexpr int kOpenAnswerWaitMs = 2000;
constexpr std::size_t kOpenAnswerSize = 4;

Error Connect(const std::string& path, int* connected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return kErrorFilenameExcedRange;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const Error error = ErrorFromErrno(errno);
    close(fd);
    return error;
  }
  *connected = fd;
  return 0;
}

// The driver's answer to a connection: 0 when the device is now ours, else its Win32 code.
// No answer in time, or no answer at all, fails the open with ERROR_GEN_FAILURE.
Error OpenAnswer(int fd) {
  pollfd polled{fd, POLLIN, 0};
  if (poll(&polled, 1, kOpenAnswerWaitMs) != 1) return kErrorGenFailure;
  unsigned char answer[kOpenAnswerSize + 1] = {};
  if (recv(fd, answer, sizeof answer, MSG_DONTWAIT) != static_cast<ssize_t>(kOpenAnswerSize)) {
    return kErrorGenFailure;
  }
  return static_cast<Error>(answer[0] | answer[1] << 8 | answer[2] << 16 |
                            static_cast<Error>(answer[3]) << 24);
}

}  // namespace

Error ConnectDriverSocket(const char* path, Device* device) {
  if (*path == '\0') return kErrorFileNotFound;
  int fd = -1;
  if (Error error = Connect(path, &fd)) return error;
  if (Error error = OpenAnswer(fd)) {
    close(fd);
    return error;
  }
  device->fd = fd;
  // Without a notification socket the device still opens; its notification requests then fail.
  int notifyFd = -1;
  if (Connect(std::string(path) + ".notify", &notifyFd) == 0) device->notifyFd = notifyFd;
  return 0;
}

bool PeerHungUp(int fd) {
  pollfd polled{fd, POLLIN | POLLRDHUP, 0};
  return poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

Error DiscardQueuedMessages(Device* device) {
  std::lock_guard lock(device->mutex);
  if (device->hungUp) return kErrorBrokenPipe;
  unsigned char discarded[64];
  for (;;) {
    const ssize_t got = recv(device->fd, discarded, sizeof discarded, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) {
      if (!PeerHungUp(device->fd)) continue;  // an empty message, discarded like the others
      device->hungUp = true;
      return kErrorBrokenPipe;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      device->inputEmpty = true;
      return 0;
    }
    if (errno == EINTR) continue;
    const Error error = ErrorFromErrno(errno);
    if (error == kErrorBrokenPipe) device->hungUp = true;
    return error;
  }
}

}  // namespace qv::platform
