// SPDX-License-Identifier: MIT
// The frame trace. With QVLIB_TRACE set when a reader is opened, every frame that goes to the
// reader or comes from it is written as one line: the time of day, the reader's device path, the
// direction and the frame's bytes, with a note where the frame failed or came short.
//   QVLIB_TRACE unset, empty or 0: no trace (the exchange then tests one pointer per frame)
//   QVLIB_TRACE=1, - or stderr:    standard error
//   QVLIB_TRACE=FILE.pcapng:       a capture file (see link/capture_file.h), one packet a frame
//   QVLIB_TRACE=FILE:              the end of FILE, created when missing
#pragma once

#include <cstdint>
#include <memory>

#include "link/capture_file.h"
#include "platform/platform.h"
#include "reader/family.h"

namespace qv {

class FrameTrace {
 public:
  // The trace that the environment asks for, for the reader at `path`; null when it asks for none
  // (or no memory is left for it). A file that cannot be opened is reported on standard error,
  // and the trace goes there instead: who asked for it wants to see the frames.
  // A capture file describes the reader by `path` and `family`.
  static std::unique_ptr<FrameTrace> FromEnvironment(const char* path, Family family);

  // Text lines to `output`, or packets to `capture` (given back at destruction) when it is set.
  FrameTrace(platform::TraceOutput* output, CaptureFile* capture, const char* path, Family family);
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  // A request frame of `size` bytes of which `written` went out, and the write's error code.
  void Sent(const std::uint8_t* frame, std::uint32_t size, std::uint32_t written,
            std::uint32_t error);
  // A reply frame: the header bytes that came (`headerCount`, 0 to 2), the data bytes kept of it,
  // the number of its data bytes that came past the reply's capacity and were dropped, and the
  // frame's error code. Fewer data bytes than the header announced are noted.
  void Received(const std::uint8_t* header, std::uint32_t headerCount, const std::uint8_t* data,
                std::uint32_t count, std::uint32_t dropped, std::uint32_t error);
  // Bytes read and thrown away while the link is brought back in step.
  void Drained(const std::uint8_t* bytes, std::uint32_t count);

 private:
  class Line;
  class Note;
  // One frame as it crossed the link, `inbound` from the reader, with its note (may be empty).
  void Record(bool inbound, const std::uint8_t* bytes, std::uint32_t count, const Note& note);

  platform::TraceOutput* output_;
  CaptureFile* capture_;
  std::uint32_t interface_ = 0;  // of capture_
  // The reader's path as the trace names it: a longer one is cut, which leaves it recognisable.
  char path_[128] = {};
};

}  // namespace qv
