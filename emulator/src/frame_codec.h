// The reader side of the link's framing: request frames in, reply frames out.
//
// A frame is [code, N, N bytes]. A request whose code has bit 7 set continues in the next frame;
// the reader answers each such frame with status 127 and reassembles the whole request. A reply
// longer than 255 data bytes goes out as several frames, all but the last with status bit 7 set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bytes.h"

namespace qvemu {

struct Request {
  std::uint8_t command = 0;  // the 7-bit code
  Bytes payload;
  std::size_t longestFrame = 0;  // payload bytes of the request's longest frame
};

struct Reply {
  std::uint8_t status = 0;
  Bytes data;
  bool silent = false;  // nothing goes out: the reader is still waiting for a mute card
};

// What one complete request frame means to the reader.
struct FrameEvent {
  enum class Kind {
    kSegment,   // a non-final frame was stored: answer with status 127
    kRequest,   // the final frame arrived: `request` holds the whole request
    kOverflow,  // the reassembled request would pass kMaxRequestBytes: refuse it
  };
  Kind kind = Kind::kRequest;
  Bytes frame;  // the frame's bytes as received, for the trace
  Request request;
};

// Cuts a byte stream into request frames and reassembles segmented requests.
class RequestAssembler {
 public:
  // Long enough for any chained APDU or block write a reader takes; a longer request is refused.
  static constexpr std::size_t kMaxRequestBytes = 4096;

  // Appends the bytes and returns an event for every frame they complete.
  std::vector<FrameEvent> feed(std::span<const std::uint8_t> bytes);
  // True while part of a frame has been received but not all of it.
  bool midFrame() const { return !pending_.empty(); }
  // Forgets a partly received frame and a partly reassembled request.
  void reset();

 private:
  FrameEvent takeFrame(std::size_t frameSize);

  Bytes pending_;  // bytes of a frame not yet complete
  bool assembling_ = false;
  bool overflowed_ = false;
  Request partial_;
};

// The wire frames of a reply: one frame, or several when the data passes 255 bytes.
std::vector<Bytes> encodeReply(const Reply& reply);

}  // namespace qvemu
