// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frame/registry.h"
#include "reader_fixture.h"
#include "reader_list_paths.h"

namespace qv::testing {
namespace {

using qvtest::ListByAllocation;
using qvtest::Paths;
using qvtest::Split;

// Tests the two list exports against a scripted set of USB interfaces and serial ports. A test
// adds interfaces and ports, calls an export directly or through ListByAllocation, and compares
// paths, sizes, live heap blocks and the last error code. USB paths are listed as enumerated,
// without being opened, while a serial port is opened and asked, and is listed only if a reader of
// the right family answers. The list holds each path with its zero byte and then one closing zero
// byte, 1024 bytes at most, with USB paths ahead of serial ones.
constexpr std::uint32_t kSentinelError = 0x5EA7C0DE;
// The registry type for a list of strings; a port name stored with this type must not be probed.
constexpr std::uint32_t kRegMultiSz = 7;

// Gives the path under which a port is opened and listed: COM5 becomes an 8-character path. The
// fake also tells serial devices from USB ones by this prefix.
std::string SerialPath(const std::string& portName) {
  return "\\\\.\\" + portName;
}

// A USB device path of `length` characters, unlike any other of the same length.
std::string UsbPath(std::size_t length, char fill = 'u') {
  std::string path = "\\\\?\\usb#";
  // The prefix has 8 characters, so a length of 10 leaves room for two fill characters. Paths of
  // equal length differ only in their fill, which is why tests that need several pass different
  // letters.
  path.resize(length, fill);
  return path.substr(0, length);
}

class DiscoveryTest : public ReaderTest {
 protected:
  using ListExport = qvtest::ListExport;

