// SPDX-License-Identifier: MIT
// The fake backend of the platform boundary: scripted devices, a recorder of every call and
// frame, controllable faults and clock. Unit tests link the portable core against it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::fake {

using Bytes = std::vector<std::uint8_t>;

// Bytes of one reply frame on the wire: status, length, data.
Bytes Frame(std::uint8_t status, const Bytes& data = {});
// The 13-byte identity record of a reader of the given model and version.
Bytes IdentityData(const char* model, std::uint16_t version = 0x0102);
// Concatenation of byte strings.
Bytes Join(std::initializer_list<Bytes> parts);

// What the reader sends back for one written frame. On a COM port the chunks join one byte
// stream; on USB each chunk is one message, returned by one read.
struct Reply {
  std::vector<Bytes> chunks;
};
Reply SerialReply(const Bytes& wire);
// One USB message per frame of `wire`, cut in 64-byte pieces as the driver would send them.
Reply UsbReply(const Bytes& wire);

// What the driver does with one card-presence notification request (DeviceIoControl).
struct NotificationStep {
  platform::Error issueError = 0;   // the request fails at once with this code; nothing pends
  bool atOnce = false;              // completes inside DeviceIoControl, which then returns 0
  Bytes record;                     // the ScanNotification the driver fills in
  platform::Error resultError = 0;  // GetOverlappedResult reports it (a request completed in error)
  std::function<void()> onIssue;    // runs on the issuing thread, without the fake's lock held
};

// A 10-byte ScanNotification with `code` and the little-endian `value`.
Bytes Notification(std::uint8_t code, std::uint32_t value);

struct FakeDevice {
  std::string path;
  bool usb = false;

  // Faults, each a Win32 code returned by that call (0: the call works).
  platform::Error openError = 0;
  platform::Error getCommStateError = 0;
  platform::Error setCommStateError = 0;
  platform::Error getTimeoutsError = 0;
  platform::Error setTimeoutsError = 0;
  platform::Error clearBreakError = 0;
  std::deque<platform::Error> purgeErrors;   // one per PurgeComm / FlushFileBuffers, then 0
  std::deque<platform::Error> writeErrors;   // returned by WriteFile instead of issuing it
  std::deque<std::uint32_t> writeCounts;     // byte count a write completes with (short write)
  std::deque<platform::Error> readErrors;    // returned by ReadFile instead of issuing it
  std::deque<platform::Error> resultErrors;  // returned by GetOverlappedResult of a read

  // The reader. A written frame takes the next scripted reply; with none scripted, `firmware`
  // answers it (a plain reader of `model` that accepts every command with status 0).
  std::deque<Reply> script;
  // Replies for frames of one command byte, taken before `script`.
  std::map<std::uint8_t, std::deque<Reply>> scriptByCommand;
  std::string model = "QV7200";
  std::uint16_t version = 0x0102;
  bool silent = false;  // unscripted frames get no answer at all
  // What the reader sends just after the next clearing step (PurgeComm or FlushFileBuffers): the
  // late reply of an exchange that has already given up, arriving as the next one starts.
  std::deque<Reply> late;
  std::function<void()> onWrite;  // runs on the writing thread before each WriteFile, unlocked
  bool cancelIgnored = false;     // CancelIo leaves this device's operations pending (a bad driver)

  // What happened, in order: "CreateFileA", "SetCommState", "SetCommTimeouts 100", "PurgeComm 15",
  // "FlushFileBuffers", "WriteFile 00 00", "CancelIo", "CloseHandle", ...
  std::vector<std::string> log;
  std::vector<Bytes> written;
  std::vector<std::uint32_t> writeTimes;  // the fake clock when each frame was written
  platform::CommState commState;
  std::vector<platform::CommTimeouts> timeoutsSet;
  std::vector<std::uint32_t> usbWaits;  // milliseconds of each wait on a pending USB operation

  // Reader side of the link: bytes (COM) or messages (USB) waiting to be read.
  Bytes input;
  std::deque<Bytes> messages;

  bool open = false;

  // Notification requests take the next step each; with none left, a USB device keeps the
  // request pending until DeliverNotification (or a cancel), and a COM port fails it with 50,
  // since its driver has no such control code.
  std::deque<NotificationStep> notifications;
  platform::Overlapped* pendingNotification = nullptr;
  int notificationRequests = 0;  // DeviceIoControl calls
  int notificationResults = 0;   // GetOverlappedResult calls on notification requests
};

struct FakeUsbInterface {
  std::string path;
  platform::Error detailError = 0;
};

struct FakeSerialPort {
  std::string portName;
  std::uint32_t type = platform::kRegSz;
  platform::Error error = 0;  // the key or the value cannot be read
  bool terminated = true;     // false: the string is stored without its zero byte
};

class FakePlatform {
 public:
  static FakePlatform& Get();
  // Forgets every device, fault and record; call at the start of each test.
  void Reset();

  FakeDevice& AddDevice(const std::string& path, const std::string& model = "QV7200");
  FakeDevice* Find(const std::string& path);
  // A device the test never added is a fault of the test: it fails with std::out_of_range.
  FakeDevice& Device(const std::string& path) { return devices.at(path); }

  // Recorded frames of every device, oldest first, as "cmd len payload..." byte strings.
  std::vector<Bytes> AllWritten();

  std::mutex mutex;
  std::map<std::string, FakeDevice> devices;
  std::atomic<std::uint32_t> clock{0};
  std::atomic<std::uint32_t> clockStep{0};  // added to the clock by every TimeGetTime
  std::vector<std::uint32_t> sleeps;        // every Sleep, which moves the clock on by its time
  std::function<void()> onSleep;            // runs on the sleeping thread after it, unlocked
  std::deque<platform::Error> eventErrors;  // returned by the next CreateEventA calls
  platform::Error threadError = 0;
  int heapFailures = 0;  // the next n HeapAlloc calls return null
  std::atomic<int> liveBlocks{0};
  std::vector<FakeUsbInterface> usbInterfaces;
  std::vector<FakeSerialPort> serialPorts;
  bool usbSetMissing = false;
  bool serialSetMissing = false;
  std::atomic<int> liveEvents{0};
  std::atomic<int> liveDevices{0};
  std::vector<std::uint32_t> multiWaitResults;  // result of every WaitForMultipleObjects
  // The process environment that GetEnvironmentVariableA reads.
  std::map<std::string, std::string> environment;
  // Every OpenTraceOutput, by its path ("" for standard error), and the lines written to each
  // output that was opened; opening a file fails with traceFileError when it is set.
  std::vector<std::string> traceOpens;
  std::map<std::string, std::string> traceText;
  platform::Error traceFileError = 0;
  std::atomic<int> liveTraceOutputs{0};
  platform::TimeOfDay timeOfDay{12, 34, 56, 789};
  // What GetSystemTimePreciseAsFileTime gives: 2027-01-05 00:00:00.123456 UTC in file time.
  std::uint64_t fileTime = 134435808001234560ull;
};

// Lets a test thread deliver bytes or messages to a device as the reader would.
void Deliver(const std::string& path, const Reply& reply);
// Completes the device's pending notification request with `record` (and `resultError` as what
// GetOverlappedResult reports), or, when none is pending, the next request that is issued.
void DeliverNotification(const std::string& path, const Bytes& record,
                         platform::Error resultError = 0);
// Whether a notification request is pending on the device right now.
bool NotificationPending(const std::string& path);

}  // namespace qv::fake
