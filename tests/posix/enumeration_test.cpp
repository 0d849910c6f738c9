// SPDX-License-Identifier: MIT
// Enumeration of a driver directory made by the test, and the port-name test.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "socket_helpers.h"

namespace qv::platform {
namespace {

using testing::ListenAt;
using testing::TempDirectory;

// Points the driver directory at a temporary one through QVLIB_DRIVER_DIR, fills it with sockets,
// a plain file or a link, and checks what the enumeration reports. A test builds a DeviceInfoSet
// for one interface class, walks it by index from 0 until a call returns non-zero, and then
// destroys it. The variable has to be set before the set is built. The sockets are closed in
// TearDown, before dir_ is destroyed and removes the tree. The null-set and port-name tests need
// none of this and do without the fixture.
class EnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/usb");
    std::filesystem::create_directories(dir_.path() + "/serial");
    setenv("QVLIB_DRIVER_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a later test would otherwise be pointed at
    // a directory that is gone.
    unsetenv("QVLIB_DRIVER_DIR");
    for (int fd : sockets_) close(fd);
  }
  void AddSocket(const std::string& name) {
    // The descriptor stays open until TearDown, so the socket is still listening while the test
    // enumerates.
    sockets_.push_back(ListenAt(dir_.path() + "/usb/" + name));
    ASSERT_GE(sockets_.back(), 0);
  }

  TempDirectory dir_;
  std::vector<int> sockets_;
};

// Collects paths until the first non-zero code of whatever kind, not just kErrorNoMoreItems. The
// set stays with the caller, who still has to destroy it.
std::vector<std::string> UsbPaths(DeviceInfoSet* set) {
  std::vector<std::string> paths;
  char path[256];
  for (std::uint32_t i = 0;
       GetDeviceInterfacePath(set, kReaderUsbInterfaceClass, i, path, sizeof path) == 0; ++i) {
    paths.emplace_back(path);
  }
  return paths;
}

TEST_F(EnumerationTest, usb_class_lists_the_device_sockets_sorted_without_notify_sockets) {
  // Added in reverse order, so that a listing in creation order would fail the comparison below.
  AddSocket("reader-b");
  AddSocket("reader-a");
  AddSocket("reader-a.notify");
  std::ofstream(dir_.path() + "/usb/not-a-socket") << "x";

  DeviceInfoSet* set = SetupDiGetClassDevsA(kReaderUsbInterfaceClass);
  ASSERT_NE(set, nullptr);
  const std::string usb = dir_.path() + "/usb/";
  EXPECT_EQ(UsbPaths(set), (std::vector<std::string>{usb + "reader-a", usb + "reader-b"}));

  // Eight bytes cannot hold even the "/tmp/qvlib-posix-" prefix of the path.
  char small[8];
  EXPECT_EQ(GetDeviceInterfacePath(set, kReaderUsbInterfaceClass, 0, small, sizeof small),
            kErrorInsufficientBuffer);
  char path[256];
  // The two readers have indices 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(GetDeviceInterfacePath(set, kReaderUsbInterfaceClass, 2, path, sizeof path),
            kErrorNoMoreItems);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(EnumerationTest, missing_driver_directory_gives_an_empty_set) {
  // Replaces the value from SetUp; TearDown unsets the variable either way.
  setenv("QVLIB_DRIVER_DIR", (dir_.path() + "/nothing-here").c_str(), 1);
  DeviceInfoSet* set = SetupDiGetClassDevsA(kReaderUsbInterfaceClass);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(UsbPaths(set).empty());
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(EnumerationTest, serial_class_lists_the_drivers_virtual_ports_by_their_name_below_dev) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // Drops the five characters of "/dev/": "/dev/pts/3" becomes "pts/3".
  const std::string portName = std::string(name).substr(5);
  // The link's own name, reader-c, must not show up as the port name; the name of the terminal it
  // points to counts.
  std::filesystem::create_symlink(name, dir_.path() + "/serial/reader-c");

  DeviceInfoSet* set = SetupDiGetClassDevsA(kGuidDevinterfaceComport);
  ASSERT_NE(set, nullptr);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; SetupDiEnumDeviceInfo(set, i) == 0; ++i) {
    char value[256];
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    ASSERT_EQ(QueryPortName(set, i, value, sizeof value, &type, &size), 0u);
    EXPECT_EQ(type, kRegSz);
    // The size includes the terminator: "pts/3" gives 6, hence the size - 1 passed on below.
    EXPECT_EQ(size, std::string(value).size() + 1);
    EXPECT_TRUE(IsSerialPortName(value, size - 1)) << value;
    names.emplace_back(value);
  }
  // Both back() and the index size() - 1 below need at least one name.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), portName);  // sysfs ports first, then the drivers'

  const auto last = static_cast<std::uint32_t>(names.size() - 1);
  // Too small for a "pts/N" name, which takes at least 6 bytes with its terminator; the full size
  // must be reported all the same.
  char small[4];
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  EXPECT_EQ(QueryPortName(set, last, small, sizeof small, &type, &size), 234u);  // ERROR_MORE_DATA
  EXPECT_EQ(size, portName.size() + 1);
  char path[256];
  ASSERT_EQ(GetDeviceInterfacePath(set, kGuidDevinterfaceComport, last, path, sizeof path), 0u);
  EXPECT_EQ(std::string(path), "\\\\.\\" + portName);
  SetupDiDestroyDeviceInfoList(set);
  close(master);
  close(slave);
}

TEST(EnumerationNullSetTest, calls_on_a_null_set_fail_at_once) {
  char buffer[16];
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The other arguments are valid, so the null set alone causes the error.
  EXPECT_EQ(SetupDiEnumDeviceInfo(nullptr, 0), kErrorInvalidHandle);
  EXPECT_EQ(GetDeviceInterfacePath(nullptr, kReaderUsbInterfaceClass, 0, buffer, sizeof buffer),
            kErrorInvalidHandle);
  EXPECT_EQ(QueryPortName(nullptr, 0, buffer, sizeof buffer, &type, &size), kErrorInvalidHandle);
}

TEST(PortNameTest, names_that_stay_below_dev_qualify) {
  const struct {
    const char* name;
    bool qualifies;
  } cases[] = {
      {"ttyUSB0", true}, {"ttyACM3", true},   {"ttyS0", true},       {"pts/3", true},
      {"rfcomm0", true}, {"ttyGS0", true},    {"tty", false},        {"", false},
      {"../etc", false}, {"pts/../x", false}, {"/dev/ttyS0", false},
  };
  // "pts/../x" is refused although it would resolve to a name below /dev: a ".." part disqualifies
  // the name wherever it leads.
  for (const auto& c : cases) {
    EXPECT_EQ(IsSerialPortName(c.name, std::string(c.name).size()), c.qualifies) << c.name;
  }
  // A length of 3 leaves "tty", which the table above refuses.
  EXPECT_FALSE(IsSerialPortName("ttyUSB0", 3)) << "the length given counts, not the terminator";
}

}  // namespace
}  // namespace qv::platform