  // This only makes the interface show up in the enumeration. No device stands behind it, so a
  // test that wants to know whether it was opened must call AddDevice as well.
  static void AddUsb(const std::string& path, platform::Error detailError = 0) {
    fake().usbInterfaces.push_back({path, detailError});
  }
  // A serial port whose "PortName" is `portName`, with a reader of `model` behind it.
  static fake::FakeDevice& AddSerialReader(const std::string& portName,
                                           const char* model = "QV7200") {
    // The port entry is what the enumeration reads and the device is what an open finds; a port
    // needs both to be listed.
    fake().serialPorts.push_back({portName});
    return fake().AddDevice(SerialPath(portName), model);
  }
  static bool WasOpened(const std::string& path) {
    // The fake logs an open before it decides on it, so a refused open counts as well. A path
    // without a device gives false.
    const fake::FakeDevice* device = fake().Find(path);
    return device != nullptr && !device->log.empty();
  }
};

TEST_F(DiscoveryTest, NothingAttachedReportsZeroAndAllocatesNothing) {
  for (ListExport list : {QV7200_ListReaders, QV8800_ListReaders}) {
    // The address is only compared, never followed. Unlike a null start value, it would also
    // reveal an export that stores null.
    char* const untouched = reinterpret_cast<char*>(0x1234);
    char* block = untouched;
    std::uint32_t size = 0;
    EXPECT_EQ(list(&block, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(block, untouched);

    char buffer[8];
    std::memset(buffer, 0x5A, sizeof buffer);
    size = sizeof buffer;
    EXPECT_EQ(list(buffer, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 0x5A));
  }
  EXPECT_EQ(fake().liveBlocks, 0);
}

class OneUsbPathTest : public DiscoveryTest {
 protected:
  // The 60 characters, their zero byte and the closing zero byte make the 62 bytes that the tests
  // of this fixture expect.
  void SetUp() override {
    DiscoveryTest::SetUp();
    ASSERT_EQ(path_.size(), 60u);
    AddUsb(path_);
    // The device is registered only so that an attempt to open it would leave a trace in its log.
    fake().AddDevice(path_);
    expected_ = path_ + std::string(2, '\0');
  }
  const std::string path_ = UsbPath(60);
  std::string expected_;  // the path, its zero byte and the closing zero byte
};

TEST_F(OneUsbPathTest, ZeroSizeGetsABlockOfExactlyTheListThatEitherFamilyFrees) {
  for (ListExport list : {QV7200_ListReaders, QV8800_ListReaders}) {
    char* block = nullptr;
    // A size of zero changes the meaning of the first argument: it is then the address that
    // receives a new block, not the buffer itself.
    std::uint32_t size = 0;
    ASSERT_EQ(list(&block, &size), 1u);
    ASSERT_EQ(size, 62u);
    EXPECT_EQ(std::string(block, size), expected_);
    EXPECT_EQ(fake().liveBlocks, 1);
    // Blocks of both exports are released through the QV8800 function here, so the two families
    // have to share one heap.
    EXPECT_EQ(QV8800_FreeMemory(block), 1u);
    EXPECT_EQ(fake().liveBlocks, 0);
  }
  EXPECT_FALSE(WasOpened(path_)) << "USB devices are listed without being opened";
}

TEST_F(OneUsbPathTest, LargeBufferHoldsTheListAndBytesAfterItStayUnchanged) {
  char buffer[100];
  std::memset(buffer, 0x5A, sizeof buffer);
  std::uint32_t size = sizeof buffer;
  ASSERT_EQ(QV7200_ListReaders(buffer, &size), 1u);
  EXPECT_EQ(size, 62u);
  EXPECT_EQ(std::string(buffer, 62), expected_);
  EXPECT_EQ(std::string(buffer + 62, 38), std::string(38, 0x5A));
  EXPECT_EQ(fake().liveBlocks, 0);
}

TEST_F(OneUsbPathTest, ShortBufferGetsItsFirstBytesAndTheSizeNeeded) {
  char buffer[62];
  std::memset(buffer, 0x5A, sizeof buffer);
  // One byte of room gets one byte of the list, and the size is replaced by the 62 bytes needed.
  std::uint32_t size = 1;
  EXPECT_EQ(QV7200_ListReaders(buffer, &size), 0u);
  EXPECT_EQ(size, 62u);
  EXPECT_EQ(buffer[0], path_[0]);
  EXPECT_EQ(buffer[1], 0x5A) << "only one byte may be copied";

  // The size variable now holds the 62 from the failed call, so the usual second try works without
  // setting it again.
  EXPECT_EQ(QV7200_ListReaders(buffer, &size), 1u);
  EXPECT_EQ(size, 62u);
  EXPECT_EQ(std::string(buffer, 62), expected_);
}

TEST_F(OneUsbPathTest, FailedAllocationStoresNoAddressAndLeavesSizeZero) {
  fake().heapFailures = 1;
  char* const untouched = reinterpret_cast<char*>(0x1234);
  char* block = untouched;
  std::uint32_t size = 0;
  EXPECT_EQ(QV7200_ListReaders(&block, &size), 0u);
  EXPECT_EQ(block, untouched);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fake().liveBlocks, 0);
}

TEST_F(DiscoveryTest, NullArgumentsReturnZeroBeforeAnythingIsProbed) {
  AddUsb(UsbPath(20));
  AddSerialReader("COM5");
  char* block = nullptr;
  // A value other than zero shows that the size is left alone when the list pointer is null.
  std::uint32_t size = 7;
  EXPECT_EQ(QV7200_ListReaders(nullptr, &size), 0u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(QV8800_ListReaders(&block, nullptr), 0u);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(QV7200_ListReaders(nullptr, nullptr), 0u);
  EXPECT_FALSE(WasOpened(SerialPath("COM5")));
  EXPECT_EQ(fake().liveBlocks, 0);
}

TEST_F(DiscoveryTest, OnlyPortNamesLongerThanComInCapitalsAreProbed) {
  AddSerialReader("COM");
  AddSerialReader("com3");
  AddSerialReader("LPT1");
  AddSerialReader("COM6");
  // Changes the port added just before, COM6, so each such line must directly follow its
  // AddSerialReader.
  fake().serialPorts.back().type = kRegMultiSz;
  AddSerialReader("COM9");
  fake().serialPorts.back().error = 2;  // the hardware key cannot be opened
  AddSerialReader("COM5");

  EXPECT_EQ(ListByAllocation(), (Paths{SerialPath("COM5")}));
  for (const char* name : {"COM", "com3", "LPT1", "COM6", "COM9"}) {
    EXPECT_FALSE(WasOpened(SerialPath(name))) << name;
  }
  // The probe is a whole open and close: the port is free again afterwards.
  const fake::FakeDevice& probed = Device(SerialPath("COM5").c_str());
  EXPECT_EQ(probed.log.front(), "CreateFileA");
  EXPECT_EQ(probed.log.back(), "CloseHandle");
  EXPECT_FALSE(probed.open);
  // No reader of the probe stays registered: every slot can still be had.
  std::vector<void*> reserved;
  for (std::size_t n = 0; n < ReaderRegistry::kSlots; ++n) {
    reserved.push_back(ReaderRegistry::Instance().Reserve());
    EXPECT_NE(reserved.back(), nullptr);
  }
  // The test took every slot, so it has to give them all back before anything else can open a
  // reader.
  for (void* handle : reserved) ReaderRegistry::Instance().CancelReservation(handle);
}

TEST_F(DiscoveryTest, PortNameStoredWithoutTerminatorEndsWithItsData) {
  const std::string longName = "COM" + std::string(253, '9');  // fills the 256-byte area
  for (const std::string& name : {std::string("COM8"), longName}) {
    AddSerialReader(name);
    // The stored size then covers the name alone: 4 bytes for COM8 and all 256 for the long name.
    // The reader of the value must end the name by that size, as no zero byte comes with it.
    fake().serialPorts.back().terminated = false;
  }
  EXPECT_EQ(ListByAllocation(), (Paths{SerialPath("COM8"), SerialPath(longName)}));
}

TEST_F(DiscoveryTest, SerialPortIsListedOnlyByTheFamilyThatAnswersThere) {
  AddUsb(UsbPath(30));
  AddSerialReader("COM1", "QV7200");
  AddSerialReader("COM2", "QV8800");
  AddSerialReader("COM3").silent = true;
  AddSerialReader("COM4").openError = 5;  // held by another program

  // The USB path appears for both families because it is not asked who it is. COM3 opens but gives
  // no answer and COM4 refuses to open, so neither list has them.
  EXPECT_EQ(ListByAllocation(QV7200_ListReaders), (Paths{UsbPath(30), SerialPath("COM1")}));
  EXPECT_EQ(ListByAllocation(QV8800_ListReaders), (Paths{UsbPath(30), SerialPath("COM2")}));
  for (const char* name : {"COM1", "COM2", "COM3", "COM4"})
    EXPECT_FALSE(Device(SerialPath(name).c_str()).open);
}

TEST_F(DiscoveryTest, UnreadableUsbDetailEndsTheUsbScanButNotTheSerialScan) {
  AddUsb(UsbPath(30, 'a'));
  AddUsb(UsbPath(30, 'b'), 13);
  AddUsb(UsbPath(30, 'c'));
  AddSerialReader("COM5");
  // The path with 'c' is readable but comes after the failing entry, so it is missing too.
  EXPECT_EQ(ListByAllocation(), (Paths{UsbPath(30, 'a'), SerialPath("COM5")}));
}

TEST_F(DiscoveryTest, MissingDeviceSetOfOneClassLeavesTheOtherClassListed) {
  AddUsb(UsbPath(30));
  AddSerialReader("COM5");
  fake().usbSetMissing = true;
  EXPECT_EQ(ListByAllocation(), (Paths{SerialPath("COM5")}));
  fake().usbSetMissing = false;
  fake().serialSetMissing = true;
  EXPECT_EQ(ListByAllocation(), (Paths{UsbPath(30)}));
}

TEST_F(DiscoveryTest, HeldSerialReaderIsMissingWhileHeldUsbReaderIsListed) {
  QVReaderHandle serial = Open(kSerialPath);
  QVReaderHandle usb = Open(kUsbPath);
  fake().serialPorts.push_back({"COM7"});
  AddUsb(kUsbPath);
  // The held port refuses a second open, which makes its probe fail; the USB path needs no open
  // and stays in the list.
  EXPECT_EQ(ListByAllocation(), (Paths{kUsbPath}));
  QV7200_CloseReader(serial);
  QV7200_CloseReader(usb);
  EXPECT_EQ(ListByAllocation(), (Paths{kUsbPath, kSerialPath}));
}

struct OverflowCase {
  const char* name;
  std::vector<std::size_t> usbLengths;
  std::size_t usbListed;  // leading USB paths that make it into the list
  bool serialListed;      // "\\.\COM5" (8 characters) after them
};

class OverflowTest : public DiscoveryTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(OverflowTest, ListStopsAtTheFirstEntryThatDoesNotFitIn1024Bytes) {
  const OverflowCase& c = GetParam();
  Paths expected;
  for (std::size_t i = 0; i < c.usbLengths.size(); ++i) {
    // The fill letter follows the index, so equal lengths such as 500, 500, 500 still give three
    // different paths, and the order of the list can be checked.
    const std::string path = UsbPath(c.usbLengths[i], static_cast<char>('a' + i));
    AddUsb(path);
    if (i < c.usbListed) expected.push_back(path);
  }
  AddSerialReader("COM5");
  if (c.serialListed) expected.push_back(SerialPath("COM5"));

  EXPECT_EQ(ListByAllocation(), expected);
  EXPECT_EQ(WasOpened(SerialPath("COM5")), c.serialListed) << "a port that cannot be listed is "
                                                              "not probed";
}

// Each path costs its length plus one, and the list one more: 1022 gives 1024 and fits, 1023 gives
// 1025. With COM5, 1013 gives 1014 + 9 + 1 = 1024. Two paths of 500 take 1002 bytes, which would
// leave room for COM5, but the third path has already ended the whole list.
INSTANTIATE_TEST_SUITE_P(Cases, OverflowTest,
                         ::testing::Values(OverflowCase{"ExactlyFull", {1022}, 1, false},
                                           OverflowCase{"OneByteTooLong", {1023}, 0, false},
                                           OverflowCase{"TooLongToRead", {2000, 10}, 0, false},
                                           OverflowCase{
                                               "ThirdPathDoesNotFit", {500, 500, 500}, 2, false},
                                           OverflowCase{"SerialFitsExactly", {1013}, 1, true},
                                           OverflowCase{"SerialOneByteShort", {1014}, 1, false}),
                         [](const ::testing::TestParamInfo<OverflowCase>& param) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(param.param.name);
                         });

// No serial port is attached in these calls, because a failed probe does change the code, as the
// next test shows.
TEST_F(DiscoveryTest, ListExportsNeverSetTheLastErrorCodeThemselves) {
  struct Call {
    const char* name;
    bool attached;  // a USB device is listed, and a second one's detail cannot be read
    bool allocate;  // *size 0 (else a 4-byte buffer)
    int heapFailures;
    bool nullList;
  };
  const Call calls[] = {{"nothing attached", false, true, 0, false},
                        {"allocated", true, true, 0, false},
                        {"short buffer", true, false, 0, false},
                        {"allocation fails", true, true, 1, false},
                        {"null list", true, true, 0, true}};
  for (const Call& call : calls) {
    for (ListExport list : {QV7200_ListReaders, QV8800_ListReaders}) {
      SCOPED_TRACE(call.name);
      // All calls share one fixture, so the interfaces of the previous round would otherwise add
      // up.
      fake().usbInterfaces.clear();
      if (call.attached) {
        AddUsb(UsbPath(30, 'a'));
        AddUsb(UsbPath(30, 'b'), 13);
      }
      fake().heapFailures = call.heapFailures;
      char buffer[4];
      char* block = nullptr;
      void* target = call.nullList ? nullptr : call.allocate ? static_cast<void*>(&block) : buffer;
      std::uint32_t size = call.allocate ? 0 : sizeof buffer;
      QVLIB_SetLastError(kSentinelError);
      list(target, &size);
      EXPECT_EQ(QVLIB_GetLastError(), kSentinelError);
      QV7200_FreeMemory(block);
    }
  }
}

TEST_F(DiscoveryTest, FailedProbeLeavesItsOpenErrorBehind) {
  AddSerialReader("COM2", "QV8800");
  char* block = nullptr;
  std::uint32_t size = 0;
  QVLIB_SetLastError(kSentinelError);
  EXPECT_EQ(QV7200_ListReaders(&block, &size), 0u);
  // The port's reader belongs to the other family; the open behind the probe sets this code in
  // place of the sentinel.
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_HANDLE);
}

// Holds each port's first frame until `expected` ports have written theirs, or a time-out: with
// probes one after the other the first port waits out the time-out alone.
class ProbeBarrier {
 public:
  explicit ProbeBarrier(int expected) : expected_(expected) {}

