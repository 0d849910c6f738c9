// SPDX-License-Identifier: MIT
// The reader side of the link's framing: request frames in, reply frames out.
//
// A frame is [code, N, N bytes]. A request whose code has bit 7 set continues in the next frame;
// the reader answers each such frame with status 127 and reassembles the whole request. A reply
// longer than 255 data bytes goes out as several frames, all but the last with status bit 7 set.
//
// Both directions keep their buffers from one request to the next: once warmed up, framing a
// request and its reply allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes.h"

namespace qvemu {

struct Request {
  std::uint8_t command = 0;  // the 7-bit code
  Bytes payload;
  std::size_t longestFrame = 0;  // payload bytes of the request's longest frame
  std::size_t frames = 0;        // the frames that carried it
};

struct Reply {
  std::uint8_t status = 0;
  Bytes data;
  bool silent = false;  // nothing goes out: the reader is still waiting for a mute card
};

// What one complete request frame means to the reader. It refers to the assembler's buffers and
// stays valid until the assembler is next fed, asked or reset.
struct FrameEvent {
  enum class Kind {
    kSegment,   // a non-final frame was stored: answer with status 127
    kRequest,   // the final frame arrived: `request` holds the whole request
    kOverflow,  // the reassembled request would pass kMaxRequestBytes: refuse it
  };
  Kind kind = Kind::kRequest;
  std::span<const std::uint8_t> frame;  // the frame's bytes as received, for the trace
  const Request* request = nullptr;     // set for kRequest only
};

// Cuts a byte stream into request frames and reassembles segmented requests.
class RequestAssembler {
 public:
  // Long enough for any chained APDU or block write a reader takes; a longer request is refused.
  static constexpr std::size_t kMaxRequestBytes = 4096;

  // Appends bytes that arrived; next() then hands out the frames they complete.
  void feed(std::span<const std::uint8_t> bytes);
  // The event of the next complete frame, or nullopt when no whole frame is left.
  std::optional<FrameEvent> next();
  // True while part of a frame has been received but not all of it.
  bool midFrame() const { return pending_.size() > taken_; }
  // Forgets a partly received frame and a partly reassembled request.
  void reset();

 private:
  void startRequest(std::uint8_t code);

  Bytes pending_;          // received bytes; those before `taken_` are already handed out
  std::size_t taken_ = 0;  // (dropped on the next feed)
  bool assembling_ = false;
  bool overflowed_ = false;
  Request partial_;  // reused: its payload keeps its capacity from request to request
};

// A reply's wire frames back to back in one buffer that keeps its storage between replies.
struct FrameBuffer {
  Bytes bytes;
  std::vector<std::size_t> ends;  // where each frame ends in `bytes`

  std::size_t count() const { return ends.size(); }
  std::span<const std::uint8_t> operator[](std::size_t index) const;
  void clear();
};

// Encodes the reply into `out`, replacing what it held: one frame, or several when the data
// passes 255 bytes.
void encodeReply(const Reply& reply, FrameBuffer& out);

}  // namespace qvemu
