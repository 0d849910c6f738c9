// SPDX-License-Identifier: MIT
// A fixture for the command subsystems: one reader open on a COM port, replies scripted frame by
// frame, and the frames it was sent.
#pragma once

#include <string>
#include <vector>

#include "closing_fixture.h"

namespace qv::testing {

class CommandTest : public ClosingReaderTest {
 protected:
  explicit CommandTest(const char* model = "QV7200") : model_(model) {}

  void SetUp() override {
    ClosingReaderTest::SetUp();
    reader_ = OpenTracked(kSerialPath, model_.c_str());
  }
  // The reply to the next frame that is written.
  void Answer(std::uint8_t status, const fake::Bytes& data = {}) {
    Device(kSerialPath).script.push_back(fake::SerialReply(fake::Frame(status, data)));
  }
  std::vector<fake::Bytes> Written() { return Device(kSerialPath).written; }
  void ClearWritten() { Device(kSerialPath).written.clear(); }

  std::string model_;
  QVReaderHandle reader_ = nullptr;
};

}  // namespace qv::testing
