// SPDX-License-Identifier: MIT
// USB devices through a driver socket made by the test: the open answer, reads and writes that
// complete at once or go pending and are finished by the wait, cancelling, and the notification
// request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "socket_helpers.h"

namespace qv::platform {
namespace {

using testing::ListenAt;
using testing::TempDirectory;
using Bytes = std::vector<std::uint8_t>;

// The test plays the driver: listener_ stands where the library looks for the device, client_ is
// the driver's end of an opened device and notify_ its end of the notification channel. Open()
// makes the connection, DriverSends() puts messages in, and the library's calls run against
// overlapped_, whose outcome Finish() collects. One overlapped_ serves all operations, so each has
// to be finished before the next is issued.
class DriverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/reader";
    listener_ = ListenAt(path_);
    ASSERT_GE(listener_, 0);
    // Manual reset and not signalled at first: a successful wait leaves the event set, so a test
    // can wait again or ask for the result afterwards.
    ASSERT_EQ(CreateEventA(true, false, &event_), 0u);
    overlapped_.event = event_;
  }
  void TearDown() override {
    // The device goes first, because closing it completes its pending operations and signals their
    // event, which must still exist then.
    if (device_ != nullptr) CloseHandle(device_);
    CloseEvent(event_);
    // A value of -1 means there is nothing to close. A test that closes a descriptor early has to
    // set it to -1 or replace it, or this loop would close a number that may by then belong to
    // something else.
    for (int fd : {listener_, notifyListener_, client_, notify_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Call this before Open(): the channel is connected while the device is being opened, and Open()
  // accepts it only if this listener exists.
  void ServeNotifications() {
    notifyListener_ = ListenAt(path_ + ".notify");
    ASSERT_GE(notifyListener_, 0);
  }

  // The library opens the device while the test plays the driver and answers with `answer`.
  Error Open(std::uint32_t answer = 0) {
    // CreateFileA does not return until the driver has answered, so it runs on another thread
    // while this one accepts and replies. After get() returns, device_ can be read here without a
    // race.
    auto opened =
        std::async(std::launch::async, [&] { return CreateFileA(path_.c_str(), &device_); });
    client_ = accept(listener_, nullptr, nullptr);
    // The answer is four bytes, low byte first. Only the low byte is filled in, so codes above 255
    // cannot be sent this way.
    const std::uint8_t reply[4] = {static_cast<std::uint8_t>(answer), 0, 0, 0};
    send(client_, reply, sizeof reply, MSG_NOSIGNAL);
    const Error result = opened.get();
    // Done after a successful open only; after a refusal there may be no connection to accept, and
    // the call would block.
    if (result == 0 && notifyListener_ >= 0) notify_ = accept(notifyListener_, nullptr, nullptr);
    return result;
  }

  // A failed ASSERT leaves this helper but not the calling test. An empty `message` is sent as a
  // message of no bytes.
  void DriverSends(int fd, const Bytes& message) {
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }

  // Finishes the operation of overlapped_ and gives its byte count.
  std::uint32_t Finish(Error expected = 0) {
    // A start value no test expects, so a count the library did not write is noticed, also where 0
    // is expected after a cancel.
    std::uint32_t count = 0xDEAD;
    EXPECT_EQ(GetOverlappedResult(device_, &overlapped_, &count, true), expected);
    return count;
  }

  TempDirectory dir_;
  std::string path_;
  int listener_ = -1;
  int notifyListener_ = -1;
  int client_ = -1;
  int notify_ = -1;
  Device* device_ = nullptr;
  Event* event_ = nullptr;
  // overlapped_ and buffer_ belong to the fixture because a pending operation still writes to them
  // after the call that issued it has returned.
  Overlapped overlapped_;
  std::uint8_t buffer_[64] = {};
};

TEST_F(DriverSocketTest, open_takes_the_drivers_answer) {
  EXPECT_EQ(Open(0), 0u);
  ASSERT_NE(device_, nullptr);
  CloseHandle(device_);
  device_ = nullptr;
  // The first connection is closed here because the second Open() overwrites client_.
  close(client_);
  EXPECT_EQ(Open(kErrorAccessDenied), kErrorAccessDenied);  // held by another client
  EXPECT_EQ(device_, nullptr);
}

TEST_F(DriverSocketTest, open_of_a_path_that_no_driver_serves_fails_with_not_found) {
  Device* device = nullptr;
  EXPECT_EQ(CreateFileA((dir_.path() + "/missing").c_str(), &device), kErrorFileNotFound);
  EXPECT_EQ(CreateFileA("COM3", &device), kErrorFileNotFound);
  close(listener_);  // the socket file stays, with nobody listening
  listener_ = -1;
  EXPECT_EQ(CreateFileA(path_.c_str(), &device), kErrorFileNotFound);
  EXPECT_EQ(device, nullptr);
}

TEST_F(DriverSocketTest, open_fails_when_the_driver_never_answers) {
  Device* device = nullptr;
  const auto start = std::chrono::steady_clock::now();
  // The listener's backlog lets the connection succeed although nobody accepts it, so it is the
  // wait for the answer that fails. The lower bound below shows that the open really waited and
  // did not give up at once.
  EXPECT_EQ(CreateFileA(path_.c_str(), &device), kErrorGenFailure);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(DriverSocketTest, read_of_a_waiting_message_completes_at_once_cut_to_the_buffer) {
  ASSERT_EQ(Open(), 0u);
  Bytes longer(100);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i);
  DriverSends(client_, longer);
  DriverSends(client_, {0xAB, 0x00});
  // Both messages are already queued. The first has 100 bytes for a buffer of 64, so 36 are
  // dropped, and the next read must start with AB, not with byte 64 of the first.
  EXPECT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), 0u);
  EXPECT_EQ(WaitForSingleObject(event_, 0), kWaitObject0);
  EXPECT_EQ(Finish(), 64u);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 64), Bytes(longer.begin(), longer.begin() + 64));

  ResetEvent(event_);
  EXPECT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), 0u);
  EXPECT_EQ(Finish(), 2u) << "one read is one message; the cut-off rest is gone";
  EXPECT_EQ(buffer_[0], 0xAB);
}

