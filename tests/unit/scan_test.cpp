// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "closing_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::Notification;
using fake::NotificationStep;
using std::chrono::milliseconds;

// What the application's callbacks saw: which callback, the reader handle and the value.
struct Call {
  // 'A' or 'B', so a test can tell which of two registered callbacks received a value.
  char callback;
  void* reader;
  std::uint32_t value;
  bool operator==(const Call&) const = default;
};

struct Callbacks {
  // Guards calls, which scan threads append to while the test thread waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::function<void(void*)> inside;  // runs inside callback A, on the scan thread

  void Record(char callback, void* reader, std::uint32_t value) {
    std::lock_guard lock(mutex);
    calls.push_back({callback, reader, value});
    changed.notify_all();
  }
  // Waits until `count` calls were seen; false after 5 s.
  bool WaitFor(std::size_t count) {
    // The predicate compares against the running total since SetUp, so calls that came before the
    // wait count too.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= count; });
  }
  std::vector<Call> Seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Allocated once and not destroyed, so a scan thread that is still running at exit does not meet a
// dead object.
Callbacks& callbacks() {
  static Callbacks* instance = new Callbacks;
  return *instance;
}

void QVAPI CallbackA(void* reader, std::uint32_t value) {
  // Runs before the call is recorded and without the mutex. A test that waits for the record
  // therefore knows that inside has finished and can read what it stored. The function is read
  // unlocked, so tests set it before they start a scan.
  if (callbacks().inside) callbacks().inside(reader);
  callbacks().Record('A', reader, value);
}

void QVAPI CallbackB(void* reader, std::uint32_t value) {
  callbacks().Record('B', reader, value);
}

// Polls `condition` for up to 5 s.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    // The deadline is looked at after the condition has failed, so the condition is tried at least
    // once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

NotificationStep AtOnce(std::uint8_t code, std::uint32_t value) {
  return NotificationStep{0, true, Notification(code, value), 0, {}};
}

class ScanTest : public ClosingReaderTest {
 protected:
  // Tests that loop over cases also call this by hand, so it has to clear what the previous case
  // left in the shared callbacks.
  void SetUp() override {
    ClosingReaderTest::SetUp();
    std::lock_guard lock(callbacks().mutex);
    callbacks().calls.clear();
    callbacks().inside = nullptr;
  }

