// SPDX-License-Identifier: MIT
// Allocation failures on the listing and open paths of the backend: each ends in an error code,
// never in an exception that would leave the library.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "platform/platform.h"
#include "socket_helpers.h"

namespace {

// While not negative, the number of allocations the thread may still make before every further
// one fails as with no memory left.
thread_local int allocationsLeft = -1;

}  // namespace

// The replacements below take their blocks from malloc and give them back with free, which an
// optimising GCC would otherwise report as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Every form is replaced, so that allocation and release always meet (a sanitizer's own forms
// would otherwise pair with these).
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

#pragma GCC diagnostic pop

namespace qv::platform {
namespace {

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave_);
    name_ = terminal.substr(std::string("/dev/").size());
    std::filesystem::create_directories(dir_.path() + "/usb");
    socket_ = testing::ListenAt(dir_.path() + "/usb/reader-with-a-long-name");
    ASSERT_GE(socket_, 0);
    setenv("QVLIB_DRIVER_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QVLIB_DRIVER_DIR");
    close(master_);
    close(slave_);
    close(socket_);
  }

  testing::TempDirectory dir_;
  int master_ = -1;
  int slave_ = -1;
  int socket_ = -1;
  std::string name_;
};

TEST_F(AllocationFailureTest, ListingAndOpeningReportCodesInsteadOfThrowing) {
  DeviceInfoSet* set = SetupDiGetClassDevsA(kReaderUsbInterfaceClass);
  ASSERT_NE(set, nullptr);
  const std::string serialPath = "\\\\.\\" + name_;
  char path[256] = {};
  Error pathResult = 1;
  DeviceInfoSet* failedSet = nullptr;
  Error openResult = 0;
  Device* device = nullptr;
  bool threw = false;
  try {
    allocationsLeft = 0;
    pathResult = GetDeviceInterfacePath(set, kReaderUsbInterfaceClass, 0, path, sizeof path);
    failedSet = SetupDiGetClassDevsA(kReaderUsbInterfaceClass);
    allocationsLeft = 1;  // the device record, then nothing for resolving its path
    openResult = CreateFileA(serialPath.c_str(), &device);
  } catch (...) {
    threw = true;
  }
  allocationsLeft = -1;
  EXPECT_FALSE(threw) << "an exception left the backend";
  // Copying a listed path needs no memory of its own.
  EXPECT_EQ(pathResult, 0u);
  EXPECT_EQ(std::string(path), dir_.path() + "/usb/reader-with-a-long-name");
  EXPECT_EQ(failedSet, nullptr);
  // The open either needed no memory beyond its record, or reports that it had none.
  EXPECT_TRUE(openResult == 0 || openResult == kErrorNotEnoughMemory) << openResult;
  if (openResult == 0) CloseHandle(device);
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace qv::platform