TEST_F(DriverSocketTest, pending_read_is_completed_by_the_wait_on_its_event) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  // Asking without waiting must report the read as unfinished and leave it pending; no count is
  // wanted, so none is passed.
  EXPECT_EQ(GetOverlappedResult(device_, &overlapped_, nullptr, false), kErrorIoIncomplete);
  std::thread driver([&] {
    // The delay makes it likely that the wait has begun before the message arrives; the test
    // passes in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DriverSends(client_, {0x00, 0x03, 1, 2, 3});
  });
  EXPECT_EQ(WaitForSingleObject(event_, 2000), kWaitObject0);
  driver.join();
  EXPECT_EQ(Finish(), 5u);
  EXPECT_EQ(Bytes(buffer_, buffer_ + 5), (Bytes{0x00, 0x03, 1, 2, 3}));
}

TEST_F(DriverSocketTest, pending_read_is_completed_by_a_waiting_get_overlapped_result) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  std::thread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DriverSends(client_, {7, 7});
  });
  // No wait on the event comes first: the waiting result call has to take the message itself, and
  // the event must be signalled afterwards all the same.
  EXPECT_EQ(Finish(), 2u);
  driver.join();
  EXPECT_EQ(WaitForSingleObject(event_, 0), kWaitObject0);
}

TEST_F(DriverSocketTest, wait_that_runs_out_then_cancel_completes_with_aborted) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  EXPECT_EQ(WaitForSingleObject(event_, 50), kWaitTimeout);
  EXPECT_EQ(CancelIo(device_), 0u);
  // A cancelled read still has to be collected: it ends with the aborted code and no bytes.
  EXPECT_EQ(Finish(kErrorOperationAborted), 0u);
  // A message that comes later is there for the next read, not lost to the cancelled one.
  DriverSends(client_, {1, 0});
  ResetEvent(event_);
  EXPECT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), 0u);
  EXPECT_EQ(Finish(), 2u);
}

