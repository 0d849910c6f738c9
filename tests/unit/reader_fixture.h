// SPDX-License-Identifier: MIT
// A fixture with a fresh fake platform and an empty registry, and helpers to open readers on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "frame/library_entry.h"
#include "frame/registry.h"
#include "link/link.h"
#include "qvlib.h"
#include "reader/reader.h"

namespace qv::testing {

inline constexpr const char* kSerialPath = "\\\\.\\COM7";
inline constexpr const char* kUsbPath = "\\\\?\\usb#vid_1234&pid_5678#0001#{8a9f307f}";

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().Reset();
    OnProcessAttach();
    eventsAtStart_ = fake().liveEvents;
  }

  // Readers opened through Open() and still registered are closed, so none outlives its test.
  void TearDown() override {
    for (QVReaderHandle handle : openedByFixture_) {
      if (QV7200_CloseReader(handle) == 0) QV8800_CloseReader(handle);
    }
  }

  int eventsAtStart_ = 0;  // events of readers earlier tests left open
  std::vector<QVReaderHandle> openedByFixture_;

  static fake::FakePlatform& fake() { return fake::FakePlatform::Get(); }
  static fake::FakeDevice& Device(const char* path) { return fake().Device(path); }

  // A reader of `model` opened by the QV7200 or QV8800 export, with its record cleared.
  QVReaderHandle Open(const char* path, const char* model = "QV7200") {
    fake::FakeDevice& device = fake().AddDevice(path, model);
    QVReaderHandle handle =
        std::string(model) == "QV8800" ? QV8800_OpenReader(path) : QV7200_OpenReader(path);
    EXPECT_NE(handle, nullptr) << "open failed with " << QVLIB_GetLastError();
    openedByFixture_.push_back(handle);
    device.log.clear();
    device.written.clear();
    return handle;
  }

  // The reader behind a live handle, looked up as the exports do.
  static Reader& ReaderOf(QVReaderHandle handle) {
    ReaderRegistry& registry = ReaderRegistry::Instance();
    Reader* reader = registry.Acquire(handle, kQV7200Tag);
    if (reader == nullptr) reader = registry.Acquire(handle, kQV8800Tag);
    EXPECT_NE(reader, nullptr) << "not a live reader handle";
    registry.Release(reader);
    return *reader;
  }

  // Runs one exchange with a request of `length` payload bytes 0, 1, 2, ...
  static std::uint32_t Exchange(QVReaderHandle handle, std::uint8_t command, std::uint32_t length,
                                LinkResponse& response) {
    LinkRequest request;
    request.command = command;
    request.length = length;
    for (std::uint32_t i = 0; i < length; ++i) request.payload[i] = static_cast<std::uint8_t>(i);
    return Transact(ReaderOf(handle), request, response);
  }
};

}  // namespace qv::testing
