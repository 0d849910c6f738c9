// SPDX-License-Identifier: MIT
// Serial ports against a real pseudo-terminal: the exclusive open, the DCB mapping to termios and
// the emulated COMMTIMEOUTS that end a read or write short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Uses both ends of a pseudo-terminal: the port functions open the slave side by its "\\.\pts/N"
// path, while the test plays the remote device on master_ and inspects the line settings through
// slave_. Most transfer tests call OpenRaw first, then SetReadTimeouts, then Send and Read; the
// order matters because the later helpers use the device_ and event_ that OpenRaw creates. Elapsed
// times are cut to whole milliseconds and compared with generous bounds, so that a loaded machine
// does not fail a test.
std::uint64_t ElapsedMs(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Owns both terminal ends, the open port and its event. A test that closes one of them early has
// to reset the member to its empty value, since TearDown closes whatever is still set.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    portName_ = std::string(name).substr(5);  // "pts/N" below /dev
    // For "pts/3" this gives the path \\.\pts/3.
    path_ = "\\\\.\\" + portName_;
  }
  void TearDown() override {
    if (device_ != nullptr) CloseHandle(device_);
    if (event_ != nullptr) CloseEvent(event_);
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  // Opens the port and gives it the reader's line settings, as the library's open does.
  void OpenRaw() {
    ASSERT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
    CommState dcb;
    // Reads the current state first, so that SetCommState changes only the three fields assigned
    // below and hands the others back as they were.
    ASSERT_EQ(GetCommState(device_, &dcb), 0u);
    dcb.baudRate = 57600;
    dcb.byteSize = 8;
    dcb.fBinary = true;
    ASSERT_EQ(SetCommState(device_, dcb), 0u);
    ASSERT_EQ(CreateEventA(true, false, &event_), 0u);
    // ReadFile and WriteFile signal completion through this event, so it must exist before the
    // first transfer.
    overlapped_.event = event_;
  }

  // The total read time is multiplier times the requested bytes plus constant, in milliseconds; 0
  // for the interval turns the gap check off. Writes get a constant of 100 ms whatever is passed
  // here.
  void SetReadTimeouts(std::uint32_t interval, std::uint32_t multiplier, std::uint32_t constant) {
    CommTimeouts timeouts;
    timeouts.readIntervalTimeout = interval;
    timeouts.readTotalTimeoutMultiplier = multiplier;
    timeouts.readTotalTimeoutConstant = constant;
    timeouts.writeTotalTimeoutConstant = 100;
    ASSERT_EQ(SetCommTimeouts(device_, timeouts), 0u);
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    // What is written to the master side arrives as received data on the port.
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // One read, completed as the link completes it; returns the byte count.
  std::uint32_t Read(std::uint8_t* buffer, std::uint32_t size) {
    EXPECT_EQ(ReadFile(device_, buffer, size, &overlapped_), 0u);
    // A wait of 0 does not block, so it passes only if ReadFile had signalled the event before it
    // returned.
    EXPECT_EQ(WaitForSingleObject(event_, 0), kWaitObject0) << "a serial read completes at once";
    std::uint32_t count = 0;
    // A time-out is no error: the result is still 0 and only the count is short, down to 0 bytes.
    EXPECT_EQ(GetOverlappedResult(device_, &overlapped_, &count, true), 0u);
    return count;
  }

  int master_ = -1;
  // Held open by the test itself, so the slave side stays in use while the port is closed or
  // reopened.
  int slave_ = -1;
  std::string portName_;
  std::string path_;
  Device* device_ = nullptr;
  Event* event_ = nullptr;
  Overlapped overlapped_;
};

TEST_F(SerialPortTest, second_open_is_refused_until_the_first_closes) {
  ASSERT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
  Device* second = nullptr;
  EXPECT_EQ(CreateFileA(path_.c_str(), &second), kErrorAccessDenied);
  CloseHandle(device_);
  // Keeps TearDown from closing the handle again if the reopen below fails.
  device_ = nullptr;
  EXPECT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
}

TEST_F(SerialPortTest, names_that_are_not_terminals_below_dev_are_refused) {
  // Malformed names give kErrorInvalidName; well-formed names that lead to no usable terminal give
  // kErrorFileNotFound. The second entry would come out at /dev/null if its ".." parts were
  // followed, and is refused by its form.
  const struct {
    std::string path;
    Error error;
  } cases[] = {
      {"\\\\.\\", kErrorInvalidName},
      {"\\\\.\\" + portName_ + "/../../null", kErrorInvalidName},
      {"\\\\.\\../etc/passwd", kErrorInvalidName},
      {"\\\\.\\null", kErrorFileNotFound},   // a character device, but no terminal
      {"\\\\.\\loop0", kErrorFileNotFound},  // a block device is never opened
      {"\\\\.\\ttyNoSuchPort", kErrorFileNotFound},
      {"\\\\.\\stdin", kErrorFileNotFound},  // a link that leads out of /dev
  };
  for (const auto& c : cases) {
    Device* device = nullptr;
    EXPECT_EQ(CreateFileA(c.path.c_str(), &device), c.error) << c.path;
    // A refused open must leave the output pointer null, so the caller has nothing to close.
    EXPECT_EQ(device, nullptr) << c.path;
  }
}

// A terminal of another name below /dev, as a Bluetooth serial port (/dev/rfcomm0) is: the
// test's pseudo-terminal bound to a second name.
TEST_F(SerialPortTest, terminal_of_any_name_below_dev_opens) {
  // The process id keeps test runs at the same time from using the same name.
  const std::string name = "rfcomm-qvlib-" + std::to_string(getpid());
  const std::string node = "/dev/" + name;
  // A bind mount needs an existing target, so an empty file is made first. Creating it and
  // mounting over it take privileges that many environments lack, hence the skips.
  const int placeholder = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (placeholder < 0) GTEST_SKIP() << "cannot make a name below /dev here";
  close(placeholder);
  if (mount(("/dev/" + portName_).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    unlink(node.c_str());
    GTEST_SKIP() << "cannot bind a terminal to a name below /dev here";
  }
  Device* device = nullptr;
  // The result is kept and checked only after the cleanup, so a failed open still leaves no mount
  // or file behind.
  const Error opened = CreateFileA(("\\\\.\\" + name).c_str(), &device);
  // The order is fixed: an open handle would keep the mount busy, and a name that is still a mount
  // point cannot be unlinked.
  if (device != nullptr) CloseHandle(device);
  umount(node.c_str());
  unlink(node.c_str());
  EXPECT_EQ(opened, 0u);
  EXPECT_TRUE(IsSerialPortName(name.c_str(), name.size()));
}

TEST_F(SerialPortTest, reader_settings_give_a_raw_57600_8n1_line) {
  OpenRaw();
  CommState dcb;
  ASSERT_EQ(GetCommState(device_, &dcb), 0u);
  EXPECT_EQ(dcb.baudRate, 57600u);
  EXPECT_EQ(dcb.byteSize, 8);
  EXPECT_EQ(dcb.parity, kNoParity);
  EXPECT_EQ(dcb.stopBits, kOneStopBit);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutxCtsFlow);

  termios t{};
  // Asks the terminal itself through the test's own descriptor, so the check does not rest on
  // GetCommState agreeing with SetCommState.
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);  // 0x11, 0x13 and 0x0D pass unchanged
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
}

