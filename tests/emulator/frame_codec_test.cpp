// SPDX-License-Identifier: MIT
#include "frame_codec.h"

#include <gtest/gtest.h>

namespace qvemu {
namespace {

using Kind = FrameEvent::Kind;

// Checks how requests are assembled from incoming frames and how replies are cut into frames. A
// frame is a code or status byte, a length byte and at most 255 data bytes; bit 7 of the first
// byte says that more follows, so 0x95 is a non-final frame of command 0x15. The assembler keeps
// its state between feeds, and the tests drain its events after each feed into copies they own.
// The last test covers the opposite direction, from reply to frames.
Bytes frame(std::uint8_t code, std::size_t length, std::uint8_t fill = 0x11) {
  Bytes out{code, static_cast<std::uint8_t>(length)};
  out.resize(2 + length, fill);
  return out;
}

// An event copied out of the assembler's buffers, for a test to keep.
struct Seen {
  Kind kind;
  Bytes frame;
  Request request;
};

// Calls next() until it yields nothing, so no event is left over for a later call. An event
// without a request, such as a segment, is stored with an empty one.
std::vector<Seen> feed(RequestAssembler& assembler, const Bytes& bytes) {
  std::vector<Seen> seen;
  assembler.feed(bytes);
  while (const auto event = assembler.next())
    seen.push_back({event->kind, Bytes(event->frame.begin(), event->frame.end()),
                    event->request ? *event->request : Request{}});
  return seen;
}

TEST(RequestAssembler, SegmentedRequestIsReassembledAfterEachNonFinalFrame) {
  RequestAssembler assembler;
  auto first = feed(assembler, frame(0x95, 255, 0xAA));  // 21 with "more follows"
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, Kind::kSegment);

  auto last = feed(assembler, frame(0x15, 1, 0xBB));
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(last[0].kind, Kind::kRequest);
  EXPECT_EQ(last[0].request.command, 0x15);
  ASSERT_EQ(last[0].request.payload.size(), 256u);
  // The two fill bytes prove the order: index 254 is the last byte of the first frame, 255 the
  // single byte of the second.
  EXPECT_EQ(last[0].request.payload[254], 0xAA);
  EXPECT_EQ(last[0].request.payload[255], 0xBB);
}

TEST(RequestAssembler, FramesSplitAnywhereInTheStreamComeOutWhole) {
  RequestAssembler assembler;
  // Three frames back to back: 55 01 AA, then 00 00 with no data, then 02 01 01.
  const Bytes stream{0x55, 0x01, 0xAA, 0x00, 0x00, 0x02, 0x01, 0x01};
  std::vector<Seen> events;
  for (std::uint8_t b : stream)
    for (auto& e : feed(assembler, Bytes{b})) events.push_back(std::move(e));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].request.command, 0x55);
  EXPECT_EQ(events[0].request.payload, Bytes{0xAA});
  EXPECT_EQ(events[1].request.command, 0x00);
  EXPECT_TRUE(events[1].request.payload.empty());
  EXPECT_EQ(events[2].frame, (Bytes{0x02, 0x01, 0x01}));
  EXPECT_FALSE(assembler.midFrame());
}

TEST(RequestAssembler, AnotherCodeAbandonsAPartlyAssembledRequest) {
  RequestAssembler assembler;
  feed(assembler, frame(0x95, 255));
  // Code 0x00 does not continue 0x15, so the 255 bytes held so far are dropped without an event of
  // their own.
  auto events = feed(assembler, Bytes{0x00, 0x00});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::kRequest);
  EXPECT_EQ(events[0].request.command, 0x00);
  EXPECT_TRUE(events[0].request.payload.empty());
}

TEST(RequestAssembler, RequestPastTheBoundIsRefusedAndForgotten) {
  RequestAssembler assembler;
  std::vector<Kind> kinds;
  // Sends one frame more than fits. With a bound of 1000, for instance, it would send 4 frames:
  // three make 765 bytes, and the fourth would reach 1020 and overflow.
  for (std::size_t sent = 0; sent <= RequestAssembler::kMaxRequestBytes; sent += 255)
    for (auto& e : feed(assembler, frame(0x95, 255))) kinds.push_back(e.kind);
  EXPECT_EQ(kinds.back(), Kind::kOverflow);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::kSegment),
            static_cast<long>(RequestAssembler::kMaxRequestBytes / 255));
  // The next request starts afresh.
  auto next = feed(assembler, frame(0x15, 3));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].request.payload.size(), 3u);
}

TEST(EncodeReply, LongRepliesAreSplitWithBit7OnAllButTheLastFrame) {
  struct Case {
    std::size_t dataBytes;
    std::vector<std::size_t> frameData;
  };
  // The edges matter: an empty reply still needs one frame, exactly 255 bytes must not add an
  // empty second one, and 256 spill a single byte.
  for (const Case& c :
       {Case{0, {0}}, Case{255, {255}}, Case{256, {255, 1}}, Case{600, {255, 255, 90}}}) {
    Reply reply{0x00, Bytes(c.dataBytes, 0x5A)};
    FrameBuffer frames;
    encodeReply(reply, frames);
    ASSERT_EQ(frames.count(), c.frameData.size()) << c.dataBytes;
    for (std::size_t i = 0; i < frames.count(); ++i) {
      const bool last = i + 1 == frames.count();
      EXPECT_EQ(frames[i][0], last ? 0x00 : 0x80) << c.dataBytes << " frame " << i;
      EXPECT_EQ(frames[i][1], c.frameData[i]);
      EXPECT_EQ(frames[i].size(), 2 + c.frameData[i]);
    }
  }
}

}  // namespace
}  // namespace qvemu
