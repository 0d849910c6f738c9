// SPDX-License-Identifier: MIT
// Unix-domain socket helpers for the driver socket and the control channel.
#pragma once

#include <string>

namespace qvemu {

// A non-blocking listening socket bound to path (SOCK_SEQPACKET or SOCK_STREAM); throws
// std::runtime_error on failure.
int listenAt(const std::string& path, int type);
// A blocking connection to path, or -1 with errno set.
int connectTo(const std::string& path, int type);
// True when something accepts connections at path.
bool socketIsServed(const std::string& path);
// Accepts one pending connection as a non-blocking socket, or returns -1.
int acceptFrom(int listener);
// The process id of the peer of a connected socket, or -1.
int peerProcess(int fd);

}  // namespace qvemu
