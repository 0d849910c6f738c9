// SPDX-License-Identifier: MIT
#include "fake/fake_platform.h"

#include "qvlib.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qv::platform {

// Plays the operating system for the tests, with devices, events, threads, heap, clock and
// registry data kept in memory. A Device names only a path; each call finds the FakeDevice behind
// it under the fake's mutex, logs itself where tests need that, and takes a scripted fault before
// doing its work. WriteFile records the frame and queues the reply, which ReadFile, a wait or
// GetOverlappedResult then hands over. Hooks run without the mutex, so they may call back into the
// fake. Where both locks are needed, the fake's mutex is taken before an event's.
struct Device {
  std::string path;
};

// The mutex guards both the signalled flag and the pending operation. Code that holds it must not
// go on to take the fake's mutex, as other calls take the two in the opposite order.
struct Event {
  std::mutex mutex;
  std::condition_variable changed;
  bool manualReset = true;
  bool signalled = false;
  Overlapped* pending = nullptr;  // a USB operation under way that completes this event
};

// A std::thread has no join with a time limit, so the end of the thread is also published through
// a flag and a condition.
struct Thread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

// Holds only which class was asked for. The entries are read from the fake on each call, so an
// index refers to its lists as they are then.
struct DeviceInfoSet {
  bool usb = false;
};

}  // namespace qv::platform

