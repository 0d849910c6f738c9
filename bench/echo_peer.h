// SPDX-License-Identifier: MIT
// The floor of the benchmarks: a trivial reader that answers each request frame at once, on a
// pseudo-terminal or a driver socket, and a raw client that does one exchange in one write and
// one read with no library in between.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace qv::bench {

// Answers the reader-information command as a QV7200 does and any other command with status 0
// and its own payload, until destroyed. One peer serves one pseudo-terminal or one device
// socket below `directory` (driver socket only).
class EchoPeer {
 public:
  enum class Transport { kPty, kDriverSocket };
  EchoPeer(Transport transport, const std::string& directory);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  // The path the library opens: "\\.\pts/N" or the socket's path.
  const std::string& devicePath() const { return path_; }

 private:
  void ServePty();
  void ServeSocket();

  Transport transport_;
  int master_ = -1;  // pseudo-terminal master, or the listening socket
  int stopPipe_[2] = {-1, -1};
  std::string path_;
  std::thread thread_;
};

// One exchange without the library: a write of the request frame and blocking reads until the
// whole reply frame (header and announced data) has come.
class RawClient {
 public:
  // Opens the device behind a library device path ("\\.\pts/N" or a socket path).
  explicit RawClient(const std::string& devicePath);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends `frame` (header included) and reads one reply frame; false when it fails.
  bool Exchange(const std::uint8_t* frame, std::size_t size);

 private:
  int fd_ = -1;
  bool socket_ = false;
  std::uint8_t reply_[512] = {};
};

}  // namespace qv::bench
