// SPDX-License-Identifier: MIT
// Unloading the library while one of its readers scans: the scan thread runs the library's code,
// so the library must stay loaded under it and the process must live on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "qvemu/emulator.h"
#include "qvlib.h"

namespace {

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb"],
   "spares": [{"name": "card", "type": "iso14443a", "uid": "04A1B2C3"}]}
]})";

std::atomic<int> notifications{0};

// Lives in this program, not in the library, so it can still run after the dlclose.
void QVAPI CountNotification(void*, uint32_t) {
  ++notifications;
}

template <typename Function>
Function Symbol(void* library, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

TEST(UnloadE2eTest, ProcessLivesOnWhenTheLibraryIsUnloadedWhileAReaderScans) {
  char pattern[] = "/tmp/qvlib-unload-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  setenv("QVLIB_DRIVER_DIR", directory.c_str(), 1);
  qvemu::Emulator emulator = qvemu::Emulator::fromJson(kScenario);
  qvemu::ServeOptions options;
  options.driverDirectory = directory;
  emulator.start(options);

  void* library = dlopen(QVLIB_SHARED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto open = Symbol<QVReaderHandle (*)(const char*)>(library, "QV7200_OpenReader");
  auto scan = Symbol<uint32_t (*)(QVReaderHandle, uint32_t, uint32_t, ScanCallback)>(
      library, "QV7200_ScanCard");
  ASSERT_NE(open, nullptr);
  ASSERT_NE(scan, nullptr);
  const std::string path = emulator.devicePath("r7200", qvemu::Transport::kUsb);
  QVReaderHandle reader = open(path.c_str());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(scan(reader, 1, 2, CountNotification), 1u);

  EXPECT_EQ(dlclose(library), 0);
  // The scan thread goes through its 500 ms waits and delivers a notification after the unload.
  emulator.tap("r7200", "card", std::chrono::milliseconds(200));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (notifications == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_GE(notifications.load(), 1);

  // The library stayed loaded under its scan thread, so the reader can still be closed.
  void* still = dlopen(QVLIB_SHARED_OBJECT, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << "the library was unloaded under its scan thread";
  auto close = Symbol<uint32_t (*)(QVReaderHandle)>(still, "QV7200_CloseReader");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close(reader), 1u);
  dlclose(still);
  emulator.stop();
  std::filesystem::remove_all(directory);
}

}  // namespace