namespace qv::fake {
namespace {

using platform::Error;

// What the fake keeps in Overlapped::state for an operation.
struct Operation {
  platform::Device* device;
  std::uint8_t* buffer;
  std::uint32_t size;
  bool done;
  std::uint32_t count;
  Error error;
  std::thread::id issuer = std::this_thread::get_id();  // CancelIo cancels only its own thread's
  // Marks a request made by DeviceIoControl, which GetOverlappedResult treats differently from a
  // read or write.
  bool notification = false;
};
// The record is laid over the state bytes of the caller's Overlapped, so it has to fit in them.
static_assert(sizeof(Operation) <= sizeof(platform::Overlapped::state));

// The bytes mean something only after WriteFile, ReadFile or DeviceIoControl has assigned an
// operation to them.
Operation& OperationOf(platform::Overlapped* overlapped) {
  return *reinterpret_cast<Operation*>(overlapped->state);
}

// Holds USB reads that found no message; a notification request is kept in its device instead. Use
// it only with the fake's mutex held.
std::vector<platform::Overlapped*>& PendingOperations() {
  static std::vector<platform::Overlapped*> pending;
  return pending;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  // Room for a space, two digits and the zero byte. The frame {2, 1, 1} becomes "02 01 01".
  char digits[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  return text;
}

template <typename T>
T PopOr(std::deque<T>& queue, T fallback) {
  // An empty queue means the normal outcome. A queued zero does too, so the errors {0, 5} let the
  // first call through and fail the second.
  if (queue.empty()) return fallback;
  T value = queue.front();
  queue.pop_front();
  return value;
}

void Signal(platform::Event* event) {
  if (event == nullptr) return;
  std::lock_guard lock(event->mutex);
  // The flag is set under the lock, so a waiter that has just tested it cannot miss the wake-up.
  event->signalled = true;
  event->changed.notify_all();
}

// The answer of a device without a script. A code with the top bit set gets status 127 and no
// data, code 0 gets the identity record, and any other code gets status 0 with no data, which is
// 00 00 on the wire.
Reply FirmwareAnswer(const FakeDevice& device, const Bytes& frame) {
  const std::uint8_t code = frame[0];
  Bytes wire;
  if (code & 0x80) {
    wire = Frame(127);
  } else if (code == 0) {
    wire = Frame(0, IdentityData(device.model.c_str(), device.version));
  } else {
    wire = Frame(0);
  }
  return device.usb ? UsbReply(wire) : SerialReply(wire);
}

// A USB device keeps each chunk as a message of its own, while a serial device joins them into one
// stream of bytes in which the borders are lost.
void Queue(FakeDevice& device, const Reply& reply) {
  for (const Bytes& chunk : reply.chunks) {
    if (device.usb) {
      device.messages.push_back(chunk);
    } else {
      device.input.insert(device.input.end(), chunk.begin(), chunk.end());
    }
  }
}

// Completes a pending USB read from the messages waiting, if any. Caller holds the fake's mutex.
bool TryCompleteUsbRead(FakeDevice& device, platform::Overlapped* overlapped) {
  Operation& operation = OperationOf(overlapped);
  // A cancelled read is done as well, so a later wait on it ends instead of timing out.
  if (operation.done) return true;
  if (device.messages.empty()) return false;
  Bytes message = device.messages.front();
  device.messages.pop_front();
  // One read takes one whole message. What does not fit in the buffer is dropped and does not go
  // to the next read.
  operation.count =
      static_cast<std::uint32_t>(std::min<std::size_t>(message.size(), operation.size));
  std::copy_n(message.begin(), operation.count, operation.buffer);
  operation.done = true;
  auto& pending = PendingOperations();
  pending.erase(std::remove(pending.begin(), pending.end(), overlapped), pending.end());
  return true;
}

// Gives null for a null handle and for a device that Reset has removed. The caller must hold the
// fake's mutex, because Find does not lock.
FakeDevice* DeviceOf(platform::Device* device) {
  return device == nullptr ? nullptr : FakePlatform::Get().Find(device->path);
}

// Finishes a notification request with what the driver filled in. Caller holds the fake's mutex.
void CompleteNotification(platform::Overlapped* overlapped, const Bytes& record, Error error) {
  // Copies no more than the caller's buffer holds. The record is in place before the event is
  // signalled, and an empty record, as in a cancel, gives a count of 0. Clearing the device's
  // pending request is left to the caller.
  Operation& operation = OperationOf(overlapped);
  operation.count =
      static_cast<std::uint32_t>(std::min<std::size_t>(record.size(), operation.size));
  std::copy_n(record.begin(), operation.count, operation.buffer);
  operation.error = error;
  operation.done = true;
  Signal(overlapped->event);
}

// One value per thread, as on Windows: a code set on a scan thread is not seen by the test's
// thread.
thread_local std::uint32_t lastError = 0;

}  // namespace

// The second byte is the data length, so data should not exceed 255 bytes. Frame(0, {0x41}) is 00
// 01 41.
Bytes Frame(std::uint8_t status, const Bytes& data) {
  Bytes wire{status, static_cast<std::uint8_t>(data.size())};
  wire.insert(wire.end(), data.begin(), data.end());
  return wire;
}

// Builds the 13 data bytes that an information reply must have: 6 of the model name, then 7 more.
// The model must have at least 6 characters. The version goes low byte first, so 0x0102 is stored
// as 02 01.
Bytes IdentityData(const char* model, std::uint16_t version) {
  Bytes data(model, model + 6);
  data.push_back(0x01);
  data.push_back(0x00);
  data.push_back(static_cast<std::uint8_t>(version & 0xFF));
  data.push_back(static_cast<std::uint8_t>(version >> 8));
  data.push_back(0x20);
  data.push_back(0x26);
  data.push_back(0x01);
  return data;
}

// A record of 10 bytes: the code, the value with its low byte first, and five zero bytes. The
// value 0x12345678 is stored as 78 56 34 12.
Bytes Notification(std::uint8_t code, std::uint32_t value) {
  Bytes record(10, 0);
  record[0] = code;
  for (int i = 0; i < 4; ++i) record[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return record;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

Reply SerialReply(const Bytes& wire) {
  return Reply{{wire}};
}

// Cuts the bytes into messages of at most 64, starting a new message for each frame. A frame with
// 100 data bytes has 102 in all and becomes messages of 64 and 38. A frame shorter than its length
// byte says ends with the data, and a single byte left over is not sent.
Reply UsbReply(const Bytes& wire) {
  Reply reply;
  std::size_t at = 0;
  while (at + 2 <= wire.size()) {
    const std::size_t frameSize = 2 + wire[at + 1];
    const std::size_t end = std::min(wire.size(), at + frameSize);
    for (std::size_t piece = at; piece < end; piece += 64) {
      reply.chunks.emplace_back(wire.begin() + static_cast<long>(piece),
                                wire.begin() + static_cast<long>(std::min(end, piece + 64)));
    }
    at = end;
  }
  return reply;
}

FakePlatform& FakePlatform::Get() {
  // The object is never destroyed, so a thread or a destructor that runs late in the process can
  // still use it.
  static FakePlatform* platform = new FakePlatform;
  return *platform;
}

// Drops every device, so pointers and references to them end here. The counts of live devices,
// events, blocks and trace outputs stay, because they follow objects that still exist.
void FakePlatform::Reset() {
  std::lock_guard lock(mutex);
  devices.clear();
  PendingOperations().clear();
  clock = 0;
  clockStep = 0;
  sleeps.clear();
  onSleep = nullptr;
  eventErrors.clear();
  threadError = 0;
  heapFailures = 0;
  usbInterfaces.clear();
  serialPorts.clear();
  usbSetMissing = false;
  serialSetMissing = false;
  multiWaitResults.clear();
  environment.clear();
  traceOpens.clear();
  traceText.clear();
  traceFileError = 0;
}

FakeDevice& FakePlatform::AddDevice(const std::string& path, const std::string& model) {
  std::lock_guard lock(mutex);
  // Adding a path again keeps its script, log and faults and replaces only the fields set below.
  FakeDevice& device = devices[path];
  device.path = path;
  // Any path that does not begin with the serial prefix counts as USB.
  device.usb = path.rfind("\\\\.\\", 0) != 0;
  device.model = model;
  return device;
}

// Takes no lock, since the platform calls use it while they already hold the mutex.
FakeDevice* FakePlatform::Find(const std::string& path) {
  auto found = devices.find(path);
  return found == devices.end() ? nullptr : &found->second;
}

// The frames are grouped by device, so the result does not show the order of frames sent to
// different devices.
std::vector<Bytes> FakePlatform::AllWritten() {
  std::lock_guard lock(mutex);
  std::vector<Bytes> all;
  for (auto& [path, device] : devices)
    all.insert(all.end(), device.written.begin(), device.written.end());
  return all;
}

void Deliver(const std::string& path, const Reply& reply) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  // Nothing is signalled here: a USB read already under way picks the message up at its next wait
  // or result call.
  Queue(fake.Device(path), reply);
}

void DeliverNotification(const std::string& path, const Bytes& record, Error resultError) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  FakeDevice* found = fake.Find(path);
  if (found == nullptr) return;  // no such device: nothing to deliver to
  FakeDevice& device = *found;
  if (device.pendingNotification == nullptr) {
    // With no request under way the record is kept, and the next DeviceIoControl reports pending
    // and finds it already complete.
    device.notifications.push_back(NotificationStep{0, false, record, resultError, {}});
    return;
  }
  CompleteNotification(device.pendingNotification, record, resultError);
  device.pendingNotification = nullptr;
}

// Lets a test hold back until the request has really been issued, and so choose which branch of
// DeliverNotification it reaches.
bool NotificationPending(const std::string& path) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  const FakeDevice* device = fake.Find(path);
  return device != nullptr && device->pendingNotification != nullptr;
}

}  // namespace qv::fake

