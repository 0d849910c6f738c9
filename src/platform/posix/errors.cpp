// SPDX-License-Identifier: MIT
// The one table from errno values to the Win32 codes that a Windows caller sees for the same
// failure. Every failing system call of the backend is reported through it.
#include <cerrno>

#include "platform/posix/objects.h"

namespace qv::platform {

Error ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
    case ENXIO:  // a device node without a device behind it: the port is not there
    case ENODEV:
    case ECONNREFUSED:  // a socket file that no driver serves: the device is gone
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:  // a terminal held with TIOCEXCL: held by another handle, as Windows says it
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOTTY:  // a terminal call on something that is not a terminal
      return kErrorInvalidFunction;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return kErrorBrokenPipe;
    case ETIMEDOUT:
      return kErrorTimeout;
    case EIO:
      return kErrorIoDevice;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace qv::platform