  QVReaderHandle OpenScanReader(const char* path = kUsbPath, const char* model = "QV7200") {
    return OpenTracked(path, model);
  }
  // DeliverNotification needs a request to complete, and the scan thread issues it some time after
  // the start returns, so tests wait here first.
  static bool Pending(const char* path = kUsbPath) {
    return Eventually([&] { return fake::NotificationPending(path); });
  }
  // Copies under the lock, because a scan thread may be using the device at the same time.
  static std::vector<Bytes> Written(const char* path = kUsbPath) {
    std::lock_guard lock(fake().mutex);
    return Device(path).written;
  }
  static int Requests(const char* path = kUsbPath) {
    std::lock_guard lock(fake().mutex);
    return Device(path).notificationRequests;
  }
};

// Command 4 with a payload length of 0; the frames in these tests are a command byte, a length
// byte and the payload.
const Bytes kStop = {0x04, 0x00};

TEST_F(ScanTest, StartCarriesTheLowBytesInEachFamilysOrder) {
  struct Case {
    const char* model;
    std::uint32_t arg1, arg2;
    Bytes wire;
  };
  // QV7200 sends the two arguments in order. QV8800 puts 0x08 in front and swaps them, which makes
  // its length 3. The last two rows show the truncation: 0x1FF becomes FF and 0xABCD34 becomes 34.
  const Case cases[] = {
      {"QV7200", 0x12, 0x34, {0x03, 0x02, 0x12, 0x34}},
      {"QV8800", 0x12, 0x34, {0x03, 0x03, 0x08, 0x34, 0x12}},
      {"QV7200", 0x1FF, 0xABCD34, {0x03, 0x02, 0xFF, 0x34}},
      {"QV8800", 0x1FF, 0xABCD34, {0x03, 0x03, 0x08, 0x34, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    QVReaderHandle reader = OpenScanReader(kUsbPath, c.model);
    const bool qv7200 = std::string(c.model) == "QV7200";
    EXPECT_EQ((qv7200 ? QV7200_ScanCard : QV8800_ScanCard)(reader, c.arg1, c.arg2, CallbackA), 1u);
    EXPECT_EQ((qv7200 ? QV7200_StopScanCard : QV8800_StopScanCard)(reader), 1u);
    EXPECT_EQ(Written(), (std::vector<Bytes>{c.wire, kStop}));
    Close(reader);
  }
}

TEST_F(ScanTest, OnlyCardPresenceReachesTheCallbackWithTheLittleEndianValue) {
  QVReaderHandle reader = OpenScanReader();
  // Codes 12 and 0 carry values of their own, so one that slipped through would show up as an
  // extra call.
  Device(kUsbPath).notifications = {AtOnce(12, 0x11111111), AtOnce(13, 0x12345678),
                                    AtOnce(0, 0x22222222)};
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());  // the three scripted requests are done, the fourth waits
  // Code 13 is followed by FE CA 00 00, which read little-endian is 0xCAFE. The trailing 9s must
  // not affect the value.
  fake::DeliverNotification(kUsbPath, {13, 0xFE, 0xCA, 0, 0, 9, 9, 9, 9, 9});
  ASSERT_TRUE(callbacks().WaitFor(2));
  EXPECT_EQ(callbacks().Seen(),
            (std::vector<Call>{{'A', reader, 0x12345678}, {'A', reader, 0xCAFE}}));
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
}

TEST_F(ScanTest, CardPresenceWithoutACallbackCallsNothingAndScanningGoesOn) {
  QVReaderHandle reader = OpenScanReader();
  Device(kUsbPath).notifications = {AtOnce(13, 1)};
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, nullptr), 1u);
  ASSERT_TRUE(Pending());
  // The scripted notification used up the first request, and the second is the one now pending, so
  // the scan went on without a callback.
  EXPECT_EQ(Requests(), 2);
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
}

TEST_F(ScanTest, RestartReplacesTheCallbackWithoutTellingTheReaderToStop) {
  QVReaderHandle reader = OpenScanReader();
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());
  fake::DeliverNotification(kUsbPath, Notification(13, 1));
  ASSERT_TRUE(callbacks().WaitFor(1));
  // Starting over a running scan succeeds. The frames checked below are the two starts with no 04
  // 00 between them.
  ASSERT_EQ(QV7200_ScanCard(reader, 3, 4, CallbackB), 1u);
  ASSERT_TRUE(Pending());
  fake::DeliverNotification(kUsbPath, Notification(13, 2));
  ASSERT_TRUE(callbacks().WaitFor(2));
  EXPECT_EQ(callbacks().Seen(), (std::vector<Call>{{'A', reader, 1}, {'B', reader, 2}}));
  EXPECT_EQ(Written(), (std::vector<Bytes>{{0x03, 0x02, 1, 2}, {0x03, 0x02, 3, 4}}));
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
}

TEST_F(ScanTest, RefusedStartLeavesTheRunningScanAsItWas) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDevice&)> inject;
    std::uint32_t error;
  };
  // A status of 1 from the reader becomes the general failure code, while a link error is passed
  // on as it is.
  const Case cases[] = {
      {"refused", [](auto& d) { d.script.push_back(fake::UsbReply(Frame(1))); },
       QV_ERROR_GEN_FAILURE},
      {"link fails", [](auto& d) { d.writeErrors = {22}; }, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so each closes the readers and sets up again to get a
    // fresh device and an empty call list.
    CloseAll();
    SetUp();
    QVReaderHandle reader = OpenScanReader();
    ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
    ASSERT_TRUE(Pending());
    {
      // The scan thread is already running, so the fake is changed under its lock.
      std::lock_guard lock(fake().mutex);
      c.inject(Device(kUsbPath));
    }
    EXPECT_EQ(QV7200_ScanCard(reader, 3, 4, CallbackB), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    // Asked once instead of polled: polling could hide a request that was cancelled and issued
    // again.
    EXPECT_TRUE(fake::NotificationPending(kUsbPath)) << "the running request was disturbed";
    // The value must reach callback A, which shows that the refused start did not install B.
    fake::DeliverNotification(kUsbPath, Notification(13, 7));
    ASSERT_TRUE(callbacks().WaitFor(1));
    EXPECT_EQ(callbacks().Seen(), (std::vector<Call>{{'A', reader, 7}}));
    Close(reader);
  }
}

TEST_F(ScanTest, StopWithoutAScanStillSendsStopAndHidesLinkCodes) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDevice&)> inject;
    std::uint32_t result;
  };
  // Unlike the start, the stop reports a failed write as the general failure code and not as 22.
  const Case cases[] = {
      {"accepted", [](auto&) {}, 1},
      {"refused", [](auto& d) { d.script.push_back(fake::UsbReply(Frame(1))); }, 0},
      {"link fails", [](auto& d) { d.writeErrors = {22}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseAll();
    fake().Reset();
    QVReaderHandle reader = OpenScanReader(kUsbPath, "QV8800");
    c.inject(Device(kUsbPath));
    EXPECT_EQ(QV8800_StopScanCard(reader), c.result);
    if (c.result == 0) {
      EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_GEN_FAILURE);
    }
    // The stop frame was attempted in each case, including the one whose write failed.
    EXPECT_EQ(Device(kUsbPath).log.back(), "WriteFile 04 00");
  }
}