namespace qv::platform {

using fake::FakeDevice;
using fake::FakePlatform;
using fake::OperationOf;

Error CreateFileA(const char* path, Device** device) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake.Find(path);
  if (target == nullptr) return kErrorFileNotFound;
  // Logged before the checks, so tests can see refused opens too.
  target->log.push_back("CreateFileA");
  if (target->openError != 0) return target->openError;
  // A device can be open only once, which is how a port held by one reader becomes unavailable to
  // a probe.
  if (target->open) return kErrorAccessDenied;
  target->open = true;
  ++fake.liveDevices;
  *device = new Device{path};
  return 0;
}

void CloseHandle(Device* device) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  // The device may have gone with a Reset; the handle is still counted down and freed.
  if (FakeDevice* target = fake::DeviceOf(device)) {
    target->log.push_back("CloseHandle");
    target->open = false;
  }
  --fake.liveDevices;
  delete device;
}

namespace {

// Runs a serial call against the device: logs it and returns its scripted fault.
template <typename Body>
Error SerialCall(Device* device, const std::string& name, Error FakeDevice::*fault, Body&& body) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  if (target == nullptr) return kErrorInvalidHandle;
  target->log.push_back(name);
  // This fault is a plain field and not a queue, so it repeats on every call until the test clears
  // it.
  if (target->*fault != 0) return target->*fault;
  body(*target);
  return 0;
}

}  // namespace

