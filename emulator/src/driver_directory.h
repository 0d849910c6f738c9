// SPDX-License-Identifier: MIT
// The driver directory in which device sockets and serial-port links are registered.
#pragma once

#include <string>
#include <vector>

namespace qvemu {

// $QVLIB_DRIVER_DIR, else $XDG_RUNTIME_DIR/qvlib, else /tmp/qvlib-<uid>.
std::string standardDriverDirectory();

// Creates the directory (mode 0700) with its usb/ and serial/ folders when missing; throws
// std::runtime_error when it cannot, or when the directory belongs to another user. Returns the
// folders it created, outermost first.
std::vector<std::string> prepareDriverDirectory(const std::string& directory);

// Removes those of `folders` (as prepareDriverDirectory returned them) that are empty, innermost
// first: a folder another driver has put entries in stays.
void removeEmptyFolders(const std::vector<std::string>& folders);

// Removes a stale socket left by a driver that died; throws if a live driver still serves it.
void claimSocketPath(const std::string& path);

// Removes a stale serial-port link left by a driver that died; throws if it links to a terminal
// that still exists, since another driver then serves that name.
void claimSerialLink(const std::string& path);

// Removes the link at `path` only if it still leads to `terminal`: a link that another driver
// has put there since is not ours to remove.
void removeOwnSerialLink(const std::string& path, const std::string& terminal);

}  // namespace qvemu
