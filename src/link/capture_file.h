// SPDX-License-Identifier: MIT
// A capture file of the frame trace (QVLIB_TRACE=FILE.pcapng). One writer per file and process:
// the first reader that names the file opens it and starts a section, every reader that names it
// while it is open adds its interface to that section, and the file is closed with the last of
// them. A block is built whole and written in one write under the capture's lock, so the frames
// of several readers and threads never mix and every packet follows its interface.
#pragma once

#include <cstdint>
#include <mutex>

#include "link/pcapng.h"
#include "platform/platform.h"

namespace qv {

class CaptureFile {
 public:
  // The open capture of `path`, or a new one; null with `*error` set when the file cannot be
  // opened or no memory is left. Each capture taken is given back with Release.
  static CaptureFile* Take(const char* path, platform::Error* error);
  static void Release(CaptureFile* capture);

  // Describes a new link of this capture; returns its interface number.
  std::uint32_t AddInterface(const char* name, const char* description);
  void WritePacket(std::uint32_t interface, pcapng::Direction direction, const std::uint8_t* bytes,
                   std::uint32_t count, const char* comment);

  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

 private:
  CaptureFile() = default;
  void Write(pcapng::Block& block);

  platform::TraceOutput* output_ = nullptr;
  char path_[512] = {};
  int users_ = 0;  // guarded by the registry's lock
  std::mutex mutex_;
  std::uint32_t interfaces_ = 0;  // guarded by mutex_
  CaptureFile* next_ = nullptr;   // the registry's list
};

}  // namespace qv
