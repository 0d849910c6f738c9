// SPDX-License-Identifier: MIT
#include "echo_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qv::bench {
namespace {

// Answers small binary frames on a background thread, over a pseudo-terminal or a sequenced-packet
// Unix socket, and provides a blocking client for the same frames. A frame is a command or status
// byte, a length byte and that many data bytes. The constructor prepares the endpoint and its path
// before it starts the thread, whose loop reads a request, builds the reply with Answer and sends
// it. The stop pipe is the only signal to that thread, and the descriptors stay open until it has
// been joined.
constexpr std::uint8_t kReaderInfoCommand = 0x00;
// Family name, two bytes, firmware version 7, and the rest of the 13-byte record.
constexpr std::uint8_t kReaderInfo[] = {'Q', 'V', '7', '2', '0', '0', 0, 0, 7, 0, 1, 2, 3};
constexpr std::size_t kSocketMessage = 64;

// Frames are binary: without raw mode the terminal would echo bytes, translate line ends and hold
// input back until a newline.
void MakeRaw(int fd) {
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
}

// The reply frame to one request frame; returns its size.
std::size_t Answer(const std::uint8_t* request, std::uint8_t* reply) {
  const std::uint8_t command = request[0] & 0x7F;
  const std::uint8_t* data = request + 2;
  std::size_t count = request[1];
  // A set high bit means more frames follow, so the payload is dropped and the reply is the bare
  // header 7F 00.
  if ((request[0] & 0x80) != 0) {
    reply[0] = 0x7F;  // send the next frame
    reply[1] = 0;
    return 2;
  }
  if (command == kReaderInfoCommand) {
    data = kReaderInfo;
    count = sizeof kReaderInfo;
  }
  reply[0] = 0;
  reply[1] = static_cast<std::uint8_t>(count);
  std::memmove(reply + 2, data, count);
  // The length byte limits data to 255, so a reply has at most 257 bytes and fits the callers'
  // 260-byte buffers.
  return count + 2;
}

// Reads exactly `size` bytes, waiting on `stop` too; false at the end or on a stop.
bool ReadExactly(int fd, int stop, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // Reading before polling saves a system call when the bytes are already there.
    const ssize_t n = read(fd, into + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // errno means something only after a negative result, hence the test for zero first.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd polled[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    poll(polled, 2, -1);
    // The stop byte is left in the pipe, so the caller's own poll sees it too.
    if (polled[1].revents != 0) return false;
  }
  return true;
}

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) {
      // The master is non-blocking, so a full terminal buffer gives EAGAIN and the write is tried
      // again at once.
      if (n < 0 && errno == EAGAIN) continue;
      return;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

EchoPeer::EchoPeer(Transport transport, const std::string& directory) : transport_(transport) {
  if (pipe(stopPipe_) != 0) throw std::runtime_error("pipe");
  if (transport == Transport::kPty) {
    int slave = -1;
    char name[64] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("pty");
    MakeRaw(master_);
    MakeRaw(slave);
    close(slave);  // the library opens it by name
    // A blocking read could not be woken by the stop pipe; with this flag ReadExactly waits in
    // poll on both.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    // Skips the five characters of "/dev/": "/dev/pts/3" becomes "\\.\pts/3".
    path_ = std::string("\\\\.\\") + (name + 5);  // below /dev
    thread_ = std::thread([this] { ServePty(); });
    return;
  }
  mkdir(directory.c_str(), 0700);
  mkdir((directory + "/usb").c_str(), 0700);
  path_ = directory + "/usb/echo";
  // A socket file left by an earlier run would make bind fail.
  unlink(path_.c_str());
  master_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (bind(master_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(master_, 4) != 0) {
    throw std::runtime_error("driver socket");
  }
  thread_ = std::thread([this] { ServeSocket(); });
}

EchoPeer::~EchoPeer() {
  const char stop = 1;
  if (write(stopPipe_[1], &stop, 1) != 1) std::abort();
  // The thread uses the descriptors closed below, so it must have ended first.
  thread_.join();
  close(master_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  if (transport_ == Transport::kDriverSocket) unlink(path_.c_str());
}

void EchoPeer::ServePty() {
  std::uint8_t request[260];
  std::uint8_t reply[260];
  for (;;) {
    if (!ReadExactly(master_, stopPipe_[0], request, 2)) {
      // The other side closed: wait for the next open of the slave, or the stop.
      pollfd polled{stopPipe_[0], POLLIN, 0};
      // The one-millisecond timeout paces the retries, as a read on a master whose slave is closed
      // fails at once.
      if (poll(&polled, 1, 1) == 1) return;
      continue;
    }
    if (request[1] != 0 && !ReadExactly(master_, stopPipe_[0], request + 2, request[1])) continue;
    WriteAll(master_, reply, Answer(request, reply));
  }
}

// Serves one client at a time; others wait in the listen queue until it disconnects.
void EchoPeer::ServeSocket() {
  std::uint8_t request[260];
  std::uint8_t reply[260];
  for (;;) {
    pollfd polled[2] = {{master_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    poll(polled, 2, -1);
    if (polled[1].revents != 0) return;
    const int client = accept4(master_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const std::uint8_t granted[4] = {};
    // RawClient takes the connection as open only after four bytes of which the first is zero.
    // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE.
    send(client, granted, sizeof granted, MSG_NOSIGNAL);
    for (;;) {
      pollfd waited[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      poll(waited, 2, -1);
      if (waited[1].revents != 0) {
        close(client);
        return;
      }
      // The socket type keeps message boundaries, so one recv yields one whole request.
      const ssize_t got = recv(client, request, sizeof request, 0);
      // Covers a closed connection (0), an error (-1) and a message too short for a header.
      if (got < 2) break;
      const std::size_t size = Answer(request, reply);
      // A 130-byte reply leaves as messages of 64, 64 and 2 bytes.
      for (std::size_t at = 0; at < size; at += kSocketMessage) {
        send(client, reply + at, std::min(kSocketMessage, size - at), MSG_NOSIGNAL);
      }
    }
    close(client);
  }
}

RawClient::RawClient(const std::string& devicePath) {
  if (devicePath.rfind("\\\\.\\", 0) == 0) {
    // Undoes the peer's naming: "\\.\pts/3" opens "/dev/pts/3".
    fd_ = open(("/dev/" + devicePath.substr(4)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) MakeRaw(fd_);
    return;
  }
  socket_ = true;
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, devicePath.c_str(), sizeof address.sun_path - 1);
  std::uint8_t answer[4] = {1};
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      recv(fd_, answer, sizeof answer, 0) != 4 || answer[0] != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Exchange(const std::uint8_t* frame, std::size_t size) {
  if (write(fd_, frame, size) != static_cast<ssize_t>(size)) return false;
  std::size_t got = 0;
  std::size_t want = 2;
  while (got < want) {
    const ssize_t n = socket_ ? recv(fd_, reply_ + got, sizeof reply_ - got, 0)
                              : read(fd_, reply_ + got, sizeof reply_ - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    // The target is two bytes until the header is in: a reply starting 00 0D raises it to 15.
    // Replies above 64 bytes take several socket messages, hence the loop.
    if (got >= 2) want = 2 + reply_[1];
  }
  return true;
}

}  // namespace qv::bench