TEST_F(SerialPortTest, unchanged_state_round_trips_every_termios_field) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  before.c_cc[VEOF] = 0x05;  // fields the DCB does not name
  before.c_iflag |= IUTF8;
  cfsetspeed(&before, B9600);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
  // Read back because the kernel may adjust what it is given; the comparison below needs the
  // values it really holds.
  ASSERT_EQ(tcgetattr(slave_, &before), 0);

  ASSERT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
  CommState dcb;
  ASSERT_EQ(GetCommState(device_, &dcb), 0u);
  EXPECT_EQ(dcb.baudRate, 9600u);
  EXPECT_FALSE(dcb.fBinary);  // a cooked terminal stays cooked
  // Writes back exactly what was read. Fields that CommState cannot express, such as the VEOF
  // character, must then come from the terminal's current settings.
  ASSERT_EQ(SetCommState(device_, dcb), 0u);

  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
}

TEST_F(SerialPortTest, settings_the_line_cannot_give_are_refused) {
  ASSERT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
  CommState dcb;
  ASSERT_EQ(GetCommState(device_, &dcb), 0u);
  // Each copy changes a single field of a state the port itself reported, so the refusal can only
  // come from that field.
  CommState badRate = dcb;
  badRate.baudRate = 12345;
  CommState dsrFlow = dcb;
  dsrFlow.fOutxDsrFlow = true;
  CommState badSize = dcb;
  badSize.byteSize = 9;
  for (const CommState& state : {badRate, dsrFlow, badSize}) {
    EXPECT_EQ(SetCommState(device_, state), kErrorInvalidParameter);
  }
}