TEST_F(ScanTest, StopWakesThePendingRequestCancelsAndFinishesIt) {
  QVReaderHandle reader = OpenScanReader();
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());
  // The scan thread waits on several handles at once, and kWaitObject0 + 1 below names the second
  // of them, the stop event.
  ASSERT_EQ(QV7200_StopScanCard(reader), 1u);
  // The stop event ended the wait, not a 500 ms time-out; the request was cancelled by the scan
  // thread and finished before its event was closed.
  EXPECT_EQ(fake().multiWaitResults.back(), platform::kWaitObject0 + 1);
  EXPECT_FALSE(fake::NotificationPending(kUsbPath));
  EXPECT_EQ(fake().liveEvents, eventsOfOpenReaders_);
  EXPECT_EQ(ReaderOf(reader).scanThread, nullptr);
  const std::vector<std::string> log = Device(kUsbPath).log;
  // The stop frame goes out after the cancel, so the notification request is out of the way before
  // the reader is told to stop.
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{"DeviceIoControl", "CancelIo", "FlushFileBuffers",
                                      "WriteFile 04 00"}));
  // A notification the driver still has is never delivered.
  fake::DeliverNotification(kUsbPath, Notification(13, 1));
  // Gives a wrong delivery time to arrive before the callback list is checked.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(callbacks().Seen().empty());
}

TEST_F(ScanTest, NotificationArrivingAfterTheStopRequestIsNotDelivered) {
  QVReaderHandle reader = OpenScanReader();
  std::thread stopper;
  std::atomic<bool> stopperLaunched{false};
  std::uint32_t stopResult = 0;
  // The first scripted step delivers value 1 and this one value 2, so the final list shows which
  // of them got through.
  NotificationStep late = AtOnce(13, 2);
  // While the second request is being issued, another thread asks for the stop; the request then
  // completes with a card-presence notification all the same.
  late.onIssue = [&] {
    // The stop needs a thread of its own: it waits for the scan thread, and this hook is running
    // on that thread.
    stopper = std::thread([&] { stopResult = QV7200_StopScanCard(reader); });
    stopperLaunched = true;
    // Holds the request back until the stop flag is set, so the completion is certain to come
    // after the stop request.
    Eventually([&] { return ReaderOf(reader).scanStop.load() != 0; });
  };
  Device(kUsbPath).notifications = {AtOnce(13, 1), late};
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  // The hook assigns the thread from the scan thread, and joining before that assignment would
  // throw. The flag is set after it, so seeing the flag makes the join valid.
  ASSERT_TRUE(Eventually([&] { return stopperLaunched.load(); }));
  stopper.join();
  EXPECT_EQ(stopResult, 1u);
  EXPECT_EQ(callbacks().Seen(), (std::vector<Call>{{'A', reader, 1}}));
}

