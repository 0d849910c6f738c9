#include "frame_codec.h"

#include <algorithm>

#include "link/commands.h"

namespace qvemu {

namespace {

constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kMaxFrameData = 255;

}  // namespace

std::vector<FrameEvent> RequestAssembler::feed(std::span<const std::uint8_t> bytes) {
  std::vector<FrameEvent> events;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  while (pending_.size() >= kHeaderBytes) {
    const std::size_t frameSize = kHeaderBytes + pending_[1];
    if (pending_.size() < frameSize) break;
    events.push_back(takeFrame(frameSize));
  }
  return events;
}

void RequestAssembler::reset() {
  pending_.clear();
  assembling_ = false;
  overflowed_ = false;
  partial_ = {};
}

FrameEvent RequestAssembler::takeFrame(std::size_t frameSize) {
  FrameEvent event;
  event.frame.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frameSize));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frameSize));

  const std::uint8_t code = event.frame[0] & ~qv::command::kMoreFollows;
  const bool more = (event.frame[0] & qv::command::kMoreFollows) != 0;
  // A frame with another code than the request being reassembled starts a new request: the
  // sender gave up on the old one (for example after a time-out).
  if (!assembling_ || partial_.command != code) {
    partial_ = Request{code, {}};
    overflowed_ = false;
  }
  if (partial_.payload.size() + (frameSize - kHeaderBytes) > kMaxRequestBytes) overflowed_ = true;
  if (!overflowed_) {
    partial_.payload.insert(partial_.payload.end(), event.frame.begin() + 2, event.frame.end());
    partial_.longestFrame = std::max(partial_.longestFrame, frameSize - kHeaderBytes);
  }

  if (more && !overflowed_) {
    assembling_ = true;
    event.kind = FrameEvent::Kind::kSegment;
    return event;
  }
  // Once refused, an overflowing request is forgotten whole; its later frames start afresh.
  event.kind = overflowed_ ? FrameEvent::Kind::kOverflow : FrameEvent::Kind::kRequest;
  if (!overflowed_) event.request = std::move(partial_);
  assembling_ = false;
  overflowed_ = false;
  partial_ = {};
  return event;
}

std::vector<Bytes> encodeReply(const Reply& reply) {
  std::vector<Bytes> frames;
  std::size_t offset = 0;
  do {
    const std::size_t count = std::min(kMaxFrameData, reply.data.size() - offset);
    const bool last = offset + count == reply.data.size();
    Bytes frame;
    frame.reserve(kHeaderBytes + count);
    frame.push_back(last ? reply.status : (reply.status | qv::command::kMoreFollows));
    frame.push_back(static_cast<std::uint8_t>(count));
    frame.insert(frame.end(), reply.data.begin() + static_cast<std::ptrdiff_t>(offset),
                 reply.data.begin() + static_cast<std::ptrdiff_t>(offset + count));
    frames.push_back(std::move(frame));
    offset += count;
  } while (offset < reply.data.size());
  return frames;
}

}  // namespace qvemu
