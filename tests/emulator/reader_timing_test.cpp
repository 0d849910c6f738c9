// SPDX-License-Identifier: MIT
// A reader's own time per command: the reply to a timed command leaves that late, on top of a
// delay fault; the frames of a request in parts and other commands answer at once.
#include <gtest/gtest.h>

#include "support.h"

namespace qvemu {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<EmulatedReader> timedReader() {
  return test::readerFrom(R"({"family": "QV7200", "timing": {"0": 7, "2": 3}})");
}

TEST(ReaderTiming, TimedCommandsAnswerLateOthersAtOnce) {
  auto reader = timedReader();
  RequestAssembler link;
  const struct {
    Bytes wire;
    milliseconds delay;
  } cases[] = {
      {{0x00, 0x00}, milliseconds(7)},        // reader information
      {{0x02, 0x01, 0x01}, milliseconds(3)},  // RF field on
      {{0x04, 0x00}, milliseconds(0)},        // stop scanning: not listed
      {{0x82, 0x01, 0x01}, milliseconds(0)},  // the first frame of a request in parts: status 127
      {{0x02, 0x00}, milliseconds(3)},        // its last frame: the request itself
  };
  for (const auto& c : cases) {
    const auto sent = test::exchange(*reader, link, c.wire);
    ASSERT_EQ(sent.size(), 1u) << int(c.wire[0]);
    EXPECT_EQ(sent[0].delay, c.delay) << int(c.wire[0]);
  }
}

TEST(ReaderTiming, AddsToADelayFault) {
  auto reader = timedReader();
  RequestAssembler link;
  reader->faults().arm(FaultKind::kDelay, milliseconds(100));
  const auto sent = test::exchange(*reader, link, {0x00, 0x00});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].delay, milliseconds(107));
}

TEST(ReaderTiming, ScenarioRefusesTimesThatDoNotFit) {
  for (const char* timing : {R"([1, 2])", R"({"128": 5})", R"({"x": 5})", R"({"0": -1})",
                             R"({"0": 10001})", R"({"0": "5"})"}) {
    const std::string scenario =
        std::string(R"({"readers": [{"family": "QV7200", "timing": )") + timing + "}]}";
    EXPECT_THROW(parseScenario(scenario), ScenarioError) << timing;
  }
}

}  // namespace
}  // namespace qvemu
