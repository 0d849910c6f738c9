// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/objects.h"

namespace qv::platform {

std::string DriverDirectory() {
  // An empty variable counts as unset; returned as is, it would make the enumeration's "/usb" a
  // path at the root.
  if (const char* dir = std::getenv("QVLIB_DRIVER_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/qvlib";
  }
  // Per-user name: uid 1000 gets /tmp/qvlib-1000.
  return "/tmp/qvlib-" + std::to_string(getuid());
}

}  // namespace qv::platform