Error GetCommState(Device* device, CommState* state) {
  return SerialCall(device, "GetCommState", &FakeDevice::getCommStateError,
                    [&](FakeDevice& d) { *state = d.commState; });
}

Error SetCommState(Device* device, const CommState& state) {
  return SerialCall(device, "SetCommState", &FakeDevice::setCommStateError,
                    [&](FakeDevice& d) { d.commState = state; });
}

Error GetCommTimeouts(Device* device, CommTimeouts* timeouts) {
  // Hands back the time-outs set last, or default ones if none were set.
  return SerialCall(device, "GetCommTimeouts", &FakeDevice::getTimeoutsError, [&](FakeDevice& d) {
    *timeouts = d.timeoutsSet.empty() ? CommTimeouts{} : d.timeoutsSet.back();
  });
}

Error SetCommTimeouts(Device* device, const CommTimeouts& timeouts) {
  // The log entry carries the read time-out, so a test can check its value and its place among the
  // other calls.
  return SerialCall(device, "SetCommTimeouts " + std::to_string(timeouts.readTotalTimeoutConstant),
                    &FakeDevice::setTimeoutsError,
                    [&](FakeDevice& d) { d.timeoutsSet.push_back(timeouts); });
}

Error ClearCommBreak(Device* device) {
  return SerialCall(device, "ClearCommBreak", &FakeDevice::clearBreakError, [](FakeDevice&) {});
}

namespace {

Error Clear(Device* device, const std::string& name) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  if (target == nullptr) return kErrorInvalidHandle;
  target->log.push_back(name);
  // A failed clear leaves the waiting input and the late replies as they were.
  if (Error error = fake::PopOr<Error>(target->purgeErrors, 0)) return error;
  target->input.clear();
  target->messages.clear();
  // Late replies are queued after the input has been emptied, so they survive this clear and reach
  // the next read.
  for (const fake::Reply& reply : target->late) fake::Queue(*target, reply);
  target->late.clear();
  return 0;
}

}  // namespace

Error PurgeComm(Device* device, std::uint32_t flags) {
  return Clear(device, "PurgeComm " + std::to_string(flags));
}

Error FlushFileBuffers(Device* device) {
  return Clear(device, "FlushFileBuffers");
}

Error WriteFile(Device* device, const void* buffer, std::uint32_t size, Overlapped* overlapped) {
  FakePlatform& fake = FakePlatform::Get();
  std::function<void()> onWrite;
  {
    std::lock_guard lock(fake.mutex);
    // The hook is copied under the lock and called without it, so it may block or deliver data
    // while other threads go on using the fake.
    if (FakeDevice* target = fake::DeviceOf(device)) onWrite = target->onWrite;
  }
  if (onWrite) onWrite();
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  if (target == nullptr) return kErrorInvalidHandle;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  fake::Bytes frame(bytes, bytes + size);
  target->log.push_back("WriteFile " + fake::Hex(bytes, size));
  // A failed write stays in the log but is not counted as written, and it uses up no scripted
  // reply.
  if (Error error = fake::PopOr<Error>(target->writeErrors, 0)) return error;
  target->written.push_back(frame);
  target->writeTimes.push_back(fake.clock);
  fake::Operation& operation = OperationOf(overlapped);
  // A write is complete at once. The count is the full size unless the test has scripted another
  // one.
  operation = {device, nullptr, size, true, fake::PopOr<std::uint32_t>(target->writeCounts, size),
               0};
  // A reply scripted for this command byte comes first, then the general script, then the device's
  // own answer. Silence holds back only the last of these.
  std::deque<fake::Reply>& byCommand = target->scriptByCommand[frame.empty() ? 0 : frame[0]];
  if (!byCommand.empty()) {
    fake::Queue(*target, byCommand.front());
    byCommand.pop_front();
  } else if (!target->script.empty()) {
    fake::Queue(*target, target->script.front());
    target->script.pop_front();
  } else if (!target->silent) {
    fake::Queue(*target, fake::FirmwareAnswer(*target, frame));
  }
  fake::Signal(overlapped->event);
  return 0;
}

