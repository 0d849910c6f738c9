// SPDX-License-Identifier: MIT
#include "frame_codec.h"

#include <algorithm>

#include "link/commands.h"

namespace qvemu {

namespace {

constexpr std::size_t kHeaderBytes = 2;
// The length field is a single byte, so a frame can carry no more.
constexpr std::size_t kMaxFrameData = 255;

}  // namespace

// Bytes already handed out are dropped here, not in next(), so the last event's frame span stays
// valid until more bytes arrive. An incomplete frame at the end is kept and continued.
void RequestAssembler::feed(std::span<const std::uint8_t> bytes) {
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
  taken_ = 0;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<FrameEvent> RequestAssembler::next() {
  const std::size_t left = pending_.size() - taken_;
  if (left < kHeaderBytes) return std::nullopt;
  const std::size_t frameSize = kHeaderBytes + pending_[taken_ + 1];
  if (left < frameSize) return std::nullopt;
  FrameEvent event;
  event.frame = std::span<const std::uint8_t>(pending_).subspan(taken_, frameSize);
  taken_ += frameSize;

  const std::uint8_t code = event.frame[0] & ~qv::command::kMoreFollows;
  const bool more = (event.frame[0] & qv::command::kMoreFollows) != 0;
  const auto data = event.frame.subspan(kHeaderBytes);
  // A frame with another code than the request being reassembled starts a new request: the
  // sender gave up on the old one (for example after a time-out).
  if (!assembling_ || partial_.command != code) startRequest(code);
  if (partial_.payload.size() + data.size() > kMaxRequestBytes) overflowed_ = true;
  if (!overflowed_) {
    partial_.payload.insert(partial_.payload.end(), data.begin(), data.end());
    partial_.longestFrame = std::max(partial_.longestFrame, data.size());
    ++partial_.frames;
  }

  if (more && !overflowed_) {
    assembling_ = true;
    event.kind = FrameEvent::Kind::kSegment;
    return event;
  }
  // Once refused, an overflowing request is forgotten whole; its later frames start afresh.
  event.kind = overflowed_ ? FrameEvent::Kind::kOverflow : FrameEvent::Kind::kRequest;
  if (!overflowed_) event.request = &partial_;
  assembling_ = false;
  overflowed_ = false;
  return event;
}

void RequestAssembler::reset() {
  pending_.clear();
  taken_ = 0;
  assembling_ = false;
  overflowed_ = false;
  // The code 0 is a mere placeholder: with assembling_ false, the next frame starts its own
  // request whatever its code.
  startRequest(0);
}

void RequestAssembler::startRequest(std::uint8_t code) {
  partial_.command = code;
  partial_.payload.clear();
  partial_.longestFrame = 0;
  partial_.frames = 0;
  overflowed_ = false;
}

// The index must be below count(). With ends 257 and 304, frame 1 is bytes 257 to 303.
std::span<const std::uint8_t> FrameBuffer::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends[index - 1];
  return std::span<const std::uint8_t>(bytes).subspan(begin, ends[index] - begin);
}

void FrameBuffer::clear() {
  bytes.clear();
  ends.clear();
}

void encodeReply(const Reply& reply, FrameBuffer& out) {
  out.clear();
  std::size_t offset = 0;
  // The body runs once even without data, so an empty reply still gives one frame, the status and
  // a zero length. 300 data bytes give frames of 255 and 45; exactly 255 give one. The silent flag
  // is not looked at here, so the caller has to test it.
  do {
    const std::size_t count = std::min(kMaxFrameData, reply.data.size() - offset);
    const bool last = offset + count == reply.data.size();
    out.bytes.push_back(last ? reply.status : (reply.status | qv::command::kMoreFollows));
    out.bytes.push_back(static_cast<std::uint8_t>(count));
    out.bytes.insert(out.bytes.end(), reply.data.begin() + static_cast<std::ptrdiff_t>(offset),
                     reply.data.begin() + static_cast<std::ptrdiff_t>(offset + count));
    out.ends.push_back(out.bytes.size());
    offset += count;
  } while (offset < reply.data.size());
}

}  // namespace qvemu
