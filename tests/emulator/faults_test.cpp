// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "support.h"

namespace qvemu {
namespace {

using std::chrono::milliseconds;

// Arms faults on an emulated reader, sends it requests and checks both the spoiled reply and the
// return to normal. The fixture keeps one reader and one request assembler per test, so
// consecutive sends see the state left by earlier ones. Spoiled replies are compared with a clean
// one encoded straight from the reader's identity. One test hands the injector a transmission
// built by hand, and the hangup test builds its own reader with a card in the field.
const Bytes kIdentityRequest{0x00, 0x00};

class Faults : public ::testing::Test {
 protected:
  std::vector<test::Sent> send(const Bytes& wire = kIdentityRequest) {
    return test::exchange(*reader, link, wire);
  }
  // Encodes the identity reply without an exchange, so building it neither meets nor uses up an
  // armed fault.
  Bytes clean() {
    FrameBuffer frames;
    encodeReply(Reply{0, reader->state().identity}, frames);
    return test::framesOf(frames).front();
  }

  std::unique_ptr<EmulatedReader> reader = test::readerFrom(R"({"family": "QV7200"})");
  RequestAssembler link;
};

TEST_F(Faults, EachFaultSpoilsOnlyTheNextReply) {
  struct Case {
    FaultKind kind;
    std::function<void(const std::vector<test::Sent>&, const Bytes& clean)> check;
  };
  const std::vector<Case> cases{
      {FaultKind::kDrop, [](const auto& sent, const Bytes&) { EXPECT_TRUE(sent.empty()); }},
      {FaultKind::kTruncate,
       [](const auto& sent, const Bytes& good) {
         ASSERT_EQ(sent.size(), 1u);
         // The clean frame has 2 header bytes and 13 data bytes; half of 15 rounds down to 7.
         EXPECT_EQ(sent[0].frames.at(0), Bytes(good.begin(), good.begin() + 7));  // 15 -> 7 bytes
       }},
      {FaultKind::kDelay,
       [](const auto& sent, const Bytes& good) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].delay, milliseconds(300));
         EXPECT_EQ(sent[0].frames.at(0), good);
       }},
      {FaultKind::kGarbage,
       [](const auto& sent, const Bytes& good) {
         ASSERT_EQ(sent.size(), 1u);
         const Bytes& noise = sent[0].frames.at(0);
         ASSERT_EQ(noise.size(), good.size());
         for (std::size_t i = 0; i < good.size(); ++i) EXPECT_NE(noise[i], good[i]) << i;
       }},
      {FaultKind::kHangup,
       [](const auto& sent, const Bytes&) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_TRUE(sent[0].hangup);
         EXPECT_TRUE(sent[0].frames.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(faultName(c.kind));
    reader->faults().arm(c.kind, milliseconds(300));
    c.check(send(), clean());
    // Nothing is armed again before this send, so a fault that outlived one reply would show here.
    const auto after = send();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].frames.at(0), clean());
    EXPECT_EQ(after[0].delay, milliseconds(0));
  }
}

TEST_F(Faults, SilentReaderIgnoresRequestsUntilCleared) {
  reader->faults().arm(FaultKind::kSilent);
  // Acted on, this request would switch the field off, which the rfOn check below would reveal.
  EXPECT_TRUE(send(Bytes{0x02, 0x01, 0x00}).empty());
  EXPECT_TRUE(send().empty());
  EXPECT_TRUE(reader->state().rfOn) << "a silent reader does not act on requests either";
  reader->faults().arm(FaultKind::kNone);
  EXPECT_EQ(send().size(), 1u);
}

TEST_F(Faults, TruncationOfAMultiFrameReplyKeepsTheFirstHalf) {
  Transmission out;
  out.frames.bytes.assign(257, 0x80);
  out.frames.bytes.resize(359, 0x00);
  // The ends are running offsets into the shared bytes: the first frame is 0 to 257, the second
  // 257 to 359.
  out.frames.ends = {257, 359};
  FaultInjector injector;
  injector.arm(FaultKind::kTruncate);
  ASSERT_TRUE(injector.apply(out));
  ASSERT_EQ(out.frames.count(), 1u);
  // Half of 359 is 179, which lies inside the first frame, so the second one disappears
  // altogether.
  EXPECT_EQ(out.frames[0].size(), 179u);
}

// A hangup is the reader's device dropping off its host and coming back: the reader starts
// afresh, so a card it had activated has lost its link and answers a search again.
TEST(FaultsHangup, ReaderRestartsWithItsFieldAsAtStart) {
  for (bool fieldOn : {true, false}) {
    SCOPED_TRACE(fieldOn);
    auto reader = test::readerFrom(std::string(R"({"family": "QV7200", "rf_field": )") +
                                   (fieldOn ? "true" : "false") +
                                   R"(, "field": [{"name": "a", "type": "iso14443a",
                                   "uid": "A1A2A3A4"}]})");
    RequestAssembler link;
    const Bytes fieldOnRequest{0x02, 0x01, 0x01}, search{0x10, 0x01, 0x00};
    test::exchange(*reader, link, fieldOnRequest);
    const Reply found = test::gather(test::exchange(*reader, link, search));
    ASSERT_EQ(found.status, 0);
    ASSERT_FALSE(found.data.empty());
    Bytes activate{0x14, static_cast<std::uint8_t>(found.data.size())};
    activate.insert(activate.end(), found.data.begin(), found.data.end());
    // Code and length take the first two bytes, so index 2 is the record's type byte, whose low
    // bits carry the CID.
    activate[2] |= 1;  // CID 1
    ASSERT_EQ(test::gather(test::exchange(*reader, link, activate)).status, 0);
    EXPECT_NE(test::gather(test::exchange(*reader, link, search)).status, 0) << "linked";

    reader->faults().arm(FaultKind::kHangup);
    ASSERT_TRUE(test::exchange(*reader, link, kIdentityRequest).at(0).hangup);
    EXPECT_EQ(reader->state().rfOn, fieldOn);
    EXPECT_NE(test::gather(test::exchange(*reader, link, {0x08, 0x00})).status, 0)
        << "no protocol state is loaded any more";
    // One of the two runs restarts with the field off, where a search would find nothing, so it is
    // switched on first.
    test::exchange(*reader, link, fieldOnRequest);
    EXPECT_EQ(test::gather(test::exchange(*reader, link, search)).data, found.data);
  }
}

}  // namespace
}  // namespace qvemu
