// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM as a request to stop. The handler only sets a flag that the main thread
// polls, so the stop itself (stop the scan, close the reader) runs on the main thread.
#pragma once

namespace qvtool {

class InterruptFlag {
 public:
  // Installs the handlers; the destructor puts the previous ones back.
  InterruptFlag();
  ~InterruptFlag();
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;

  bool raised() const;
};

}  // namespace qvtool
