// SPDX-License-Identifier: MIT
#include "driver_socket_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "driver_directory.h"
#include "unix_socket.h"

namespace qvemu {

namespace {

using Clock = EventLoop::Clock;

constexpr std::uint32_t kOpenGranted = 0;
constexpr std::uint32_t kAccessDenied = 5;

void sendOpenAnswer(int fd, std::uint32_t code) {
  Bytes answer;
  appendLe32(answer, code);
  [[maybe_unused]] const auto sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// True when the peer has closed: a client that closes and opens again at once must find the
// device free, even when the loop has not yet seen the close.
bool peerClosed(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR));
}

}  // namespace

DriverSocketTransport::DriverSocketTransport(EmulatedReader& reader, EventLoop& loop,
                                             const std::string& usbDirectory)
    : reader_(reader),
      loop_(loop),
      path_(usbDirectory + "/" + reader.name()),
      notifyPath_(path_ + ".notify") {
  claimSocketPath(path_);
  claimSocketPath(notifyPath_);
  listener_ = listenAt(path_, SOCK_SEQPACKET);
  try {
    notifyListener_ = listenAt(notifyPath_, SOCK_SEQPACKET);
  } catch (...) {
    close(listener_);
    unlink(path_.c_str());
    throw;
  }
  loop_.watch(listener_, POLLIN, [this](short) { acceptClient(); });
  loop_.watch(notifyListener_, POLLIN, [this](short) { acceptNotifyClient(); });
  listenerId_ = reader_.addListener([this](const Notification& n) { sendNotification(n); });
}

DriverSocketTransport::~DriverSocketTransport() {
  reader_.removeListener(listenerId_);
  release();
  for (int fd : {listener_, notifyListener_}) {
    loop_.unwatch(fd);
    close(fd);
  }
  unlink(path_.c_str());
  unlink(notifyPath_.c_str());
}

void DriverSocketTransport::acceptClient() {
  const int fd = acceptFrom(listener_);
  if (fd < 0) return;
  // Requests the old holder sent before closing still reach the reader.
  while (client_ >= 0 && peerClosed(client_)) readRequest();
  // The device is exclusive, as a USB device opened with share mode 0 is.
  if (client_ >= 0) {
    sendOpenAnswer(fd, kAccessDenied);
    close(fd);
    return;
  }
  sendOpenAnswer(fd, kOpenGranted);
  client_ = fd;
  clientProcess_ = peerProcess(fd);
  assembler_.reset();
  loop_.watch(client_, POLLIN, [this](short revents) { onClientEvents(revents); });
}

void DriverSocketTransport::acceptNotifyClient() {
  const int fd = acceptFrom(notifyListener_);
  if (fd < 0) return;
  if (notify_ >= 0 && peerClosed(notify_)) dropNotifyConnection();
  // Notifications belong to the process holding the device, and it needs only one connection.
  if (client_ < 0 || notify_ >= 0 || peerProcess(fd) != clientProcess_) {
    close(fd);
    return;
  }
  notify_ = fd;
  loop_.watch(notify_, POLLIN, [this](short) {
    char byte;
    const ssize_t got = recv(notify_, &byte, 1, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) dropNotifyConnection();
  });
}

void DriverSocketTransport::dropNotifyConnection() {
  loop_.unwatch(notify_);
  close(notify_);
  notify_ = -1;
}

void DriverSocketTransport::onClientEvents(short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) readRequest();
  if (client_ >= 0 && (revents & POLLOUT)) pump();
}

void DriverSocketTransport::readRequest() {
  std::uint8_t buffer[4096];
  const ssize_t count = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (count < 0 && errno == EAGAIN) return;
  if (count <= 0) return release();
  const auto bytes = std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count));
  reader_.receive(assembler_, bytes, "usb", [this](const Transmission& t) { queue(t); });
  // One message is one frame: a message that ends inside a frame is a broken frame.
  if (assembler_.midFrame()) {
    assembler_.reset();
    if (const Transmission* refusal = reader_.refuseBrokenFrame("usb")) queue(*refusal);
  }
  pump();
}

// Each reply frame goes out as driver messages: the header and up to 62 data bytes, then 64
// each.
void DriverSocketTransport::queue(const Transmission& transmission) {
  const bool delayed = transmission.delay.count() != 0;
  pending_.push(delayed ? Clock::now() + transmission.delay : OutgoingQueue::kAtOnce,
                transmission.hangup);
  for (std::size_t i = 0; i < transmission.frames.count(); ++i) {
    const auto frame = transmission.frames[i];
    for (std::size_t offset = 0; offset < frame.size(); offset += kMessageBytes)
      pending_.addPiece(frame.subspan(offset, std::min(kMessageBytes, frame.size() - offset)));
  }
}

void DriverSocketTransport::pump() {
  loop_.cancel(pumpTimer_);
  pumpTimer_ = 0;
  bool blocked = false;
  while (!pending_.empty() && !blocked) {
    const OutgoingQueue::Entry& front = pending_.front();
    if (front.readyAt != OutgoingQueue::kAtOnce && front.readyAt > Clock::now()) {
      pumpTimer_ = loop_.at(front.readyAt, [this] { pump(); });
      break;
    }
    if (front.hangup) return release();
    const auto message = pending_.unsent();
    if (!message.empty() &&
        send(client_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      if (errno != EAGAIN) return release();
      blocked = true;
      break;
    }
    pending_.markSent(message.size());
  }
  loop_.setEvents(client_, blocked ? POLLIN | POLLOUT : POLLIN);
}

// The client closed the device, or the driver dropped it: the next client may open it.
void DriverSocketTransport::release() {
  loop_.cancel(pumpTimer_);
  pumpTimer_ = 0;
  pending_.clear();
  assembler_.reset();
  for (int* fd : {&client_, &notify_}) {
    if (*fd < 0) continue;
    loop_.unwatch(*fd);
    close(*fd);
    *fd = -1;
  }
  clientProcess_ = -1;
}

void DriverSocketTransport::sendNotification(const Notification& notification) {
  if (notify_ < 0) return;  // nobody waits for notifications: the driver drops them
  const Bytes record = notification.record();
  [[maybe_unused]] const auto sent =
      send(notify_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace qvemu
