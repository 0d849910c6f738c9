// SPDX-License-Identifier: MIT
#include "outgoing_queue.h"

namespace qvemu {

// The new entry has no pieces yet, so its piecesEnd equals the current piece count. That count is
// taken after dropSent, which renumbers the pieces.
void OutgoingQueue::push(Clock::time_point readyAt, bool hangup) {
  dropSent();
  entries_.push_back(Entry{readyAt, hangup, pieceEnds_.size()});
}

// Needs an earlier push, as it extends the last entry. Empty input adds no piece.
void OutgoingQueue::addPiece(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  pieceEnds_.push_back(bytes_.size());
  entries_.back().piecesEnd = pieceEnds_.size();
}

std::span<const std::uint8_t> OutgoingQueue::unsent() const {
  if (empty() || piece_ == front().piecesEnd) return {};
  return std::span<const std::uint8_t>(bytes_).subspan(sent_, pieceEnds_[piece_] - sent_);
}

// The count must not exceed what unsent() returned. A count of 0 still removes an entry without
// pieces.
void OutgoingQueue::markSent(std::size_t count) {
  sent_ += count;
  if (piece_ < front().piecesEnd && sent_ == pieceEnds_[piece_]) ++piece_;
  if (piece_ == front().piecesEnd) ++front_;
}

// Moves sent_ to the entry's end, so the next entry starts at its own first byte.
void OutgoingQueue::pop() {
  piece_ = front().piecesEnd;
  sent_ = pieceStart(piece_);
  ++front_;
}

void OutgoingQueue::clear() {
  bytes_.clear();
  pieceEnds_.clear();
  entries_.clear();
  front_ = piece_ = sent_ = 0;
}

// Moves what is still queued to the start of the buffers, so that they stop growing.
void OutgoingQueue::dropSent() {
  if (empty()) return clear();
  if (front_ == 0) return;
  // Cuts at the current piece's start, not at sent_, keeping a half-sent piece whole. With ends 4,
  // 10, 15 and 6 bytes sent, base is 4, the ends become 6, 11 and sent_ becomes 2.
  const std::size_t base = pieceStart(piece_);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(base));
  pieceEnds_.erase(pieceEnds_.begin(), pieceEnds_.begin() + static_cast<std::ptrdiff_t>(piece_));
  for (std::size_t& end : pieceEnds_) end -= base;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(front_));
  for (Entry& entry : entries_) entry.piecesEnd -= piece_;
  sent_ -= base;
  front_ = piece_ = 0;
}

}  // namespace qvemu
