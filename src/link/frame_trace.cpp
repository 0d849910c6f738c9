// SPDX-License-Identifier: MIT
#include "link/frame_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "link/link.h"
#include "qvlib.h"

namespace qv {
namespace {

constexpr char kVariable[] = "QVLIB_TRACE";
constexpr std::uint32_t kFrameHeader = 2;
constexpr char kCaptureExtension[] = ".pcapng";

bool Named(const char* value, const char* name) {
  return std::strcmp(value, name) == 0;
}

// Whether the trace's file name ends in the capture file's extension, in any letter case.
bool NamesCaptureFile(const char* value, std::size_t length) {
  const std::size_t extension = sizeof kCaptureExtension - 1;
  if (length < extension) return false;
  for (std::size_t i = 0; i < extension; ++i) {
    const char c = value[length - extension + i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kCaptureExtension[i]) return false;
  }
  return true;
}

// Standard error, with the note that the trace's own file could not be opened.
platform::TraceOutput* FallBackToStandardError(platform::Error error) {
  platform::TraceOutput* output = nullptr;
  if (platform::OpenTraceOutput(nullptr, &output) != 0) return nullptr;
  char note[96];
  const int size = std::snprintf(note, sizeof note,
                                 "qvlib: %s: the file cannot be opened (error %u); the trace "
                                 "goes to standard error\n",
                                 kVariable, unsigned{error});
  platform::WriteTraceOutput(output, note, static_cast<std::uint32_t>(size));
  return output;
}

}  // namespace

// Appends printf-formatted text to a fixed buffer, cutting what would not fit.
template <std::size_t kSize>
class TextBuffer {
 public:
  template <typename... Arguments>
  void Append(const char* format, Arguments... arguments) {
    const std::size_t room = kSize - 1 - size_;  // one byte stays for a newline
    int made = 0;
    // A text without arguments is copied as it is, never read as a format.
    if constexpr (sizeof...(Arguments) == 0) {
      made = std::snprintf(text_ + size_, room + 1, "%s", format);
    } else {
      made = std::snprintf(text_ + size_, room + 1, format, arguments...);
    }
    if (made > 0) size_ += std::min(static_cast<std::size_t>(made), room);
  }
  void Text(const char* text) { Append("%s", text); }

  const char* text() const { return text_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

 protected:
  char text_[kSize] = {};
  std::size_t size_ = 0;
};

// What went wrong with a frame, in parentheses: "(error 30)", "(3 of 5 data bytes) (error 30)".
class FrameTrace::Note : public TextBuffer<96> {
 public:
  template <typename... Arguments>
  void Add(const char* format, Arguments... arguments) {
    if (size_ != 0) Append(" ");
    Append(format, arguments...);
  }
};

// One trace line, built in place: a frame of 257 bytes, its header and a note fit, and whatever
// would not fit is cut (a line is never allocated, so tracing allocates nothing per frame).
class FrameTrace::Line : public TextBuffer<1024> {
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

  // Ends the line; from here on it is what is written.
  void Finish() { text_[size_++] = '\n'; }
};

std::unique_ptr<FrameTrace> FrameTrace::FromEnvironment(const char* path, Family family) {
  char value[512];
  const std::uint32_t length = platform::GetEnvironmentVariableA(kVariable, value, sizeof value);
  if (length == 0 || Named(value, "0")) return nullptr;

  const bool fits = length < sizeof value;
  const bool toStandardError =
      fits && (Named(value, "1") || Named(value, "-") || Named(value, "stderr"));
  platform::TraceOutput* output = nullptr;
  CaptureFile* capture = nullptr;
  if (toStandardError) {
    platform::OpenTraceOutput(nullptr, &output);
  } else if (!fits) {
    output = FallBackToStandardError(QV_ERROR_FILENAME_EXCED_RANGE);
  } else if (NamesCaptureFile(value, length)) {
    platform::Error error = 0;
    capture = CaptureFile::Take(value, &error);
    if (capture == nullptr) output = FallBackToStandardError(error);
  } else if (const platform::Error error = platform::OpenTraceOutput(value, &output)) {
    output = FallBackToStandardError(error);
  }
  if (output == nullptr && capture == nullptr) return nullptr;
  std::unique_ptr<FrameTrace> trace(new (std::nothrow) FrameTrace(output, capture, path, family));
  if (!trace) {
    platform::CloseTraceOutput(output);
    CaptureFile::Release(capture);
  }
  return trace;
}

FrameTrace::FrameTrace(platform::TraceOutput* output, CaptureFile* capture, const char* path,
                       Family family)
    : output_(output), capture_(capture) {
  std::snprintf(path_, sizeof path_, "%s", path);
  if (capture_ == nullptr) return;
  char description[64];
  std::snprintf(description, sizeof description, "%s reader, %s", IdentityOf(family),
                pcapng::kHostSide);
  interface_ = capture_->AddInterface(path, description);
}

FrameTrace::~FrameTrace() {
  platform::CloseTraceOutput(output_);
  CaptureFile::Release(capture_);
}

void FrameTrace::Sent(const std::uint8_t* frame, std::uint32_t size, std::uint32_t written,
                      std::uint32_t error) {
  Note note;
  if (error != 0) {
    note.Add("(error %u)", unsigned{error});
  } else if (written != size) {
    note.Add("(%u of %u bytes written)", unsigned{written}, unsigned{size});
  }
  Record(false, frame, size, note);
}

void FrameTrace::Received(const std::uint8_t* header, std::uint32_t headerCount,
                          const std::uint8_t* data, std::uint32_t count, std::uint32_t dropped,
                          std::uint32_t error) {
  std::uint8_t frame[kFrameHeader + kLinkCapacity];
  headerCount = std::min(headerCount, kFrameHeader);
  count = std::min<std::uint32_t>(count, sizeof frame - headerCount);
  std::memcpy(frame, header, headerCount);
  if (count != 0) std::memcpy(frame + headerCount, data, count);
  Note note;
  if (headerCount == 0) note.Add("(nothing came)");
  // Data past the reply's capacity is read off the link and not kept: the packet holds what was.
  if (dropped != 0) note.Add("(%u past the capacity, dropped)", unsigned{dropped});
  if (headerCount == kFrameHeader && count + dropped < header[1]) {
    note.Add("(%u of %u data bytes)", unsigned{count + dropped}, unsigned{header[1]});
  }
  if (error != 0) note.Add("(error %u)", unsigned{error});
  Record(true, frame, headerCount + count, note);
}

void FrameTrace::Drained(const std::uint8_t* bytes, std::uint32_t count) {
  Note note;
  note.Add("(left over, drained)");
  Record(true, bytes, count, note);
}

void FrameTrace::Record(bool inbound, const std::uint8_t* bytes, std::uint32_t count,
                        const Note& note) {
  if (capture_ != nullptr) {
    const auto direction = inbound ? pcapng::Direction::kInbound : pcapng::Direction::kOutbound;
    capture_->WritePacket(interface_, direction, bytes, count, note.text());
    return;
  }
  Line line(path_, inbound ? '<' : '>');
  line.Bytes(bytes, count);
  if (note.size() != 0) line.Append(" %s", note.text());
  line.Finish();
  platform::WriteTraceOutput(output_, line.text(), line.size());
}

}  // namespace qv
