#include <gtest/gtest.h>

#include <cstring>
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

constexpr std::uint32_t kSentinelError = 0x5EA7C0DE;
constexpr std::uint32_t kRegMultiSz = 7;

std::string SerialPath(const std::string& portName) {
  return "\\\\.\\" + portName;
}

// A USB device path of `length` characters, unlike any other of the same length.
std::string UsbPath(std::size_t length, char fill = 'u') {
  std::string path = "\\\\?\\usb#";
  path.resize(length, fill);
  return path.substr(0, length);
}

class DiscoveryTest : public ReaderTest {
 protected:
  using ListExport = qvtest::ListExport;

  static void AddUsb(const std::string& path, platform::Error detailError = 0) {
    fake().usbInterfaces.push_back({path, detailError});
  }
  // A serial port whose "PortName" is `portName`, with a reader of `model` behind it.
  static fake::FakeDevice& AddSerialReader(const std::string& portName,
                                           const char* model = "QV7200") {
    fake().serialPorts.push_back({portName});
    return fake().AddDevice(SerialPath(portName), model);
  }
  static bool WasOpened(const std::string& path) {
    const fake::FakeDevice* device = fake().Find(path);
    return device != nullptr && !device->log.empty();
  }
};

TEST_F(DiscoveryTest, NothingAttachedReportsZeroAndAllocatesNothing) {
  for (ListExport list : {QV7200_ListReaders, QV8800_ListReaders}) {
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
  void SetUp() override {
    DiscoveryTest::SetUp();
    ASSERT_EQ(path_.size(), 60u);
    AddUsb(path_);
    fake().AddDevice(path_);
    expected_ = path_ + std::string(2, '\0');
  }
  const std::string path_ = UsbPath(60);
  std::string expected_;  // the path, its zero byte and the closing zero byte
};

TEST_F(OneUsbPathTest, ZeroSizeGetsABlockOfExactlyTheListThatEitherFamilyFrees) {
  for (ListExport list : {QV7200_ListReaders, QV8800_ListReaders}) {
    char* block = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(list(&block, &size), 1u);
    ASSERT_EQ(size, 62u);
    EXPECT_EQ(std::string(block, size), expected_);
    EXPECT_EQ(fake().liveBlocks, 1);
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
  std::uint32_t size = 1;
  EXPECT_EQ(QV7200_ListReaders(buffer, &size), 0u);
  EXPECT_EQ(size, 62u);
  EXPECT_EQ(buffer[0], path_[0]);
  EXPECT_EQ(buffer[1], 0x5A) << "only one byte may be copied";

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
  for (void* handle : reserved) ReaderRegistry::Instance().CancelReservation(handle);
}

TEST_F(DiscoveryTest, PortNameStoredWithoutTerminatorEndsWithItsData) {
  const std::string longName = "COM" + std::string(253, '9');  // fills the 256-byte area
  for (const std::string& name : {std::string("COM8"), longName}) {
    AddSerialReader(name);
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

INSTANTIATE_TEST_SUITE_P(Cases, OverflowTest,
                         ::testing::Values(OverflowCase{"ExactlyFull", {1022}, 1, false},
                                           OverflowCase{"OneByteTooLong", {1023}, 0, false},
                                           OverflowCase{"TooLongToRead", {2000, 10}, 0, false},
                                           OverflowCase{
                                               "ThirdPathDoesNotFit", {500, 500, 500}, 2, false},
                                           OverflowCase{"SerialFitsExactly", {1013}, 1, true},
                                           OverflowCase{"SerialOneByteShort", {1014}, 1, false}),
                         [](const ::testing::TestParamInfo<OverflowCase>& param) {
                           return std::string(param.param.name);
                         });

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
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qv::testing