TEST_F(SerialPortTest, timeouts_are_kept_as_set) {
  ASSERT_EQ(CreateFileA(path_.c_str(), &device_), 0u);
  // Five different values, so that two swapped fields would show up in the comparison.
  const CommTimeouts set{200, 100, 2000, 50, 500};
  ASSERT_EQ(SetCommTimeouts(device_, set), 0u);
  CommTimeouts got;
  ASSERT_EQ(GetCommTimeouts(device_, &got), 0u);
  EXPECT_EQ(std::memcmp(&got, &set, sizeof got), 0);
}

TEST_F(SerialPortTest, read_of_bytes_that_are_there_completes_whole) {
  OpenRaw();
  SetReadTimeouts(100, 100, 1000);
  // A cooked terminal would act on these bytes: flow control for 0x11 and 0x13, carriage return
  // translation for 0x0D and erase for 0x7F.
  Send({0x11, 0x13, 0x0D, 0x7F});
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(Read(buffer, 4), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4),
            (std::vector<std::uint8_t>{0x11, 0x13, 0x0D, 0x7F}));
}

TEST_F(SerialPortTest, interval_timeout_ends_a_read_short_after_the_last_byte) {
  OpenRaw();
  // The total is 10 * 0 + 5000 = 5000 ms, while the interval ends the read about 50 ms after the
  // third byte. The 2500 ms bound lies well between the two.
  SetReadTimeouts(50, 0, 5000);
  Send({1, 2, 3});
  std::uint8_t buffer[10] = {};
  const auto start = Clock::now();
  EXPECT_EQ(Read(buffer, 10), 3u);
  EXPECT_LT(ElapsedMs(start), 2500u) << "the interval, not the total, ends it";
}

TEST_F(SerialPortTest, interval_timeout_does_not_run_before_the_first_byte) {
  OpenRaw();
  // The first byte comes after about 150 ms, far beyond the 20 ms interval. A read that counted
  // the interval from its start would return 0 bytes.
  SetReadTimeouts(20, 0, 3000);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Send({9, 8});
  });
  std::uint8_t buffer[2] = {};
  EXPECT_EQ(Read(buffer, 2), 2u);
  // The thread uses the fixture's master_ and must have ended before TearDown closes it.
  late.join();
}

TEST_F(SerialPortTest, total_timeout_counts_multiplier_per_byte_plus_constant) {
  OpenRaw();
  SetReadTimeouts(0, 40, 100);  // 5 bytes: 300 ms
  std::uint8_t buffer[5] = {};
  const auto start = Clock::now();
  // No byte is sent, so only the total can end the read: 5 * 40 + 100 = 300 ms. The bound of 290
  // leaves a little room for rounding.
  EXPECT_EQ(Read(buffer, 5), 0u);
  EXPECT_GE(ElapsedMs(start), 290u);
}