  void Arrive() {
    std::unique_lock lock(mutex_);
    // Only the last arrival wakes the others. It does not wait itself, because the condition below
    // already holds for it.
    if (++arrived_ == expected_) allArrived_.notify_all();
    const bool together =
        allArrived_.wait_for(lock, std::chrono::seconds(3), [&] { return arrived_ >= expected_; });
    // With four ports probed one by one, the first three would time out and the fourth would pass,
    // leaving 3 here; probes under way together leave 0.
    if (!together) ++leftWaiting_;
  }
  // Ports whose first frame waited in vain for the others.
  int leftWaiting() {
    std::lock_guard lock(mutex_);
    return leftWaiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable allArrived_;
  const int expected_;
  int arrived_ = 0;
  int leftWaiting_ = 0;
};

TEST_F(DiscoveryTest, PortsAreProbedAtOnceAndListedInEnumerationOrder) {
  const std::vector<std::pair<const char*, const char*>> ports = {
      {"COM1", "QV7200"}, {"COM2", "QV8800"}, {"COM3", "QV7200"}, {"COM4", "QV7200"}};
  ProbeBarrier barrier(static_cast<int>(ports.size()));
  for (const auto& [name, model] : ports) {
    fake::FakeDevice& device = AddSerialReader(name, model);
    // The fake copies the hook before each call, so the flag is shared between the copies; a flag
    // held by value would be true again every time. Only the first frame of a port waits at the
    // barrier.
    auto first = std::make_shared<bool>(true);
    device.onWrite = [&barrier, first] {
      if (std::exchange(*first, false)) barrier.Arrive();
    };
  }
  // COM2's reader is of the other family, COM4 gives no answer at all.
  Device(SerialPath("COM4").c_str()).silent = true;

  // The order follows the enumeration, whichever probe finishes first.
  EXPECT_EQ(ListByAllocation(QV7200_ListReaders), (Paths{SerialPath("COM1"), SerialPath("COM3")}));
  EXPECT_EQ(barrier.leftWaiting(), 0) << "every port's probe was under way at the same time";
  for (const auto& [name, model] : ports) EXPECT_FALSE(Device(SerialPath(name).c_str()).open);
}

// Cases in which probes at once could fare worse than probes one by one; the list must be the
// same as theirs.
TEST_F(DiscoveryTest, ProbesAtOnceListWhatProbesOneByOneList) {
  struct Case {
    const char* name;
    int readersHeldOpen;          // reader slots the application holds
    platform::Error threadError;  // threads cannot be had
    int ports;
  };
  const Case cases[] = {{"more ports than free slots", 7, 0, 6},
                        {"more ports than slots", 0, 0, 13},
                        {"no thread can be had", 0, 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    // Runs after Reset, so that each case starts with the library attached to an empty fake.
    OnProcessAttach();
    std::vector<QVReaderHandle> held;
    for (int i = 0; i < c.readersHeldOpen; ++i)
      held.push_back(Open(("\\\\?\\usb#held" + std::to_string(i)).c_str()));
    Paths expected;
    for (int i = 0; i < c.ports; ++i) {
      const std::string name = "COM" + std::to_string(10 + i);
      AddSerialReader(name);
      expected.push_back(SerialPath(name));
    }
    // Set only after the held readers are open and cleared before they are closed, so the failure
    // touches nothing but the listing.
    fake().threadError = c.threadError;
    EXPECT_EQ(ListByAllocation(), expected);
    fake().threadError = 0;
    for (QVReaderHandle handle : held) EXPECT_EQ(QV7200_CloseReader(handle), 1u);
    openedByFixture_.clear();
  }
}

TEST_F(DiscoveryTest, FailedProbesLeaveTheLastPortsOpenErrorBehind) {
  AddSerialReader("COM1", "QV8800");      // identity test fails: 6
  AddSerialReader("COM2").openError = 5;  // held by another program
  AddSerialReader("COM3");
  char* block = nullptr;
  std::uint32_t size = 0;
  QVLIB_SetLastError(kSentinelError);
  // The call succeeds because COM3 answers, and yet the last error code has changed.
  ASSERT_EQ(QV7200_ListReaders(&block, &size), 1u);
  EXPECT_EQ(QVLIB_GetLastError(), 5u) << "the code of COM2, the last port whose probe failed";
  QV7200_FreeMemory(block);
}

}  // namespace
}  // namespace qv::testing
