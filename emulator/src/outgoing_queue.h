// SPDX-License-Identifier: MIT
// Replies waiting to leave on one link, in order. Their bytes lie back to back in one buffer,
// cut into pieces (one driver message each, or one per reply on a byte stream); the storage is
// reused, so once warmed up queueing and sending allocate nothing.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bytes.h"
#include "event_loop.h"

namespace qvemu {

class OutgoingQueue {
 public:
  using Clock = EventLoop::Clock;

  // The readyAt of a reply that leaves as soon as the link takes it: no clock read needed.
  static constexpr Clock::time_point kAtOnce = Clock::time_point::min();

  struct Entry {
    Clock::time_point readyAt;
    bool hangup = false;        // the link goes down here instead of carrying bytes
    std::size_t piecesEnd = 0;  // index in pieceEnds_ after the entry's last piece
  };

  // Starts an entry at the back; addPiece then fills it.
  void push(Clock::time_point readyAt, bool hangup);
  void addPiece(std::span<const std::uint8_t> bytes);

  bool empty() const { return front_ == entries_.size(); }
  const Entry& front() const { return entries_[front_]; }
  // The bytes of the front entry's current piece not sent yet; empty once the entry is through.
  std::span<const std::uint8_t> unsent() const;
  // Counts `count` bytes of the current piece as sent; an entry sent whole leaves the queue.
  void markSent(std::size_t count);
  // Drops the front entry with whatever of it is unsent.
  void pop();
  void clear();

 private:
  std::size_t pieceStart(std::size_t piece) const { return piece == 0 ? 0 : pieceEnds_[piece - 1]; }
  void dropSent();

  Bytes bytes_;
  std::vector<std::size_t> pieceEnds_;  // where each piece ends in bytes_
  std::vector<Entry> entries_;
  std::size_t front_ = 0;  // entries before it are sent
  std::size_t piece_ = 0;  // the piece being sent
  std::size_t sent_ = 0;   // bytes of bytes_ sent
};

}  // namespace qvemu
