// SPDX-License-Identifier: MIT
// A USB reader behind the driver socket: usb/NAME carries frames, usb/NAME.notify carries scan
// notifications (protocol in docs/driver-socket.md).
#pragma once

#include <string>

#include "emulated_reader.h"
#include "event_loop.h"
#include "outgoing_queue.h"

namespace qvemu {

class DriverSocketTransport {
 public:
  static constexpr std::size_t kMessageBytes = 64;  // what one ReadFile of the library takes

  DriverSocketTransport(EmulatedReader& reader, EventLoop& loop, const std::string& usbDirectory);
  ~DriverSocketTransport();
  DriverSocketTransport(const DriverSocketTransport&) = delete;
  DriverSocketTransport& operator=(const DriverSocketTransport&) = delete;

  const std::string& devicePath() const { return path_; }
  bool held() const { return client_ >= 0; }

 private:
  void acceptClient();
  void acceptNotifyClient();
  void dropNotifyConnection();
  void onClientEvents(short revents);
  void readRequest();
  void queue(const Transmission& transmission);
  void pump();
  void release();
  void sendNotification(const Notification& notification);

  EmulatedReader& reader_;
  EventLoop& loop_;
  std::string path_;
  std::string notifyPath_;
  int listener_ = -1;
  int notifyListener_ = -1;
  int client_ = -1;
  int clientProcess_ = -1;
  int notify_ = -1;
  int listenerId_ = 0;
  RequestAssembler assembler_;
  OutgoingQueue pending_;  // one piece per driver message
  EventLoop::TimerId pumpTimer_ = 0;
};

}  // namespace qvemu