TEST_F(DriverSocketTest, cancel_leaves_the_operations_of_other_threads) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  // CancelIo covers just the operations issued by the calling thread, and this read belongs to the
  // test's thread. The join makes sure the cancel is over before the read is probed.
  std::thread([&] { CancelIo(device_); }).join();
  EXPECT_EQ(GetOverlappedResult(device_, &overlapped_, nullptr, false), kErrorIoIncomplete);
  DriverSends(client_, {3, 0});
  EXPECT_EQ(Finish(), 2u);
}

// A driver that is gone fails every operation with ERROR_BROKEN_PIPE, whichever finds it gone
// first (a pending read, a write or a flush), as a Windows handle to a removed device does; an
// empty message from a driver still there is no hang-up.
TEST_F(DriverSocketTest, driver_that_hangs_up_fails_every_later_operation_with_broken_pipe) {
  constexpr Error kBrokenPipe = 109;
  const std::uint8_t frame[] = {0, 0};
  // Each round opens a new device, since a hang-up lasts for the life of the handle. The three
  // rounds differ in which operation meets it first; the checks at the end are the same for all.
  for (const char* first : {"pending read", "write", "flush"}) {
    SCOPED_TRACE(first);
    ASSERT_EQ(Open(), 0u);
    // A message of no bytes must complete the read with count 0, although a receive of 0 bytes is
    // also how a closed connection can show itself.
    DriverSends(client_, {});
    ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), 0u);
    EXPECT_EQ(Finish(), 0u) << "an empty message";

    const std::string found = first;
    if (found == "pending read") {
      ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
    }
    // Leaves -1 behind, so that TearDown does not close the descriptor again if an assertion ends
    // the test here.
    close(std::exchange(client_, -1));
    if (found == "pending read") {
      EXPECT_EQ(WaitForSingleObject(event_, 2000), kWaitObject0);
      Finish(kBrokenPipe);
    } else if (found == "write") {
      EXPECT_EQ(WriteFile(device_, frame, 2, &overlapped_), kBrokenPipe);
    } else {
      EXPECT_EQ(FlushFileBuffers(device_), kBrokenPipe);
    }
    EXPECT_EQ(FlushFileBuffers(device_), kBrokenPipe);
    EXPECT_EQ(WriteFile(device_, frame, 2, &overlapped_), kBrokenPipe);
    EXPECT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kBrokenPipe);
    CloseHandle(std::exchange(device_, nullptr));
  }
}

TEST_F(DriverSocketTest, write_is_one_message_to_the_driver) {
  ASSERT_EQ(Open(), 0u);
  const std::uint8_t frame[] = {0x02, 0x01, 0x00};
  ASSERT_EQ(WriteFile(device_, frame, sizeof frame, &overlapped_), 0u);
  EXPECT_EQ(Finish(), 3u);
  std::uint8_t got[64];
  // The buffer has room for 64 bytes, so getting exactly 3 shows that nothing was added to the
  // frame.
  ASSERT_EQ(recv(client_, got, sizeof got, 0), 3);
  EXPECT_EQ(std::memcmp(got, frame, 3), 0);
}

TEST_F(DriverSocketTest, flush_discards_messages_not_yet_read) {
  ASSERT_EQ(Open(), 0u);
  DriverSends(client_, {0x00, 0x01, 0x11});
  DriverSends(client_, {0x00, 0x00});
  ASSERT_EQ(FlushFileBuffers(device_), 0u);
  // A pending read is the proof that both messages are gone; flushing only the first would let it
  // complete at once.
  EXPECT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  // The read is cancelled and collected so that nothing is outstanding when the test ends.
  CancelIo(device_);
  Finish(kErrorOperationAborted);
}

