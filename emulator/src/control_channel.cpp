// SPDX-License-Identifier: MIT
#include "control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "driver_directory.h"
#include "unix_socket.h"

namespace qvemu {

namespace {

// Runs text commands for several clients at once, entirely from event loop callbacks. Each
// accepted client gets a Connection keyed by its descriptor, which holds its unfinished input and
// its own reader selection. Received bytes collect there until a newline completes a command, and
// its reply is sent before the next line is run. The destructor drops the clients before it closes
// the listener and removes the socket's path.
constexpr std::size_t kMaxLine = 8192;  // longer input is not a command: the client is dropped

void sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

ControlChannel::ControlChannel(ControlCommands& commands, EventLoop& loop, std::string path)
    : commands_(commands), loop_(loop), path_(std::move(path)) {
  // Has to run before listenAt, since a Unix socket cannot be bound to a path that still exists.
  claimSocketPath(path_);
  listener_ = listenAt(path_, SOCK_STREAM);
  loop_.watch(listener_, POLLIN, [this](short) { acceptConnection(); });
}

ControlChannel::~ControlChannel() {
  while (!connections_.empty()) drop(connections_.begin()->first);
  loop_.unwatch(listener_);
  close(listener_);
  unlink(path_.c_str());
}

void ControlChannel::acceptConnection() {
  const int fd = acceptFrom(listener_);
  if (fd < 0) return;
  connections_[fd] = Connection{};
  loop_.watch(fd, POLLIN, [this, fd](short) { readFrom(fd); });
}

void ControlChannel::readFrom(int fd) {
  char buffer[1024];
  const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (count < 0 && errno == EAGAIN) return;
  if (count <= 0) return drop(fd);
  Connection& connection = connections_[fd];
  connection.input.append(buffer, static_cast<std::size_t>(count));
  for (auto end = connection.input.find('\n'); end != std::string::npos;
       end = connection.input.find('\n')) {
    std::string line = connection.input.substr(0, end);
    connection.input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // A client that stops reading loses the rest of a reply rather than stalling the loop.
    sendAll(fd, commands_.run(line, connection.session) + "\n");
  }
  // Complete lines are already taken out, so only the unfinished tail counts: 8192 bytes without a
  // newline are kept, 8193 are not.
  if (connection.input.size() > kMaxLine) drop(fd);
}

// Destroys the client's Connection, so readFrom calls this only as its last step, when it no
// longer uses its reference.
void ControlChannel::drop(int fd) {
  loop_.unwatch(fd);
  close(fd);
  connections_.erase(fd);
}

}  // namespace qvemu
