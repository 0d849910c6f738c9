// SPDX-License-Identifier: MIT
// The scan thread of a scanning reader: it keeps one notification request outstanding with the
// USB driver and calls the application's callback for every card-presence notification.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

// Starts the thread for `reader`, whose scanStopEvent exists. 0, or the platform's code.
std::uint32_t StartScanThread(Reader& reader);
// Requests the stop, wakes the thread, waits for its end and closes its handle and stop event.
// Must not be called from inside a scan callback (see InsideScanCallback).
void EndScanThread(Reader& reader);
// True while the calling thread is inside a scan callback of any reader. Stopping, restarting or
// closing a reader waits for its scan thread, which may itself be waiting for the caller's thread
// (its own callback stopping the caller's reader): those calls are refused there with ERROR_BUSY.
bool InsideScanCallback();

}  // namespace qv
