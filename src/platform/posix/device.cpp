// SPDX-License-Identifier: MIT
// Opening and closing a device: a path beginning with the four characters \\.\ is a serial port,
// every other path the device socket of a USB driver.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <new>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

constexpr char kSerialPrefix[] = "\\\\.\\";
constexpr std::size_t kSerialPrefixLength = 4;

}  // namespace

Error CreateFileA(const char* path, Device** device) {
  if (path == nullptr || device == nullptr) return kErrorInvalidParameter;
  auto* opened = new (std::nothrow) Device;
  if (opened == nullptr) return kErrorNotEnoughMemory;
  Error error = 0;
  try {
    error = std::strncmp(path, kSerialPrefix, kSerialPrefixLength) == 0
                ? OpenSerialPort(path + kSerialPrefixLength, opened)
                : ConnectDriverSocket(path, opened);
  } catch (...) {
    // Resolving the path builds strings; no exception may leave the library.
    if (opened->fd >= 0) close(opened->fd);
    error = kErrorNotEnoughMemory;
  }
  if (error != 0) {
    delete opened;
    return error;
  }
  *device = opened;
  return 0;
}

void CloseHandle(Device* device) {
  if (device == nullptr) return;
  AbortAll(device);
  if (device->notifyFd >= 0) close(device->notifyFd);
  // The kernel keeps a terminal's exclusive flag while its other side is open (a pseudo-terminal's
  // master): drop it, or the next open of the port would be refused.
  if (device->serial) ioctl(device->fd, TIOCNXCL);
  if (device->fd >= 0) close(device->fd);  // releases the lock and the driver's device
  delete device;
}

// On a serial port: wait until the output has gone out. On a driver socket: the messages the
// driver sent that nobody has read yet are late replies, and are discarded.
Error FlushFileBuffers(Device* device) {
  if (device == nullptr) return kErrorInvalidHandle;
  if (!device->serial) return DiscardQueuedMessages(device);
  return tcdrain(device->fd) == 0 ? 0 : ErrorFromErrno(errno);
}

}  // namespace qv::platform
