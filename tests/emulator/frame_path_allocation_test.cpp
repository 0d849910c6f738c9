// SPDX-License-Identifier: MIT
// Once warmed up, the emulator's frame path allocates nothing: every test and benchmark runs
// against it, so it must never be what they measure. The only allocation left is the data of a
// reply that carries some, which the firmware's handlers return by value.
#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "link/commands.h"
#include "outgoing_queue.h"
#include "support.h"

namespace qvemu {
namespace {

namespace cmd = qv::command;

// Allocations made while `work` runs `times` times, after as many runs to warm up.
template <typename Work>
std::size_t allocationsOf(int times, Work&& work) {
  for (int i = 0; i < times; ++i) work();
  const std::uint64_t before = qv::bench::Allocations();
  for (int i = 0; i < times; ++i) work();
  return qv::bench::Allocations() - before;
}

class FramePath : public ::testing::Test {
 protected:
  // Feeds the bytes in pieces of `step`, as a link that delivers them unevenly would; returns
  // the frames sent back.
  std::size_t send(const Bytes& wire, std::size_t step) {
    std::size_t frames = 0;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      const auto piece = std::span(wire).subspan(at, std::min(step, wire.size() - at));
      reader->receive(link, piece, "test", [&](const Transmission& t) {
        frames += t.frames.count();
        queue.push({}, t.hangup);
        queue.addPiece(t.frames.bytes);
      });
    }
    while (!queue.empty()) queue.markSent(queue.unsent().size());
    return frames;
  }

  std::unique_ptr<EmulatedReader> reader = test::readerFrom(R"({"family": "QV7200"})");
  RequestAssembler link;
  OutgoingQueue queue;
};

TEST_F(FramePath, RequestsWhoseRepliesCarryNoDataAllocateNothing) {
  Bytes wire{cmd::kRfField,
             1,
             1,  // field on: accepted
             cmd::kSynchronise | cmd::kMoreFollows,
             1,
             cmd::kSyncPayload,  // answered with 127
             cmd::kSynchronise,
             0,  // completes the request: accepted
             cmd::kSynchronise,
             2,
             cmd::kSyncPayload,
             cmd::kSyncPayload};  // refused
  // A request past the bound, refused on its last frame.
  for (std::size_t sent = 0; sent <= RequestAssembler::kMaxRequestBytes; sent += 255) {
    wire.insert(wire.end(), {cmd::kRfField | cmd::kMoreFollows, 255});
    wire.resize(wire.size() + 255, 0x11);
  }
  ASSERT_EQ(send(wire, wire.size()), 4u + RequestAssembler::kMaxRequestBytes / 255 + 1);
  for (std::size_t step : {wire.size(), std::size_t{64}, std::size_t{1}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(allocationsOf(20, [&] { send(wire, step); }), 0u);
  }
  EXPECT_EQ(allocationsOf(20,
                          [&] {
                            for (FaultKind fault :
                                 {FaultKind::kTruncate, FaultKind::kGarbage, FaultKind::kDelay,
                                  FaultKind::kDrop, FaultKind::kHangup}) {
                              reader->faults().arm(fault);
                              send(wire, wire.size());
                            }
                          }),
            0u)
      << "faults work in place";
}

TEST_F(FramePath, AReplyWithDataAllocatesOnlyItsData) {
  const Bytes readerInfo{cmd::kReaderInfo, 0};
  ASSERT_EQ(send(readerInfo, readerInfo.size()), 1u);
  EXPECT_EQ(allocationsOf(300, [&] { send(readerInfo, readerInfo.size()); }), 300u);
}

}  // namespace
}  // namespace qvemu
