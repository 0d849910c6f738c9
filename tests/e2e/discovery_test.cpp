// SPDX-License-Identifier: MIT
// Listing readers served by the emulator: its driver sockets stand for the USB driver's devices
// and its pseudo-terminal for a serial port, both registered in a driver directory of the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "reader_list_paths.h"

namespace {

using qvemu::Transport;
using qvtest::ListByAllocation;
using qvtest::Paths;
using qvtest::Split;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "usb-7200", "transports": ["usb"]},
  {"family": "QV8800", "name": "usb-8800", "transports": ["usb"]},
  {"family": "QV7200", "name": "serial-7200", "transports": ["serial"]}
]})";

bool IsSerialPath(const std::string& path) {
  return path.rfind("\\\\.\\", 0) == 0;
}

class DiscoveryE2eTest : public e2e::EmulatorTest {
 protected:
  DiscoveryE2eTest() : EmulatorTest(kScenario) {}

  // The USB paths of a list, and whether the serial paths all come after them.
  static Paths UsbPaths(const Paths& paths) {
    Paths usb;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(usb),
                 [](const std::string& path) { return !IsSerialPath(path); });
    EXPECT_TRUE(std::is_partitioned(paths.begin(), paths.end(), [](const std::string& path) {
      return !IsSerialPath(path);
    })) << "USB paths come before serial paths";
    std::sort(usb.begin(), usb.end());
    return usb;
  }
  static bool Contains(const Paths& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
};

TEST_F(DiscoveryE2eTest, BothFamiliesListTheUsbReadersAndOnlyItsOwnFamilyTheSerialOne) {
  Paths expectedUsb = {Path("usb-7200", Transport::kUsb), Path("usb-8800", Transport::kUsb)};
  std::sort(expectedUsb.begin(), expectedUsb.end());
  const std::string serial = Path("serial-7200", Transport::kSerial);
  ASSERT_TRUE(IsSerialPath(serial)) << serial;

  const Paths qv7200 = ListByAllocation(QV7200_ListReaders);
  const Paths qv8800 = ListByAllocation(QV8800_ListReaders);
  EXPECT_EQ(UsbPaths(qv7200), expectedUsb);
  EXPECT_EQ(UsbPaths(qv8800), expectedUsb);
  EXPECT_TRUE(Contains(qv7200, serial));
  EXPECT_FALSE(Contains(qv8800, serial));

  // Every listed path of the emulator's opens with its reader's family, the probed port too.
  for (const char* reader : {"usb-7200", "usb-8800", "serial-7200"}) {
    const Transport transport =
        std::string(reader).rfind("usb", 0) == 0 ? Transport::kUsb : Transport::kSerial;
    const std::string path = Path(reader, transport);
    SCOPED_TRACE(path);
    ASSERT_TRUE(Contains(qv7200, path));
    QVReaderHandle handle = OpenReader(reader, transport);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(QV7200_CloseReader(handle) + QV8800_CloseReader(handle), 1u);
  }
}

// Pseudo-terminals that nobody answers, registered as serial ports beside the emulator's: each
// probe waits out the open's time-outs, and the listing still ends with the reader that answers.
TEST_F(DiscoveryE2eTest, SilentPortsAreNotListedAndDoNotHideTheReaderThatAnswers) {
  std::vector<int> masters;
  for (int i = 0; i < 3; ++i) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    masters.push_back(master);
    // Named to sort before the emulator's link, so that they are probed first.
    std::filesystem::create_symlink(ptsname(master),
                                    directory_ + "/serial/0-silent-" + std::to_string(i));
  }
  const std::string serial = Path("serial-7200", Transport::kSerial);
  const Paths listed = ListByAllocation(QV7200_ListReaders);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), IsSerialPath), 1) << listed.size();
  EXPECT_TRUE(Contains(listed, serial));
  for (int master : masters) close(master);
}

TEST_F(DiscoveryE2eTest, CallerBufferTooSmallGetsTheSizeForASecondCall) {
  char first = 0;
  std::uint32_t size = 1;
  ASSERT_EQ(QV7200_ListReaders(&first, &size), 0u);
  ASSERT_GT(size, 1u);

  std::vector<char> buffer(size);
  EXPECT_EQ(QV7200_ListReaders(buffer.data(), &size), 1u);
  EXPECT_EQ(size, buffer.size());
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[size - 1], '\0');
  EXPECT_EQ(buffer[size - 2], '\0');
  EXPECT_TRUE(Contains(Split(buffer.data(), size), Path("serial-7200", Transport::kSerial)));
}

}  // namespace
