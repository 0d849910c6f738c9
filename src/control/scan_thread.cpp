// SPDX-License-Identifier: MIT
#include "control/scan_thread.h"

#include "control/scan_notification.h"
#include "link/link_io.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kNotificationWaitMs = 500;
// A pass that could not get a request pending waits this long for a stop before the next one.
constexpr std::uint32_t kFailedPassPauseMs = 500;

// Whether this thread is inside a scan callback (of any reader).
thread_local bool insideCallback = false;

enum class PassOutcome { kNotified, kFailed, kStopped, kAbandoned };

class CallbackScope {
 public:
  CallbackScope() { insideCallback = true; }
  ~CallbackScope() { insideCallback = false; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

bool StopRequested(const Reader& reader) {
  return reader.scanStop.load() != 0;
}

// Cancels this thread's request and finishes it. A cancel that the driver does not complete in
// time leaves the request's record and overlapped to the driver, and the thread ends.
PassOutcome CancelRequest(Reader& reader, platform::Overlapped& overlapped, PassOutcome outcome) {
  if (CancelAndFinish(reader.device, overlapped)) return outcome;
  reader.scanIoOutstanding = true;
  return PassOutcome::kAbandoned;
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
    if (StopRequested(reader)) return CancelRequest(reader, overlapped, PassOutcome::kStopped);
    // A failed wait would fail again at once: the request is given up like a failed one.
    if (wait != platform::kWaitTimeout && wait != platform::kWaitObject0 + 1) {
      return CancelRequest(reader, overlapped, PassOutcome::kFailed);
    }
  }
}

// One notification request: issue it on an event of its own and see it through. The record and
// the overlapped are the reader's, so a request the driver never lets go of cannot outlive them.
PassOutcome RunPass(Reader& reader) {
  ScanNotification& notification = reader.notification;
  platform::Overlapped& overlapped = reader.scanOverlapped;
  overlapped = platform::Overlapped{};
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
  if (outcome == PassOutcome::kAbandoned) return outcome;  // the driver may still signal it
  platform::CloseEvent(overlapped.event);
  overlapped.event = nullptr;
  return outcome;
}

void Deliver(Reader& reader, const ScanNotification& notification) {
  if (notification.code() != kCardPresence) return;
  // A scan started without a callback still runs its passes; it just has no one to tell.
  ScanCallback callback = reader.scanCallback;
  if (callback == nullptr) return;
  CallbackScope scope;
  callback(reader.handle, notification.value());
}

void ScanThreadMain(void* parameter) {
  Reader& reader = *static_cast<Reader*>(parameter);
  // The record lives across passes: only its code byte is cleared before each request.
  while (!StopRequested(reader)) {
    reader.notification.bytes[0] = 0;
    const PassOutcome outcome = RunPass(reader);
    if (outcome == PassOutcome::kAbandoned) break;
    // A notification that arrives once the stop was requested is not delivered.
    if (StopRequested(reader)) break;
    if (outcome == PassOutcome::kNotified) {
      Deliver(reader, reader.notification);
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

bool InsideScanCallback() {
  return insideCallback;
}

}  // namespace qv
