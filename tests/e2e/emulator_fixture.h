// SPDX-License-Identifier: MIT
// A fixture that serves a scenario from the in-process emulator, with its driver sockets and
// pseudo-terminals registered in a driver directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qvemu/emulator.h"
#include "qvlib.h"

namespace e2e {

// Both transports, named for parameterised tests.
inline auto BothTransports() {
  return ::testing::Values(qvemu::Transport::kSerial, qvemu::Transport::kUsb);
}
inline std::string TransportName(const ::testing::TestParamInfo<qvemu::Transport>& param) {
  return param.param == qvemu::Transport::kSerial ? "Serial" : "Usb";
}

class EmulatorTest : public ::testing::Test {
 protected:
  explicit EmulatorTest(const char* scenario) : emulator_(qvemu::Emulator::fromJson(scenario)) {}

  void SetUp() override {
    char pattern[] = "/tmp/qvlib-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    setenv("QVLIB_DRIVER_DIR", directory_.c_str(), 1);
    qvemu::ServeOptions options;
    options.driverDirectory = directory_;
    emulator_.start(options);
  }
  void TearDown() override {
    emulator_.stop();
    std::filesystem::remove_all(directory_);
  }

  std::string Path(const std::string& reader, qvemu::Transport transport) const {
    return emulator_.devicePath(reader, transport);
  }
  // Opens `reader` over `transport` with its family's open.
  QVReaderHandle OpenReader(const std::string& reader, qvemu::Transport transport) {
    const std::string path = Path(reader, transport);
    QVReaderHandle handle = emulator_.family(reader) == "QV8800" ? QV8800_OpenReader(path.c_str())
                                                                 : QV7200_OpenReader(path.c_str());
    EXPECT_NE(handle, nullptr) << path << ": open failed with " << QVLIB_GetLastError();
    return handle;
  }
  // As OpenReader, for opens that are meant to fail.
  QVReaderHandle OpenReaderQuietly(const std::string& reader, qvemu::Transport transport) {
    const std::string path = Path(reader, transport);
    return emulator_.family(reader) == "QV8800" ? QV8800_OpenReader(path.c_str())
                                                : QV7200_OpenReader(path.c_str());
  }

  std::string directory_;
  qvemu::Emulator emulator_;
};

}  // namespace e2e
