#include "control/scan_thread.h"

#include "control/scan_notification.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kNotificationWaitMs = 500;
// A pass that could not get a request pending waits this long for a stop before the next one.
constexpr std::uint32_t kFailedPassPauseMs = 500;

// The reader whose callback runs on this thread, or null.
thread_local const void* callbackReader = nullptr;

enum class PassOutcome { kNotified, kFailed, kStopped };

class CallbackScope {
 public:
  explicit CallbackScope(const Reader& reader) { callbackReader = &reader; }
  ~CallbackScope() { callbackReader = nullptr; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

bool StopRequested(const Reader& reader) {
  return reader.scanStop.load() != 0;
}

// Cancels this thread's request and finishes it, so that the driver never writes into the
// notification buffer or the overlapped record once they are gone.
void CancelRequest(Reader& reader, platform::Overlapped& overlapped) {
  platform::CancelIo(reader.device);
  std::uint32_t ignored = 0;
  platform::GetOverlappedResult(reader.device, &overlapped, &ignored, true);
}

// Waits in 500 ms steps for the pending request or for a stop, whichever comes first.
PassOutcome AwaitNotification(Reader& reader, platform::Overlapped& overlapped) {
  platform::Event* const events[] = {overlapped.event, reader.scanStopEvent};
  for (;;) {
    const std::uint32_t wait = platform::WaitForMultipleObjects(2, events, kNotificationWaitMs);
    if (wait == platform::kWaitObject0) {
      std::uint32_t returned = 0;
      // A request that completed with an error leaves its event signalled: waiting on it again
      // would spin, so the pass ends as failed and the thread pauses.
      return platform::GetOverlappedResult(reader.device, &overlapped, &returned, true) == 0
                 ? PassOutcome::kNotified
                 : PassOutcome::kFailed;
    }
    if (StopRequested(reader)) {
      CancelRequest(reader, overlapped);
      return PassOutcome::kStopped;
    }
    // A failed wait would fail again at once: the request is given up like a failed one.
    if (wait != platform::kWaitTimeout && wait != platform::kWaitObject0 + 1) {
      CancelRequest(reader, overlapped);
      return PassOutcome::kFailed;
    }
  }
}

// One notification request: issue it on an event of its own and see it through.
PassOutcome RunPass(Reader& reader, ScanNotification& notification) {
  platform::Overlapped overlapped;
  if (platform::CreateEventA(true, false, &overlapped.event) != 0) return PassOutcome::kFailed;
  platform::ResetEvent(overlapped.event);
  std::uint32_t returned = sizeof notification.bytes;
  const platform::Error issued =
      platform::DeviceIoControl(reader.device, platform::kIoctlScanNotification, notification.bytes,
                                sizeof notification.bytes, &returned, &overlapped);
  PassOutcome outcome = PassOutcome::kFailed;
  if (issued == 0) {
    outcome = platform::GetOverlappedResult(reader.device, &overlapped, &returned, true) == 0
                  ? PassOutcome::kNotified
                  : PassOutcome::kFailed;
  } else if (issued == platform::kErrorIoPending) {
    outcome = AwaitNotification(reader, overlapped);
  }
  platform::CloseEvent(overlapped.event);
  return outcome;
}

void Deliver(Reader& reader, const ScanNotification& notification) {
  if (notification.code() != kCardPresence) return;
  // A scan started without a callback still runs its passes; it just has no one to tell.
  ScanCallback callback = reader.scanCallback;
  if (callback == nullptr) return;
  CallbackScope scope(reader);
  callback(&reader, notification.value());
}

void ScanThreadMain(void* parameter) {
  Reader& reader = *static_cast<Reader*>(parameter);
  // The record lives across passes: only its code byte is cleared before each request.
  ScanNotification notification;
  while (!StopRequested(reader)) {
    notification.bytes[0] = 0;
    const PassOutcome outcome = RunPass(reader, notification);
    // A notification that arrives once the stop was requested is not delivered.
    if (StopRequested(reader)) break;
    if (outcome == PassOutcome::kNotified) {
      Deliver(reader, notification);
    } else {
      // A device without the notification request (a COM port) or a failing request or event
      // would otherwise repeat at once: the pause keeps the thread from spinning, and a stop
      // still ends it at once.
      platform::WaitForSingleObject(reader.scanStopEvent, kFailedPassPauseMs);
    }
  }
  reader.scanStop = 1;
}

}  // namespace

std::uint32_t StartScanThread(Reader& reader) {
  return platform::CreateThread(ScanThreadMain, &reader, &reader.scanThread);
}

void EndScanThread(Reader& reader) {
  if (reader.scanThread != nullptr) {
    reader.scanStop = 1;
    platform::SetEvent(reader.scanStopEvent);
    platform::WaitForThread(reader.scanThread, platform::kInfinite);
    platform::CloseThread(reader.scanThread);
    reader.scanThread = nullptr;
  }
  if (reader.scanStopEvent != nullptr) platform::CloseEvent(reader.scanStopEvent);
  reader.scanStopEvent = nullptr;
}

bool ScanCallbackRunsFor(const void* reader) {
  return reader != nullptr && callbackReader == reader;
}

}  // namespace qv