TEST_F(SerialPortTest, total_timeout_keeps_the_bytes_that_came) {
  OpenRaw();
  SetReadTimeouts(0, 0, 600);  // well past the trickle's 60 ms, even on a loaded machine
  std::thread trickle([&] {
    for (std::uint8_t b = 1; b <= 3; ++b) {
      Send({b});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::uint8_t buffer[8] = {};
  // Eight bytes are asked for and three come, so the read lasts the full 600 ms and then returns
  // those three instead of failing.
  EXPECT_EQ(Read(buffer, 8), 3u);
  trickle.join();
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SerialPortTest, maxdword_interval_without_totals_returns_at_once) {
  OpenRaw();
  // This combination means "return what is already there": nothing was sent, so the read gives 0
  // bytes without waiting.
  SetReadTimeouts(0xFFFFFFFF, 0, 0);
  std::uint8_t buffer[8] = {};
  const auto start = Clock::now();
  EXPECT_EQ(Read(buffer, 8), 0u);
  EXPECT_LT(ElapsedMs(start), 1000u);
}

TEST_F(SerialPortTest, write_goes_out_whole_and_a_stalled_write_ends_short) {
  OpenRaw();
  SetReadTimeouts(0, 0, 0);  // writes: no multiplier, constant 100 ms
  const std::uint8_t frame[] = {0x55, 0x01, 0xAA};
  ASSERT_EQ(WriteFile(device_, frame, sizeof frame, &overlapped_), 0u);
  std::uint32_t count = 0;
  ASSERT_EQ(GetOverlappedResult(device_, &overlapped_, &count, true), 0u);
  EXPECT_EQ(count, 3u);
  std::uint8_t got[3] = {};
  // The bytes must reach the other end unchanged, which relies on OpenRaw having turned output
  // processing off.
  ASSERT_EQ(read(master_, got, sizeof got), 3);
  EXPECT_EQ(std::memcmp(got, frame, 3), 0);

  // Nobody reads the other end: the terminal's buffer fills and the time-out ends the write.
  const std::vector<std::uint8_t> flood(4 << 20, 0x42);
  ASSERT_EQ(
      WriteFile(device_, flood.data(), static_cast<std::uint32_t>(flood.size()), &overlapped_), 0u);
  ASSERT_EQ(GetOverlappedResult(device_, &overlapped_, &count, true), 0u);
  EXPECT_LT(count, flood.size());
}

TEST_F(SerialPortTest, purge_discards_received_bytes) {
  OpenRaw();
  SetReadTimeouts(0, 0, 100);
  Send({1, 2, 3, 4});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the bytes reach the port
  ASSERT_EQ(PurgeComm(device_, kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear), 0u);
  std::uint8_t buffer[4] = {};
  // With nothing left to read, this waits out the 100 ms constant and returns 0 bytes.
  EXPECT_EQ(Read(buffer, 4), 0u);
}

// A read takes what the line has into the port's receive queue: what it does not return is kept
// for the next read, in order, and a purge drops it with the rest.
TEST_F(SerialPortTest, bytes_beyond_a_read_wait_for_the_next_read_until_a_purge) {
  OpenRaw();
  SetReadTimeouts(0, 0, 100);
  Send({1, 2, 3, 4, 5});
  // Gives all five bytes time to arrive, so that the first read can take more from the line than
  // the two it returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint8_t buffer[4] = {};
  ASSERT_EQ(Read(buffer, 2), 2u);
  // The first read returned 1 and 2, this one must return 3 and 4, and only byte 5 is left for the
  // purge to drop.
  EXPECT_EQ(Read(buffer, 2), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 2), (std::vector<std::uint8_t>{3, 4}));
  ASSERT_EQ(PurgeComm(device_, kPurgeRxClear), 0u);
  EXPECT_EQ(Read(buffer, 1), 0u) << "the queued byte 5 outlived the purge";
}

// A purge leaves the input empty, so the next read waits before it tries: bytes that came after
// the purge must still be read, also by a read whose time-outs return at once.
TEST_F(SerialPortTest, bytes_that_come_after_a_purge_are_read) {
  struct Case {
    std::uint32_t interval;
    std::uint32_t constant;
  };
  // The first case returns at once, the second waits up to 100 ms for data.
  for (const Case c : {Case{0xFFFFFFFF, 0}, Case{0, 100}}) {
    OpenRaw();
    SetReadTimeouts(c.interval, 0, c.constant);
    ASSERT_EQ(PurgeComm(device_, kPurgeRxClear), 0u);
    Send({7, 8});
    // The first case does not wait for data, so the bytes have to be at the port before the read
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint8_t buffer[2] = {};
    EXPECT_EQ(Read(buffer, 2), 2u) << "interval " << c.interval;
    EXPECT_EQ(buffer[1], 8);
    // The next round's OpenRaw opens the same port, which is exclusive, and overwrites both
    // members, so the handle and the event are released here.
    CloseHandle(device_);
    device_ = nullptr;
    CloseEvent(event_);
    event_ = nullptr;
  }
}

TEST_F(SerialPortTest, read_on_a_port_whose_other_end_closed_fails_at_once) {
  OpenRaw();
  SetReadTimeouts(0, 0, 5000);
  close(master_);
  // Stops TearDown from closing the same descriptor number a second time.
  master_ = -1;
  std::uint8_t buffer[4] = {};
  const auto start = Clock::now();
  // Calls ReadFile directly because the Read helper expects success. The failure must come well
  // before the 5000 ms total runs out; 1117 is the code that EIO maps to.
  EXPECT_EQ(ReadFile(device_, buffer, 4, &overlapped_), 1117u);  // ERROR_IO_DEVICE
  EXPECT_LT(ElapsedMs(start), 2500u);
}

TEST_F(SerialPortTest, notification_request_is_not_supported_on_a_serial_port) {
  OpenRaw();
  std::uint8_t notification[10] = {};
  std::uint32_t returned = 0;
  // Everything else about the request is in order, with an open port, a buffer and an event, so
  // the kind of device decides the answer.
  EXPECT_EQ(
      DeviceIoControl(device_, kIoctlScanNotification, notification, 10, &returned, &overlapped_),
      kErrorNotSupported);
}

}  // namespace
}  // namespace qv::platform
