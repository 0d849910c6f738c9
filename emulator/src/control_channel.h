// SPDX-License-Identifier: MIT
// The control socket: a Unix stream socket taking one command a line from any number of clients.
#pragma once

#include <map>
#include <string>

#include "control_commands.h"
#include "event_loop.h"

namespace qvemu {

class ControlChannel {
 public:
  ControlChannel(ControlCommands& commands, EventLoop& loop, std::string path);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  const std::string& path() const { return path_; }

 private:
  struct Connection {
    std::string input;
    ControlCommands::Session session;
  };

  void acceptConnection();
  void readFrom(int fd);
  void drop(int fd);

  ControlCommands& commands_;
  EventLoop& loop_;
  std::string path_;
  int listener_ = -1;
  std::map<int, Connection> connections_;
};

}  // namespace qvemu
