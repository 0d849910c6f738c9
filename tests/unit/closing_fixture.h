// SPDX-License-Identifier: MIT
// A reader fixture that closes every reader it opened, so that no reader, and no scan thread,
// outlives its test.
#pragma once

#include <algorithm>
#include <vector>

#include "reader_fixture.h"

namespace qv::testing {

class ClosingReaderTest : public ReaderTest {
 protected:
  void TearDown() override {
    CloseAll();
    EXPECT_EQ(fake().liveEvents, eventsAtStart_) << "an event was left open";
  }

  QVReaderHandle OpenTracked(const char* path, const char* model = "QV7200") {
    QVReaderHandle handle = Open(path, model);
    opened_.push_back(handle);
    eventsOfOpenReaders_ = fake().liveEvents;
    return handle;
  }
  void Close(QVReaderHandle handle) {
    EXPECT_EQ(QV7200_CloseReader(handle) + QV8800_CloseReader(handle), 1u);
    opened_.erase(std::remove(opened_.begin(), opened_.end(), handle), opened_.end());
  }
  void CloseAll() {
    while (!opened_.empty()) Close(opened_.back());
  }

  std::vector<QVReaderHandle> opened_;
  int eventsOfOpenReaders_ = 0;  // live events once the readers are open
};

}  // namespace qv::testing