TEST_F(ScanTest, CallbackMayUseTheReaderButNotStopRestartOrCloseIt) {
  QVReaderHandle reader = OpenScanReader();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> results;  // result, last-error code
  // The argument is the handle passed to the callback, so these calls go back into the same reader
  // from its own scan thread.
  callbacks().inside = [&](void* self) {
    ReaderInfo info;
    const std::function<std::uint32_t()> calls[] = {
        [&] { return QV7200_GetReaderInfo(self, &info); },
        [&] { return QV7200_StopScanCard(self); },
        [&] { return QV7200_ScanCard(self, 5, 6, CallbackB); },
        [&] { return QV7200_CloseReader(self); },
    };
    for (const auto& call : calls) {
      // Clears the code first, so the successful query is recorded as {1, 0} and not with a
      // leftover error.
      QVLIB_SetLastError(0);
      const std::uint32_t result = call();
      results.emplace_back(result, QVLIB_GetLastError());
    }
  };
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());
  fake::DeliverNotification(kUsbPath, Notification(13, 1));
  ASSERT_TRUE(callbacks().WaitFor(1));
  ASSERT_TRUE(Pending());  // the scan goes on after the refused calls
  // Stop, restart and close would each wait for the scan thread that is making the call, so they
  // are refused as busy. Reading results needs no lock, because the callback was recorded after
  // the list was filled.
  EXPECT_EQ(results, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {1, 0}, {0, QV_ERROR_BUSY}, {0, QV_ERROR_BUSY}, {0, QV_ERROR_BUSY}}));
  // Only the information query went out from inside the callback.
  EXPECT_EQ(Written(), (std::vector<Bytes>{{0x03, 0x02, 1, 2}, {0x00, 0x00}}));
  Close(reader);
}

// Each reader's callback stops, restarts or closes the other: waiting for the other's scan thread
// would deadlock, since that thread is itself inside a callback waiting for this one.
TEST_F(ScanTest, CallbacksOfTwoReadersThatStopEachOtherAreRefusedNotDeadlocked) {
  constexpr const char* kOtherUsbPath = "\\\\?\\usb#vid_1234&pid_5678#0002#{8a9f307f}";
  QVReaderHandle first = OpenScanReader();
  QVReaderHandle second = OpenScanReader(kOtherUsbPath);
  std::mutex mutex;
  std::vector<std::uint32_t> errors;
  callbacks().inside = [&](void* self) {
    void* other = self == first ? second : first;
    // Elements of a braced list are evaluated from left to right, so each last-error value belongs
    // to the call just before it.
    const std::uint32_t results[] = {QV7200_StopScanCard(other),
                                     QVLIB_GetLastError(),
                                     QV7200_ScanCard(other, 1, 2, CallbackA),
                                     QVLIB_GetLastError(),
                                     QV7200_CloseReader(other),
                                     QVLIB_GetLastError()};
    // The two callbacks run on different scan threads and append to the same list.
    std::lock_guard lock(mutex);
    errors.insert(errors.end(), std::begin(results), std::end(results));
  };
  ASSERT_EQ(QV7200_ScanCard(first, 1, 2, CallbackA), 1u);
  ASSERT_EQ(QV7200_ScanCard(second, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending(kUsbPath));
  ASSERT_TRUE(Pending(kOtherUsbPath));
  fake::DeliverNotification(kUsbPath, Notification(13, 1));
  fake::DeliverNotification(kOtherUsbPath, Notification(13, 2));
  ASSERT_TRUE(callbacks().WaitFor(2)) << "the callbacks are stuck waiting for each other";
  std::lock_guard lock(mutex);
  // Two callbacks make three calls each, and each call leaves the pair 0 and busy. The pairs are
  // identical, so it does not matter which callback finishes first.
  EXPECT_EQ(errors,
            (std::vector<std::uint32_t>{0, QV_ERROR_BUSY, 0, QV_ERROR_BUSY, 0, QV_ERROR_BUSY, 0,
                                        QV_ERROR_BUSY, 0, QV_ERROR_BUSY, 0, QV_ERROR_BUSY}));
}

// The driver never completes the cancel of the pending notification request: the scan thread
// leaves the request's record and overlapped to it and ends, and the reader refuses every call
// until the request has completed.
TEST_F(ScanTest, NotificationRequestWhoseCancelNeverCompletesHoldsTheReader) {
  QVReaderHandle reader = OpenScanReader();
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());
  {
    std::lock_guard lock(fake().mutex);
    // From here on a cancel has no effect on the pending request, so the stop cannot finish it.
    Device(kUsbPath).cancelIgnored = true;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(QV7200_StopScanCard(reader), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_IO_INCOMPLETE);
  // The stop must give up after a bounded wait instead of hanging on a driver that does not
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The scan thread has ended although its request is still pending, so the memory the request
  // uses cannot belong to that thread's stack.
  EXPECT_EQ(ReaderOf(reader).scanThread, nullptr);
  EXPECT_TRUE(fake::NotificationPending(kUsbPath));
  EXPECT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_IO_INCOMPLETE);
  // Neither the stop nor the refused start reached the wire; the one frame is that of the first
  // start.
  EXPECT_EQ(Written(), (std::vector<Bytes>{{0x03, 0x02, 1, 2}}));

  // The driver completes it at last: its event is closed and the reader works again.
  {
    std::lock_guard lock(fake().mutex);
    Device(kUsbPath).cancelIgnored = false;
  }
  fake::DeliverNotification(kUsbPath, Notification(13, 9));
  // The same call that was refused now succeeds, because the request has completed and its event
  // can be closed.
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
  EXPECT_EQ(fake().liveEvents, eventsOfOpenReaders_);
  EXPECT_TRUE(callbacks().Seen().empty());
}