Error ReadFile(Device* device, void* buffer, std::uint32_t size, Overlapped* overlapped) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  if (target == nullptr) return kErrorInvalidHandle;
  if (Error error = fake::PopOr<Error>(target->readErrors, 0)) return error;
  fake::Operation& operation = OperationOf(overlapped);
  operation = {device, static_cast<std::uint8_t*>(buffer), size, false, 0, 0};
  if (target->usb) {
    if (!fake::TryCompleteUsbRead(*target, overlapped)) {
      fake::PendingOperations().push_back(overlapped);
      std::lock_guard eventLock(overlapped->event->mutex);
      // Ties the read to its event, so that a wait on the event can complete it from messages that
      // arrive later.
      overlapped->event->pending = overlapped;
      return kErrorIoPending;
    }
  } else {
    // The port's time-outs end a read short when fewer bytes are there.
    operation.count = static_cast<std::uint32_t>(std::min<std::size_t>(size, target->input.size()));
    if (operation.count > 0) std::memcpy(buffer, target->input.data(), operation.count);
    target->input.erase(target->input.begin(), target->input.begin() + operation.count);
    operation.done = true;
  }
  // ReadFile itself still returns 0; this error appears only when GetOverlappedResult is called.
  operation.error = fake::PopOr<Error>(target->resultErrors, 0);
  fake::Signal(overlapped->event);
  return 0;
}

Error GetOverlappedResult(Device* device, Overlapped* overlapped, std::uint32_t* count, bool wait) {
  FakePlatform& fake = FakePlatform::Get();
  fake::Operation& operation = OperationOf(overlapped);
  if (operation.notification) {
    // A real wait for the driver, bounded so that a request nobody cancels fails the test rather
    // than hanging it.
    if (wait) WaitForSingleObject(overlapped->event, 10000);
    // Locked only after the wait, because whoever completes the request needs this mutex.
    std::lock_guard lock(fake.mutex);
    if (FakeDevice* target = fake::DeviceOf(device)) ++target->notificationResults;
    if (!operation.done) return kErrorIoIncomplete;
    *count = operation.count;
    return operation.error;
  }
  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  // A read still under way gets one more look at the waiting messages and is otherwise reported as
  // incomplete straight away, whatever `wait` says.
  if (!operation.done && (target == nullptr || !fake::TryCompleteUsbRead(*target, overlapped))) {
    return kErrorIoIncomplete;
  }
  *count = operation.count;
  return operation.error;
}

