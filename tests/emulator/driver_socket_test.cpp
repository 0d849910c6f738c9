// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "qvemu/emulator.h"
#include "support.h"

namespace qvemu {
namespace {

using test::connectSeqpacket;
using test::Socket;

// Connects straight to the driver sockets that the emulator registers for one USB reader and
// checks the raw messages. A connection first receives a four-byte open result; after a grant, a
// request is a command byte, a length and the payload, answered by a status byte, a length and the
// data. A second socket, with ".notify" added to the path, carries card events to the holder. The
// scenario starts with the RF field off, so tests that need a tag switch it on first.
constexpr const char* kScenario = R"({"readers": [{"name": "tags", "family": "QV8800",
  "transports": ["usb"], "rf_field": false,
  "field": [{"name": "t1", "type": "qtag", "id": "00000001",
             "bands": {"0": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                       "1": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                       "2": "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"}}],
  "spares": [{"name": "t2", "type": "qtag", "id": "00000002", "presence": 305419896}]}]})";

const Bytes kGranted{0, 0, 0, 0};
// Little-endian 5, the result of opening a reader that is already held.
const Bytes kDenied{5, 0, 0, 0};

class DriverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeOptions options;
    options.driverDirectory = dir.path() + "/drv";
    emulator.start(options);
    path = emulator.devicePath("tags", Transport::kUsb);
  }

  Socket open() {
    Socket device = connectSeqpacket(path);
    // Takes the open result off the socket, so that the next receive gets the reply to a request.
    EXPECT_EQ(device.receive(), kGranted);
    return device;
  }

  test::TempDirectory dir;
  Emulator emulator = Emulator::fromJson(kScenario);
  std::string path;
};

TEST_F(DriverSocket, RegistersInTheDriverDirectoryAndRemovesOnStop) {
  EXPECT_EQ(path, dir.path() + "/drv/usb/tags");
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/drv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_socket(path));
  EXPECT_TRUE(std::filesystem::is_socket(path + ".notify"));
  emulator.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".notify"));
}

TEST_F(DriverSocket, OpenIsExclusiveUntilTheHolderCloses) {
  {
    Socket holder = open();
    Socket second = connectSeqpacket(path);
    EXPECT_EQ(second.receive(), kDenied);
    // Empty bytes mean that the peer closed; a wait that runs out gives no value instead.
    EXPECT_EQ(second.receive(), Bytes{}) << "a refused connection is closed";
    holder.sendBytes({0x00, 0x00});
    EXPECT_EQ(holder.receive()->size(), 15u) << "the holder is undisturbed";
  }
  // Both sockets were closed at the end of the block, which frees the reader.
  Socket next = connectSeqpacket(path);
  EXPECT_EQ(next.receive(), kGranted);
}

TEST_F(DriverSocket, ReplyFramesAreCutIntoMessagesOf64Bytes) {
  Socket device = open();
  device.sendBytes({0x02, 0x01, 0x01});
  ASSERT_EQ(device.receive(), (Bytes{0x00, 0x00}));
  device.sendBytes({0x41, 0x00});  // full band: 6 + 3 x 34 = 108 data bytes
  // With its two header bytes the frame has 110 bytes, sent as 64 + 46.
  const auto first = device.receive();
  const auto second = device.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ((*first)[0], 0x00);
  EXPECT_EQ((*first)[1], 108);
  EXPECT_EQ(second->size(), 46u);
}

TEST_F(DriverSocket, SegmentedRequestIsAnsweredWith127ThenTheReply) {
  Socket device = open();
  // 0x82 is command 0x02 with the top bit set to say that more follows. Two header bytes and 255
  // of payload make 257; the last segment below adds one payload byte, 256 in all.
  Bytes first{0x82, 0xFF};
  first.resize(257, 0x01);
  device.sendBytes(first);
  EXPECT_EQ(device.receive(), (Bytes{0x7F, 0x00}));
  device.sendBytes({0x02, 0x01, 0x01});
  EXPECT_EQ(device.receive(), (Bytes{0x02, 0x00}))
      << "256 payload bytes are a bad RF-field payload";
}

TEST_F(DriverSocket, MessageEndingInsideAFrameIsRefused) {
  Socket device = open();
  // The length byte announces 5 payload bytes, but the message holds only 1.
  device.sendBytes({0x02, 0x05, 0x01});
  EXPECT_EQ(device.receive(), (Bytes{0x02, 0x00}));
  device.sendBytes({0x00, 0x00});
  EXPECT_EQ(device.receive()->size(), 15u) << "the next message is a frame of its own";
}

TEST_F(DriverSocket, NotificationsReachTheHolderWhileScanning) {
  Socket refusedEarly = connectSeqpacket(path + ".notify");
  EXPECT_EQ(refusedEarly.receive(), Bytes{}) << "no holder: the notification socket is closed";

  Socket device = open();
  Socket notify = connectSeqpacket(path + ".notify");
  device.sendBytes({0x02, 0x01, 0x01});
  device.receive();
  emulator.tap("tags", "t2", std::chrono::milliseconds(50));
  // The wait outlasts the 50 ms tap, so t2 has left before scanning starts and t1 is the one tag
  // to announce then.
  EXPECT_FALSE(notify.receive(200)) << "not scanning: no notification";

  device.sendBytes({0x03, 0x03, 0x08, 0x00, 0x00});
  EXPECT_EQ(device.receive(), (Bytes{0x00, 0x00}));
  EXPECT_EQ(notify.receive()->at(0), 13) << "t1, present at the start";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // t2 has left again
  emulator.tap("tags", "t2", std::chrono::milliseconds(50));
  // Code 13, then t2's presence 305419896 = 0x12345678 in little-endian order, then zeros up to
  // ten bytes.
  EXPECT_EQ(notify.receive(), (Bytes{13, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0}));

  emulator.notify("tags", 0x42, 7);
  EXPECT_EQ(notify.receive(), (Bytes{0x42, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DriverSocket, HangupFaultClosesTheConnection) {
  Socket device = open();
  emulator.injectFault("tags", FaultKind::kHangup);
  device.sendBytes({0x00, 0x00});
  EXPECT_EQ(device.receive(), Bytes{});
  // The hang-up also ends the hold on the reader, so a new open is granted.
  Socket next = connectSeqpacket(path);
  EXPECT_EQ(next.receive(), kGranted);
}

TEST_F(DriverSocket, DelayedReplyComesLate) {
  Socket device = open();
  emulator.injectFault("tags", FaultKind::kDelay, std::chrono::milliseconds(300));
  device.sendBytes({0x00, 0x00});
  EXPECT_FALSE(device.receive(100));
  EXPECT_EQ(device.receive(1000)->size(), 15u);
}

}  // namespace
}  // namespace qvemu
