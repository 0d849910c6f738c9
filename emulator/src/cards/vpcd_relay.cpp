// SPDX-License-Identifier: MIT
#include "cards/vpcd_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qvemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kPowerOff = 0;
constexpr std::uint8_t kPowerOn = 1;
constexpr std::uint8_t kGetAtr = 4;

// Milliseconds left until `deadline`, at least 0.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitFor(int socket, short events, Clock::time_point deadline) {
  pollfd entry{socket, events, 0};
  int ready;
  do {
    ready = poll(&entry, 1, millisecondsUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & events) != 0;
}

}  // namespace

VpcdRelay::VpcdRelay(std::uint32_t ipv4, std::uint16_t port) : ipv4_(ipv4), port_(port) {}

VpcdRelay::~VpcdRelay() {
  disconnect();
}

std::unique_ptr<VpcdRelay> VpcdRelay::fromAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("a relay is HOST:PORT");
  std::string host = address.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
    throw std::invalid_argument("relay host \"" + host + "\": give an IPv4 address");
  const std::string portText = address.substr(colon + 1);
  std::size_t used = 0;
  unsigned long port = 0;
  try {
    port = std::stoul(portText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != portText.size() || port == 0 || port > 0xFFFF)
    throw std::invalid_argument("relay port \"" + portText + "\": 1 to 65535");
  return std::make_unique<VpcdRelay>(ntohl(parsed.s_addr), static_cast<std::uint16_t>(port));
}

std::optional<Bytes> VpcdRelay::respond(const Bytes& command) {
  // A command of one byte would read as a control message; no APDU is that short.
  if (command.size() < 2) return std::nullopt;
  if (!connectAndPowerOn() || !sendMessage(command)) {
    disconnect();
    return std::nullopt;
  }
  auto response = receiveMessage();
  if (!response) disconnect();
  return response;
}

void VpcdRelay::powerDown() {
  if (socket_ >= 0 && powered_ && !sendMessage({kPowerOff})) disconnect();
  powered_ = false;
}

bool VpcdRelay::connectAndPowerOn() {
  if (socket_ < 0) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    peer.sin_addr.s_addr = htonl(ipv4_);
    const int started = connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (started < 0 && errno != EINPROGRESS) return false;
    if (started < 0 && !waitFor(socket_, POLLOUT, Clock::now() + kConnectWait)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0) return false;
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    powered_ = false;
  }
  if (powered_) return true;
  // Power on, then ask for the ATR: its answer shows that a card emulator is listening.
  if (!sendMessage({kPowerOn}) || !sendMessage({kGetAtr}) || !receiveMessage()) return false;
  powered_ = true;
  return true;
}

bool VpcdRelay::sendMessage(const Bytes& message) {
  if (message.size() > 0xFFFF) return false;
  Bytes wire{static_cast<std::uint8_t>(message.size() >> 8),
             static_cast<std::uint8_t>(message.size())};
  wire.insert(wire.end(), message.begin(), message.end());
  const auto deadline = Clock::now() + kAnswerWait;
  std::size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t count = send(socket_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(socket_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<Bytes> VpcdRelay::receiveMessage() {
  const auto deadline = Clock::now() + kAnswerWait;
  std::uint8_t length[2];
  if (!receiveExactly(length, 2, deadline)) return std::nullopt;
  Bytes message(static_cast<std::size_t>(length[0] << 8 | length[1]));
  if (!receiveExactly(message.data(), message.size(), deadline)) return std::nullopt;
  return message;
}

bool VpcdRelay::receiveExactly(std::uint8_t* into, std::size_t count, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = recv(socket_, into + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(socket_, POLLIN, deadline)) return false;
    } else {
      return false;  // closed by the peer, or failed
    }
  }
  return true;
}

void VpcdRelay::disconnect() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  powered_ = false;
}

}  // namespace qvemu
