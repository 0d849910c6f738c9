// SPDX-License-Identifier: MIT
// Helpers for the emulator tests: readers from small scenarios, decoded replies, a temporary
// driver directory and clients of the driver socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulated_reader.h"
#include "scenario.h"
#include "unix_socket.h"

namespace qvemu::test {

inline Trace& quietTrace() {
  static Trace trace;
  return trace;
}

inline std::unique_ptr<EmulatedReader> readerFrom(const std::string& readerJson) {
  Scenario scenario = parseScenario(R"({"readers": [)" + readerJson + "]}");
  return std::make_unique<EmulatedReader>(std::move(scenario.readers.at(0)), quietTrace());
}

// A transmission copied out of the reader's buffer, for a test to keep.
struct Sent {
  std::vector<Bytes> frames;
  std::chrono::milliseconds delay{0};
  bool hangup = false;
};

inline std::vector<Bytes> framesOf(const FrameBuffer& buffer) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < buffer.count(); ++i)
    frames.emplace_back(buffer[i].begin(), buffer[i].end());
  return frames;
}

// Feeds the bytes to the reader on `link` and keeps every transmission it sends back.
inline std::vector<Sent> exchange(EmulatedReader& reader, RequestAssembler& link,
                                  const Bytes& wire) {
  std::vector<Sent> sent;
  reader.receive(link, wire, "test", [&](const Transmission& t) {
    sent.push_back({framesOf(t.frames), t.delay, t.hangup});
  });
  return sent;
}

// The reply as the library gathers it: the last frame's status and all data bytes.
inline Reply gather(const std::vector<Sent>& transmissions) {
  Reply reply{0xFF, {}};
  for (const Sent& t : transmissions)
    for (const Bytes& frame : t.frames) {
      reply.status = frame.at(0);
      reply.data.insert(reply.data.end(), frame.begin() + 2, frame.end());
    }
  return reply;
}

// Sends one whole request to the reader on its own link and gathers the answer.
inline Reply ask(EmulatedReader& reader, std::uint8_t code, Bytes payload = {}) {
  RequestAssembler link;
  Bytes wire{code, static_cast<std::uint8_t>(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  return gather(exchange(reader, link, wire));
}

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvemu-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A connected socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // One message, or nullopt when none comes within the time-out; an empty one at end of stream.
  std::optional<Bytes> receive(int timeoutMs = 1000) const {
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Bytes buffer(4096);
    const ssize_t count = recv(fd_, buffer.data(), buffer.size(), 0);
    if (count < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
  }
  void sendBytes(const Bytes& bytes) const {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

inline Socket connectSeqpacket(const std::string& path) {
  return Socket(connectTo(path, SOCK_SEQPACKET));
}

}  // namespace qvemu::test