// Threads exchanging on one reader while another starts and stops its scan and a third closes it:
// every call either works or is refused with a clear code, and nothing is used after the close.
TEST_F(ScanTest, ExchangesScanChurnAndACloseOnOneReaderEndCleanly) {
  QVReaderHandle reader = OpenScanReader();
  std::atomic<bool> closed{false};
  // Accepts success or an invalid handle and nothing else, so a busy code or a link error in any
  // of the threads fails the test.
  auto expectLiveOrClosed = [&](std::uint32_t result) {
    if (result == 1) return;
    const std::uint32_t error = QVLIB_GetLastError();
    EXPECT_EQ(error, QV_SCARD_E_INVALID_HANDLE);
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) {
    threads.emplace_back([&] {
      ReaderInfo info;
      while (!closed) expectLiveOrClosed(QV7200_GetReaderInfo(reader, &info));
    });
  }
  threads.emplace_back([&] {
    // Alternates start and stop, so the close can land on a scanning reader or on an idle one.
    for (bool start = true; !closed; start = !start) {
      expectLiveOrClosed(start ? QV7200_ScanCard(reader, 1, 2, CallbackA)
                               : QV7200_StopScanCard(reader));
    }
  });
  // Lets the threads overlap for a while before the close arrives in the middle of their calls.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
  // The handle is already closed, so it is taken off the list of opened readers.
  opened_.clear();
  // Set after the close has returned, so the threads may still make calls on the closed handle,
  // and those must be refused.
  closed = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(Device(kUsbPath).open);
  // Compared with the count at the start of the test, since the reader's own events must be gone
  // as well.
  EXPECT_EQ(fake().liveEvents, eventsAtStart_);
}

TEST_F(ScanTest, ClosingAScanningReaderStopsItBeforeFieldOffAndClose) {
  QVReaderHandle reader = OpenScanReader();
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
  ASSERT_TRUE(Pending());
  // The first CancelIo in the log ends the notification request. The second belongs to the close
  // itself and comes ahead of the field-off frame 02 01 00.
  Close(reader);
  EXPECT_EQ(
      Device(kUsbPath).log,
      (std::vector<std::string>{"FlushFileBuffers", "WriteFile 03 02 01 02", "DeviceIoControl",
                                "CancelIo", "FlushFileBuffers", "WriteFile 04 00", "CancelIo",
                                "FlushFileBuffers", "WriteFile 02 01 00", "CloseHandle"}));
}