Error CancelIo(Device* device) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  const std::thread::id self = std::this_thread::get_id();
  FakeDevice* target = fake::DeviceOf(device);
  if (target != nullptr) {
    target->log.push_back("CancelIo");
    // Reports success and cancels nothing, so requests of both kinds stay pending.
    if (target->cancelIgnored) return 0;
    Overlapped* notification = target->pendingNotification;
    // A notification issued by another thread stays pending, so the thread that made the request
    // has to cancel it.
    if (notification != nullptr && OperationOf(notification).issuer == self) {
      fake::CompleteNotification(notification, {}, kErrorOperationAborted);
      target->pendingNotification = nullptr;
    }
  }
  auto& pending = fake::PendingOperations();
  for (auto it = pending.begin(); it != pending.end();) {
    fake::Operation& operation = OperationOf(*it);
    if (operation.device == device && operation.issuer == self) {
      // The read ends with the aborted error and its event is signalled, so a wait and a result
      // call both return. Reads of other devices or threads are passed over.
      operation.done = true;
      operation.error = kErrorOperationAborted;
      fake::Signal((*it)->event);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

Error DeviceIoControl(Device* device, std::uint32_t code, void* output, std::uint32_t outputSize,
                      std::uint32_t* returned, Overlapped* overlapped) {
  FakePlatform& fake = FakePlatform::Get();
  fake::NotificationStep step;
  bool scripted = true;
  {
    std::lock_guard lock(fake.mutex);
    FakeDevice* target = fake::DeviceOf(device);
    if (target == nullptr) return kErrorInvalidHandle;
    target->log.push_back("DeviceIoControl");
    // Counts every request, including those refused below.
    ++target->notificationRequests;
    if (code != kIoctlScanNotification) return kErrorNotSupported;
    // Scripted steps are used in order. Without one, a serial device refuses the request, while on
    // a USB device it stays pending until DeliverNotification or CancelIo ends it.
    if (!target->notifications.empty()) {
      step = target->notifications.front();
      target->notifications.pop_front();
    } else if (!target->usb) {
      step.issueError = kErrorNotSupported;
    } else {
      scripted = false;
    }
  }
  // Called without the mutex, so the hook may use the fake; the device is therefore looked up
  // again afterwards.
  if (step.onIssue) step.onIssue();

  std::lock_guard lock(fake.mutex);
  FakeDevice* target = fake::DeviceOf(device);
  if (step.issueError != 0) return step.issueError;
  fake::Operation& operation = OperationOf(overlapped);
  operation = {device, static_cast<std::uint8_t*>(output), outputSize, false, 0, 0};
  operation.notification = true;
  if (!scripted) {
    target->pendingNotification = overlapped;
    return kErrorIoPending;
  }
  fake::CompleteNotification(overlapped, step.record, step.resultError);
  // The record is already stored and the event signalled, but the caller is told to wait and
  // collects both through GetOverlappedResult. Only a step that finishes at once fills `returned`.
  if (!step.atOnce) return kErrorIoPending;
  *returned = operation.count;
  return step.resultError;
}

Error CreateEventA(bool manualReset, bool initialState, Event** event) {
  FakePlatform& fake = FakePlatform::Get();
  {
    std::lock_guard lock(fake.mutex);
    if (Error error = fake::PopOr<Error>(fake.eventErrors, 0)) return error;
  }
  *event = new Event;
  (*event)->manualReset = manualReset;
  (*event)->signalled = initialState;
  // CloseEvent takes this back, and the fixtures compare the count to find events left open.
  ++fake.liveEvents;
  return 0;
}

void CloseEvent(Event* event) {
  --FakePlatform::Get().liveEvents;
  delete event;
}

Error SetEvent(Event* event) {
  fake::Signal(event);
  return 0;
}

Error ResetEvent(Event* event) {
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return 0;
}

namespace {

// Waits on `changed` until `ready` holds or `milliseconds` (kInfinite: no limit) run out.
template <typename Ready>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               std::uint32_t milliseconds, Ready ready) {
  if (milliseconds == kInfinite) {
    // The condition is tested before sleeping and after each wake-up, so an event that is already
    // signalled returns at once. With 0 milliseconds the call is a plain poll.
    changed.wait(lock, ready);
    return true;
  }
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

}  // namespace

std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
  if (event == nullptr) return kWaitFailed;
  Overlapped* pending = nullptr;
  {
    std::lock_guard lock(event->mutex);
    // The event's lock is released again before the fake's mutex is taken, which keeps the order
    // of the two locks.
    pending = event->pending;
  }
  if (pending != nullptr) {
    // A USB operation under way: it completes if the reader's message is there (or a cancel
    // ended it); otherwise the wait runs out at once, without the test sitting out the real time.
    FakePlatform& fake = FakePlatform::Get();
    std::lock_guard lock(fake.mutex);
    FakeDevice* target = fake::DeviceOf(OperationOf(pending).device);
    if (target != nullptr && fake::TryCompleteUsbRead(*target, pending)) {
      std::lock_guard eventLock(event->mutex);
      // From here on the event behaves like any other and no longer stands for a read.
      event->pending = nullptr;
      return kWaitObject0;
    }
    // The time-out asked for is noted, so a test can check it although no time passes. The read
    // stays pending.
    if (target != nullptr) target->usbWaits.push_back(milliseconds);
    return kWaitTimeout;
  }
  std::unique_lock lock(event->mutex);
  if (!WaitUntil(event->changed, lock, milliseconds, [&] { return event->signalled; })) {
    return kWaitTimeout;
  }
  // An event with automatic reset lets one waiter through and is then clear again.
  if (!event->manualReset) event->signalled = false;
  return kWaitObject0;
}

namespace {

std::uint32_t PollEvents(std::uint32_t count, Event* const* events, std::uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The lowest index wins when several events are signalled, and the search ends there, so later
    // events with automatic reset keep their signal. A time-out of 0 still makes one full pass.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (WaitForSingleObject(events[i], 0) == kWaitObject0) return kWaitObject0 + i;
    }
    if (milliseconds != kInfinite && std::chrono::steady_clock::now() >= deadline) {
      return kWaitTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events,
                                     std::uint32_t milliseconds) {
  // Waits without the fake's mutex, since other threads need it to complete the work that signals
  // these events.
  const std::uint32_t result = PollEvents(count, events, milliseconds);
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  fake.multiWaitResults.push_back(result);
  return result;
}

Error CreateThread(ThreadStart start, void* parameter, Thread** thread) {
  FakePlatform& fake = FakePlatform::Get();
  // The error is not used up: no thread can be created until the test sets it back to 0.
  if (fake.threadError != 0) return fake.threadError;
  Thread* created = new Thread;
  created->thread = std::thread([created, start, parameter] {
    start(parameter);
    // Set only after the start routine has returned. The wrapper uses the Thread object to its
    // end, so CloseThread joins before deleting it.
    std::lock_guard lock(created->mutex);
    created->done = true;
    created->ended.notify_all();
  });
  *thread = created;
  return 0;
}

std::uint32_t WaitForThread(Thread* thread, std::uint32_t milliseconds) {
  std::unique_lock lock(thread->mutex);
  const bool ended = WaitUntil(thread->ended, lock, milliseconds, [&] { return thread->done; });
  return ended ? kWaitObject0 : kWaitTimeout;
}

// Blocks until the thread has ended, whereas closing a thread handle on Windows does not wait. A
// thread must not call it on itself.
void CloseThread(Thread* thread) {
  if (thread->thread.joinable()) thread->thread.join();
  delete thread;
}

std::uint32_t TimeGetTime() {
  FakePlatform& fake = FakePlatform::Get();
  // Returns the time before the step is added: from 100 with a step of 5, two calls give 100 and
  // 105. With a step of 0, time moves only through Sleep.
  return fake.clock.fetch_add(fake.clockStep);
}

void Sleep(std::uint32_t milliseconds) {
  FakePlatform& fake = FakePlatform::Get();
  std::function<void()> hook;
  {
    std::lock_guard lock(fake.mutex);
    fake.sleeps.push_back(milliseconds);
    // No real time passes; the clock just moves on. The hook runs after the lock is released, so
    // it can deliver data as if it had arrived during the sleep.
    fake.clock += milliseconds;
    hook = fake.onSleep;
  }
  if (hook) hook();
}

std::uint32_t GetLastError() {
  return fake::lastError;
}
void SetLastError(std::uint32_t code) {
  fake::lastError = code;
}

void* HeapAlloc(std::size_t size) {
  FakePlatform& fake = FakePlatform::Get();
  {
    std::lock_guard lock(fake.mutex);
    if (fake.heapFailures > 0) {
      // Each planned failure is used by one allocation, which returns null and is not counted as a
      // live block.
      --fake.heapFailures;
      return nullptr;
    }
  }
  ++fake.liveBlocks;
  // A request for 0 bytes gets one byte, so that null always means failure.
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(void* block) {
  if (block == nullptr) return;
  --FakePlatform::Get().liveBlocks;
  std::free(block);
}

DeviceInfoSet* SetupDiGetClassDevsA(const Guid& cls) {
  FakePlatform& fake = FakePlatform::Get();
  // Any class other than the reader's USB interface is treated as the serial port class.
  const bool usb = cls.data1 == kReaderUsbInterfaceClass.data1;
  if (usb ? fake.usbSetMissing : fake.serialSetMissing) return nullptr;
  return new DeviceInfoSet{usb};
}

void SetupDiDestroyDeviceInfoList(DeviceInfoSet* set) {
  delete set;
}

Error GetDeviceInterfacePath(DeviceInfoSet* set, const Guid&, std::uint32_t index, char* path,
                             std::size_t capacity) {
  FakePlatform& fake = FakePlatform::Get();
  if (set == nullptr || !set->usb) return kErrorInvalidHandle;
  // Past the last entry the caller gets the code that ends a normal enumeration; an entry with a
  // scripted error returns that error instead.
  if (index >= fake.usbInterfaces.size()) return kErrorNoMoreItems;
  const fake::FakeUsbInterface& entry = fake.usbInterfaces[index];
  if (entry.detailError != 0) return entry.detailError;
  // The zero byte needs room too, so a path of 60 characters takes a capacity of 61.
  if (entry.path.size() + 1 > capacity) return kErrorInsufficientBuffer;
  std::memcpy(path, entry.path.c_str(), entry.path.size() + 1);
  return 0;
}

Error SetupDiEnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index) {
  if (set == nullptr || set->usb) return kErrorInvalidHandle;
  return index < FakePlatform::Get().serialPorts.size() ? 0 : kErrorNoMoreItems;
}

Error QueryPortName(DeviceInfoSet* set, std::uint32_t index, char* value, std::uint32_t capacity,
                    std::uint32_t* type, std::uint32_t* size) {
  if (SetupDiEnumDeviceInfo(set, index) != 0) return kErrorInvalidHandle;
  const fake::FakeSerialPort& port = FakePlatform::Get().serialPorts[index];
  if (port.error != 0) return port.error;
  // COM8 counts 5 bytes with its zero byte and 4 without. A name of 256 characters therefore fits
  // a 256-byte area only when it is stored without one.
  const std::size_t stored = port.portName.size() + (port.terminated ? 1 : 0);
  if (stored > capacity) return 234;  // ERROR_MORE_DATA
  std::memcpy(value, port.portName.data(), stored);
  *type = port.type;
  *size = static_cast<std::uint32_t>(stored);
  return 0;
}

bool IsSerialPortName(const char* name, std::size_t length) {
  // The length test comes first, so COM alone is refused and the comparison never reads past a
  // shorter name. Lower-case names do not match.
  return length > 3 && std::strncmp(name, "COM", 3) == 0;
}

struct TraceOutput {
  std::string path;
};

std::uint32_t GetEnvironmentVariableA(const char* name, char* value, std::uint32_t size) {
  FakePlatform& fake = FakePlatform::Get();
  const auto found = fake.environment.find(name);
  if (found == fake.environment.end()) return 0;
  const std::string& text = found->second;
  // Too little room returns the size needed with the zero byte, and success the length without it:
  // for "abc", size 3 returns 4 and size 4 returns 3. An unknown name returns 0.
  if (text.size() + 1 > size) return static_cast<std::uint32_t>(text.size() + 1);
  std::memcpy(value, text.c_str(), text.size() + 1);
  return static_cast<std::uint32_t>(text.size());
}

Error OpenTraceOutput(const char* path, TraceOutput** output) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  fake.traceOpens.push_back(path != nullptr ? path : "");
  // A null path is recorded as an empty one and is not affected by the scripted file error.
  if (path != nullptr && fake.traceFileError != 0) return fake.traceFileError;
  ++fake.liveTraceOutputs;
  *output = new TraceOutput{path != nullptr ? path : ""};
  return 0;
}

void WriteTraceOutput(TraceOutput* output, const char* text, std::uint32_t size) {
  FakePlatform& fake = FakePlatform::Get();
  std::lock_guard lock(fake.mutex);
  // Text is collected by path, so it outlives the output object, and opening the same path again
  // adds to it.
  fake.traceText[output->path].append(text, size);
}

void CloseTraceOutput(TraceOutput* output) {
  if (output == nullptr) return;
  --FakePlatform::Get().liveTraceOutputs;
  delete output;
}

void GetLocalTime(TimeOfDay* time) {
  *time = FakePlatform::Get().timeOfDay;
}

std::uint64_t GetSystemTimePreciseAsFileTime() {
  return FakePlatform::Get().fileTime;
}

}  // namespace qv::platform

// The exported last-error accessors of the POSIX build, served by the fake's thread-local code.
extern "C" uint32_t QVLIB_GetLastError(void) {
  return qv::platform::GetLastError();
}
extern "C" void QVLIB_SetLastError(uint32_t code) {
  qv::platform::SetLastError(code);
}
