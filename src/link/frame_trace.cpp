// SPDX-License-Identifier: MIT
#include "link/frame_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "qvlib.h"

namespace qv {
namespace {

constexpr char kVariable[] = "QVLIB_TRACE";
constexpr std::uint32_t kFrameHeader = 2;

bool Named(const char* value, const char* name) {
  return std::strcmp(value, name) == 0;
}

}  // namespace

// One trace line, built in place: a frame of 257 bytes, its header and a note fit, and whatever
// would not fit is cut (a line is never allocated, so tracing allocates nothing per frame).
class FrameTrace::Line {
 public:
  Line(const char* path, char direction) {
    platform::TimeOfDay now;
    platform::GetLocalTime(&now);
    Append("qvlib %02u:%02u:%02u.%03u %s %c", unsigned{now.hour}, unsigned{now.minute},
           unsigned{now.second}, unsigned{now.milliseconds}, path, direction);
  }

  void Bytes(const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) Append(" %02x", unsigned{bytes[i]});
  }

  void Text(const char* text) { Append("%s", text); }

  template <typename... Arguments>
  void Append(const char* format, Arguments... arguments) {
    const std::size_t room = sizeof text_ - 1 - size_;  // one byte stays for the newline
    const int made = std::snprintf(text_ + size_, room + 1, format, arguments...);
    if (made > 0) size_ += std::min(static_cast<std::size_t>(made), room);
  }

  const char* text() const { return text_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

  // Ends the line; from here on it is what Write sends.
  void Finish() { text_[size_++] = '\n'; }

 private:
  char text_[1024] = {};
  std::size_t size_ = 0;
};

std::unique_ptr<FrameTrace> FrameTrace::FromEnvironment(const char* path) {
  char value[512];
  const std::uint32_t length = platform::GetEnvironmentVariableA(kVariable, value, sizeof value);
  if (length == 0 || Named(value, "0")) return nullptr;

  const bool toStandardError =
      length < sizeof value && (Named(value, "1") || Named(value, "-") || Named(value, "stderr"));
  platform::TraceOutput* output = nullptr;
  if (!toStandardError) {
    const platform::Error error = length < sizeof value ? platform::OpenTraceOutput(value, &output)
                                                        : QV_ERROR_FILENAME_EXCED_RANGE;
    if (error != 0 && platform::OpenTraceOutput(nullptr, &output) == 0) {
      char note[96];
      const int size = std::snprintf(note, sizeof note,
                                     "qvlib: %s: the file cannot be opened (error %u); the trace "
                                     "goes to standard error\n",
                                     kVariable, unsigned{error});
      platform::WriteTraceOutput(output, note, static_cast<std::uint32_t>(size));
    }
  } else {
    platform::OpenTraceOutput(nullptr, &output);
  }
  if (output == nullptr) return nullptr;
  std::unique_ptr<FrameTrace> trace(new (std::nothrow) FrameTrace(output, path));
  if (!trace) platform::CloseTraceOutput(output);
  return trace;
}

FrameTrace::FrameTrace(platform::TraceOutput* output, const char* path) : output_(output) {
  std::snprintf(path_, sizeof path_, "%s", path);
}

FrameTrace::~FrameTrace() {
  platform::CloseTraceOutput(output_);
}

void FrameTrace::Sent(const std::uint8_t* frame, std::uint32_t size, std::uint32_t written,
                      std::uint32_t error) {
  Line line(path_, '>');
  line.Bytes(frame, size);
  if (error != 0) {
    line.Append(" (error %u)", unsigned{error});
  } else if (written != size) {
    line.Append(" (%u of %u bytes written)", unsigned{written}, unsigned{size});
  }
  Write(line);
}

void FrameTrace::Received(const std::uint8_t* header, std::uint32_t headerCount,
                          const std::uint8_t* data, std::uint32_t count, std::uint32_t dropped,
                          std::uint32_t error) {
  Line line(path_, '<');
  line.Bytes(header, headerCount);
  line.Bytes(data, count);
  if (headerCount == 0) line.Text(" (nothing came)");
  if (dropped != 0) line.Append(" (%u past the capacity, dropped)", unsigned{dropped});
  if (headerCount == kFrameHeader && count + dropped < header[1]) {
    line.Append(" (%u of %u data bytes)", unsigned{count + dropped}, unsigned{header[1]});
  }
  if (error != 0) line.Append(" (error %u)", unsigned{error});
  Write(line);
}

void FrameTrace::Drained(const std::uint8_t* bytes, std::uint32_t count) {
  Line line(path_, '<');
  line.Bytes(bytes, count);
  line.Text(" (left over, drained)");
  Write(line);
}

void FrameTrace::Write(Line& line) {
  line.Finish();
  platform::WriteTraceOutput(output_, line.text(), line.size());
}

}  // namespace qv
