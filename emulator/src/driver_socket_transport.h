// A USB reader behind the driver socket: usb/NAME carries frames, usb/NAME.notify carries scan
// notifications (protocol in docs/driver-socket.md).
#pragma once

#include <deque>
#include <string>

#include "emulated_reader.h"
#include "event_loop.h"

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
  struct Pending {
    EventLoop::Clock::time_point readyAt;
    std::vector<Bytes> messages;
    bool hangup = false;
  };

  void acceptClient();
  void acceptNotifyClient();
  void dropNotifyConnection();
  void onClientEvents(short revents);
  void readRequest();
  void queue(Transmission transmission);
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
  std::deque<Pending> pending_;
  EventLoop::TimerId pumpTimer_ = 0;
};

// Cuts one reply frame into driver messages: the header and up to 62 data bytes, then 64 each.
std::vector<Bytes> cutIntoMessages(const Bytes& frame);

}  // namespace qvemu
