// SPDX-License-Identifier: MIT
#include "outgoing_queue.h"

#include <gtest/gtest.h>

namespace qvemu {
namespace {

using Clock = OutgoingQueue::Clock;

// Sends up to `limit` bytes of the current piece, as a short write would.
Bytes sendSome(OutgoingQueue& queue, std::size_t limit) {
  const auto unsent = queue.unsent();
  const std::size_t count = std::min(limit, unsent.size());
  Bytes out(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(count));
  queue.markSent(count);
  return out;
}

TEST(OutgoingQueue, PiecesLeaveInOrderWholeAcrossShortWritesAndLaterReplies) {
  OutgoingQueue queue;
  const auto first = Clock::time_point{} + std::chrono::seconds(1);
  queue.push(first, false);
  queue.addPiece(Bytes{1, 2, 3});
  queue.addPiece(Bytes{4, 5});
  EXPECT_EQ(sendSome(queue, 2), (Bytes{1, 2}));
  // Queued while the first reply is half out: the unsent bytes move, none are lost.
  queue.push(first + std::chrono::seconds(1), false);
  queue.addPiece(Bytes{6});
  queue.push(first + std::chrono::seconds(2), true);
  EXPECT_EQ(queue.front().readyAt, first);
  EXPECT_EQ(sendSome(queue, 9), Bytes{3}) << "a piece ends where it was cut";
  EXPECT_EQ(sendSome(queue, 9), (Bytes{4, 5}));
  EXPECT_EQ(queue.front().readyAt, first + std::chrono::seconds(1));
  EXPECT_EQ(sendSome(queue, 9), Bytes{6});
  ASSERT_FALSE(queue.empty());
  EXPECT_TRUE(queue.front().hangup);
  EXPECT_TRUE(queue.unsent().empty());
  queue.markSent(0);
  EXPECT_TRUE(queue.empty());
}

TEST(OutgoingQueue, PopDropsTheRestOfTheFrontReplyOnly) {
  OutgoingQueue queue;
  queue.push({}, false);
  queue.addPiece(Bytes{1, 2, 3});
  queue.addPiece(Bytes{4});
  queue.push({}, false);
  queue.addPiece(Bytes{5, 6});
  EXPECT_EQ(sendSome(queue, 1), Bytes{1});
  queue.pop();
  queue.push({}, false);  // compacts behind the dropped bytes
  queue.addPiece(Bytes{7});
  EXPECT_EQ(sendSome(queue, 9), (Bytes{5, 6}));
  EXPECT_EQ(sendSome(queue, 9), Bytes{7});
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace qvemu