// After a flush found nothing queued, a read may wait before it tries; a reply that came in
// between must still be taken, by the wait on the event and by a probe that does not wait.
TEST_F(DriverSocketTest, read_after_a_flush_takes_the_reply_that_came_since) {
  ASSERT_EQ(Open(), 0u);
  for (const bool probe : {false, true}) {
    ASSERT_EQ(FlushFileBuffers(device_), 0u);
    DriverSends(client_, {0x00, 0x01, 0x42});
    const Error issued = ReadFile(device_, buffer_, 64, &overlapped_);
    ASSERT_TRUE(issued == 0 || issued == kErrorIoPending) << issued;
    std::uint32_t count = 0;
    // The probe has no wait to do the work for it, so the result call itself must look at the
    // socket and take the reply.
    if (probe) {
      EXPECT_EQ(GetOverlappedResult(device_, &overlapped_, &count, false), 0u);
    } else {
      EXPECT_EQ(WaitForSingleObject(event_, 2000), kWaitObject0);
      count = Finish();
    }
    EXPECT_EQ(count, 3u) << (probe ? "probe" : "wait");
    EXPECT_EQ(buffer_[2], 0x42);
  }
}

TEST_F(DriverSocketTest, notification_request_takes_one_message_from_the_notify_socket) {
  ServeNotifications();
  ASSERT_EQ(Open(), 0u);
  Event* stop = nullptr;
  ASSERT_EQ(CreateEventA(true, false, &stop), 0u);
  std::uint8_t notification[10] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(
      DeviceIoControl(device_, kIoctlScanNotification, notification, 10, &returned, &overlapped_),
      kErrorIoPending);
  DriverSends(client_, {0x00, 0x00});  // traffic on the device socket is not a notification
  // The position in this array is what the wait reports: stop is 0 and event_ is 1, so
  // kWaitObject0 + 1 below means the notification arrived. stop is never signalled.
  Event* const waited[] = {stop, event_};
  EXPECT_EQ(WaitForMultipleObjects(2, waited, 50), kWaitTimeout);
  DriverSends(notify_, {13, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0});
  EXPECT_EQ(WaitForMultipleObjects(2, waited, 2000), kWaitObject0 + 1);
  EXPECT_EQ(Finish(), 10u);
  EXPECT_EQ(notification[0], 13);
  EXPECT_EQ(notification[4], 0x12);
  CloseEvent(stop);
}

TEST_F(DriverSocketTest, notification_request_stays_pending_when_the_driver_drops_the_channel) {
  ServeNotifications();
  ASSERT_EQ(Open(), 0u);
  close(notify_);
  notify_ = -1;
  std::uint8_t notification[10] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(
      DeviceIoControl(device_, kIoctlScanNotification, notification, 10, &returned, &overlapped_),
      kErrorIoPending);
  // Unlike a hang-up on the device socket, a lost notification channel is not reported as an
  // error; the request just goes on waiting, and the cancel below ends it.
  EXPECT_EQ(WaitForSingleObject(event_, 100), kWaitTimeout);
  CancelIo(device_);
  Finish(kErrorOperationAborted);
}

TEST_F(DriverSocketTest, notification_request_is_refused_without_a_notify_socket_or_known_code) {
  ASSERT_EQ(Open(), 0u);  // no notification socket served
  std::uint8_t notification[10] = {};
  std::uint32_t returned = 0;
  EXPECT_EQ(
      DeviceIoControl(device_, kIoctlScanNotification, notification, 10, &returned, &overlapped_),
      kErrorNotSupported);
  CloseHandle(device_);
  device_ = nullptr;
  close(client_);
  // The device has to be opened again after this, because the handle opened earlier has no
  // notification channel.
  ServeNotifications();
  ASSERT_EQ(Open(), 0u);
  // The channel exists this time, so the refusal can only come from the control code.
  EXPECT_EQ(DeviceIoControl(device_, 0x222004, notification, 10, &returned, &overlapped_),
            kErrorNotSupported);
}

TEST_F(DriverSocketTest, closing_the_device_aborts_its_pending_operations) {
  ASSERT_EQ(Open(), 0u);
  ASSERT_EQ(ReadFile(device_, buffer_, 64, &overlapped_), kErrorIoPending);
  Device* device = device_;
  // Cleared before the close so that TearDown does not close the device a second time.
  device_ = nullptr;
  CloseHandle(device);
  // With a timeout of 0 the event must already be signalled when CloseHandle returns; the result
  // itself can no longer be asked for, as the device is gone.
  EXPECT_EQ(WaitForSingleObject(event_, 0), kWaitObject0);
}

}  // namespace
}  // namespace qv::platform