TEST_F(ScanTest, FailingPassesPauseInsteadOfSpinning) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> inject;  // after the first request is pending (USB)
  };
  const Case cases[] = {
      // A COM port's driver has no notification request: it fails at once every time.
      {"request fails at once", kSerialPath, [] {}},
      // The request completes in error and its event stays signalled.
      {"request completes in error", kUsbPath,
       [] {
         std::lock_guard lock(fake().mutex);
         // Far more failing steps than the test should use up, so a spinning thread would not run
         // out of them quickly and fall back to a waiting request.
         Device(kUsbPath).notifications.assign(
             100, NotificationStep{0, false, Notification(13, 1), 31, {}});
       }},
      // No event can be had for the next requests.
      {"event cannot be created", kUsbPath,
       [] {
         std::lock_guard lock(fake().mutex);
         fake().eventErrors.assign(100, 1450);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseAll();
    SetUp();
    QVReaderHandle reader = OpenScanReader(c.path);
    ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 1u);
    std::size_t eventErrorsBefore = 0;
    // On the serial path no request stays pending, so waiting for one would time out; the fault is
    // there from the first pass.
    if (std::string(c.path) == kUsbPath) {
      ASSERT_TRUE(Pending());
      c.inject();
      eventErrorsBefore = fake().eventErrors.size();
      // Code 0 completes the pending request without reaching the callback, and the next pass then
      // meets the injected fault.
      fake::DeliverNotification(kUsbPath, Notification(0, 0));  // ends the first pass
    }
    // Longer than one 500 ms pause, so at least one retry fits in and a missing pause would show
    // in the counts.
    std::this_thread::sleep_for(milliseconds(600));
    {
      std::lock_guard lock(fake().mutex);
      const fake::FakeDevice& device = Device(c.path);
      // About one pass per 500 ms; a spinning thread would have made thousands.
      EXPECT_LE(device.notificationRequests, 4);
      EXPECT_LE(device.notificationResults, 4);
      // Each attempt to create an event takes one entry off the list, so the number missing is the
      // number of attempts.
      EXPECT_LE(eventErrorsBefore - fake().eventErrors.size(), 4u);
      // Removes the unused errors so that they cannot hit an event created after this check.
      fake().eventErrors.clear();
    }
    // The failed completions carry code 13 with a value, which must not be taken for a card.
    EXPECT_TRUE(callbacks().Seen().empty());
    EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
    Close(reader);
  }
}

TEST_F(ScanTest, StartThatCannotGetItsThreadOrStopEventReportsTheCode) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::uint32_t error;
  };
  // Injected after the reader is open. The opening creates events too, and an earlier 1450 would
  // fail there instead of at the stop event.
  const Case cases[] = {
      {"thread", [] { fake().threadError = 8; }, 8},
      {"stop event", [] { fake().eventErrors = {1450}; }, 1450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseAll();
    SetUp();
    QVReaderHandle reader = OpenScanReader();
    c.inject();
    EXPECT_EQ(QV7200_ScanCard(reader, 1, 2, CallbackA), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    // A failed start must leave no thread behind, and no event beyond those of the open reader.
    EXPECT_EQ(ReaderOf(reader).scanThread, nullptr);
    EXPECT_EQ(fake().liveEvents, eventsOfOpenReaders_);
    fake().threadError = 0;
    // The reader was told to scan: the stop still tells it to stop.
    EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
    // The start frame was written before the thread or event failed, so the reader is scanning
    // with nobody listening until the stop frame reaches it.
    EXPECT_EQ(Written(), (std::vector<Bytes>{{0x03, 0x02, 1, 2}, kStop}));
    Close(reader);
  }
}

TEST_F(ScanTest, StartsAndStopsFromTwoThreadsTakeTurns) {
  QVReaderHandle reader = OpenScanReader();
  auto churn = [&](bool start) {
    for (int i = 0; i < 20; ++i) {
      // Both calls must succeed in any interleaving: a start over a running scan replaces it, and
      // a stop without a scan is accepted.
      EXPECT_EQ(start ? QV7200_ScanCard(reader, 1, 2, CallbackA) : QV7200_StopScanCard(reader), 1u);
    }
  };
  std::thread starter(churn, true), stopper(churn, false);
  starter.join();
  stopper.join();
  // The last call of the two threads may have been a start, so one more stop settles the state
  // before the checks.
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
  EXPECT_EQ(ReaderOf(reader).scanThread, nullptr);
  EXPECT_EQ(fake().liveEvents, eventsOfOpenReaders_);
}

}  // namespace
}  // namespace qv::testing
