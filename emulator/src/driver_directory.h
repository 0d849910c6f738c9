// The driver directory in which device sockets and serial-port links are registered.
#pragma once

#include <string>

namespace qvemu {

// $QVLIB_DRIVER_DIR, else $XDG_RUNTIME_DIR/qvlib, else /tmp/qvlib-<uid>.
std::string standardDriverDirectory();

// Creates the directory (mode 0700) with its usb/ and serial/ folders when missing; throws
// std::runtime_error when it cannot, or when the directory belongs to another user.
void prepareDriverDirectory(const std::string& directory);

// Removes a stale socket left by a driver that died; throws if a live driver still serves it.
void claimSocketPath(const std::string& path);

}  // namespace qvemu
