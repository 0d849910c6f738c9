// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "qvemu/emulator.h"
#include "support.h"

namespace qvemu {
namespace {

constexpr const char* kScenario = R"({"readers": [{"name": "serial8800", "family": "QV8800",
  "transports": ["serial"],
  "field": [{"type": "qtag", "id": "00000001",
             "bands": {"0": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                       "1": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                       "2": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"}}]}]})";

// The library's side of the serial line: the terminal opened raw.
class Terminal {
 public:
  explicit Terminal(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
  }
  ~Terminal() { close(fd_); }
  bool isOpen() const { return fd_ >= 0; }
  void write(const Bytes& bytes) const {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `count` bytes came or nothing arrives for timeoutMs; -1 in the result's size
  // is not possible, a hang-up ends the read early.
  Bytes read(std::size_t count, int timeoutMs = 1000) const {
    Bytes out;
    while (out.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) <= 0) break;
      std::uint8_t buffer[512];
      const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  bool hungUp() const {
    std::uint8_t byte;
    return ::read(fd_, &byte, 1) <= 0;
  }

 private:
  int fd_;
};

class PtyTransportTest : public ::testing::Test {
 protected:
  void serve(unsigned baud = 0) {
    ServeOptions options;
    options.driverDirectory = dir.path();
    options.baud = baud;
    emulator.start(options);
  }
  std::string terminalPath() const {
    return std::filesystem::read_symlink(dir.path() + "/serial/serial8800");
  }

  test::TempDirectory dir;
  Emulator emulator = Emulator::fromJson(kScenario);
};

TEST_F(PtyTransportTest, SerialLinkIsRegisteredAndAnswersFrames) {
  serve();
  const std::string target = terminalPath();
  ASSERT_EQ(target.rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(emulator.devicePath("serial8800", Transport::kSerial), "\\\\.\\" + target.substr(5));

  Terminal line(target);
  ASSERT_TRUE(line.isOpen());
  line.write({0x55, 0x01, 0xAA, 0x00, 0x00});
  const Bytes reply = line.read(2 + 15);
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x00, 0x00, 0x00, 0x0D}));
  EXPECT_EQ(std::string(reply.begin() + 4, reply.begin() + 10), "QV8800");

  emulator.stop();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/serial/serial8800"));
}

TEST_F(PtyTransportTest, StrayByteIsDroppedAfterTheLineFallsQuiet) {
  serve();
  Terminal line(terminalPath());
  line.write({0x00});
  EXPECT_TRUE(line.read(1, 300).empty());
  line.write({0x00, 0x00});
  EXPECT_EQ(line.read(15).size(), 15u);
}

TEST_F(PtyTransportTest, BaudRateThrottlesTheReply) {
  serve(9600);  // 1.04 ms a byte
  Terminal line(terminalPath());
  const auto start = std::chrono::steady_clock::now();
  line.write({0x41, 0x00});
  EXPECT_EQ(line.read(110).size(), 110u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Every byte of the exchange takes its 10 bit times, and a reply byte is there only once it has
// crossed the wire: at 1200 baud the first reply byte comes after 3 bytes of wire (25 ms), the
// whole 15-byte reply after 17 (141.7 ms). The emulator counts the terminal's own crossing (its
// fastest, measured when the terminal is made) as wire time, so against this clock a byte may
// come by a crossing's variation early: well under half a millisecond.
TEST_F(PtyTransportTest, ReplyBytesComeAtTheEndOfTheirWireTime) {
  constexpr auto kCrossingAllowance = std::chrono::microseconds(500);
  serve(1200);
  Terminal line(terminalPath());
  const auto start = std::chrono::steady_clock::now();
  line.write({0x00, 0x00});
  EXPECT_EQ(line.read(1, 1000).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(25000) - kCrossingAllowance);
  EXPECT_EQ(line.read(14, 1000).size(), 14u);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(141600) - kCrossingAllowance);
}

TEST_F(PtyTransportTest, HangupReplacesTheTerminal) {
  serve();
  const std::string before = terminalPath();
  Terminal line(before);
  emulator.injectFault("serial8800", FaultKind::kHangup);
  line.write({0x00, 0x00});
  line.read(1, 300);
  EXPECT_TRUE(line.hungUp());
  const std::string after = terminalPath();
  EXPECT_EQ(emulator.devicePath("serial8800", Transport::kSerial), "\\\\.\\" + after.substr(5));
  Terminal next(after);
  next.write({0x00, 0x00});
  EXPECT_EQ(next.read(15).size(), 15u);
}

}  // namespace
}  // namespace qvemu
