// The scan thread of a scanning reader: it keeps one notification request outstanding with the
// USB driver and calls the application's callback for every card-presence notification.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

// Starts the thread for `reader`, whose scanStopEvent exists. 0, or the platform's code.
std::uint32_t StartScanThread(Reader& reader);
// Requests the stop, wakes the thread, waits for its end and closes its handle and stop event.
// Must not be called from inside the reader's own callback (see ScanCallbackRunsFor).
void EndScanThread(Reader& reader);
// True while the calling thread is inside the scan callback of `reader`: stopping or closing that
// reader from there would wait for the very thread it runs on.
bool ScanCallbackRunsFor(const void* reader);

}  // namespace qv
