// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "reader_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::SerialReply;
using fake::UsbReply;

class FrameTraceTest : public ReaderTest {
 protected:
  // A reader opened with QVLIB_TRACE=`value`, with what its open traced forgotten.
  QVReaderHandle OpenTraced(const char* path, const std::string& value = "1") {
    fake().environment["QVLIB_TRACE"] = value;
    QVReaderHandle reader = Open(path);
    fake().traceText.clear();
    return reader;
  }

  static std::string Traced(const std::string& output = "") { return fake().traceText[output]; }

  static std::string Line(const char* path, const std::string& rest) {
    return std::string("qvlib 12:34:56.789 ") + path + " " + rest + "\n";
  }
};

TEST_F(FrameTraceTest, NothingIsOpenedOrWrittenUnlessTheEnvironmentAsks) {
  for (const char* value : {"", "0"}) {
    SCOPED_TRACE(value);
    fake().Reset();
    fake().environment["QVLIB_TRACE"] = value;
    QVReaderHandle reader = Open(kSerialPath);
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 9, 0, response), 0u);
    EXPECT_TRUE(fake().traceOpens.empty());
    QV7200_CloseReader(reader);
  }
  fake().Reset();
  Open(kSerialPath);
  EXPECT_TRUE(fake().traceOpens.empty());
}

TEST_F(FrameTraceTest, GoesToStandardErrorOrTheNamedFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", ""}, {"-", ""}, {"stderr", ""}, {"/var/log/reader.trace", "/var/log/reader.trace"}};
  for (const auto& [value, output] : cases) {
    SCOPED_TRACE(value);
    fake().Reset();
    fake().environment["QVLIB_TRACE"] = value;
    QVReaderHandle reader = Open(kSerialPath);
    EXPECT_EQ(fake().traceOpens, std::vector<std::string>{output});
    // The open's own frames are traced: its synchronisation and identity commands.
    EXPECT_NE(Traced(output).find(" > 00 00\n"), std::string::npos) << Traced(output);
    QV7200_CloseReader(reader);
    EXPECT_EQ(fake().liveTraceOutputs, 0);  // the output is closed with the reader
  }
}

TEST_F(FrameTraceTest, AFileThatCannotBeOpenedSendsTheTraceToStandardErrorWithANote) {
  fake().traceFileError = 5;
  fake().environment["QVLIB_TRACE"] = "/root/trace";
  Open(kSerialPath);
  EXPECT_EQ(fake().traceOpens, (std::vector<std::string>{"/root/trace", ""}));
  EXPECT_EQ(Traced().rfind("qvlib: QVLIB_TRACE: the file cannot be opened (error 5); the trace "
                           "goes to standard error\n",
                           0),
            0u)
      << Traced();
  EXPECT_NE(Traced().find(" > 00 00\n"), std::string::npos);
}

TEST_F(FrameTraceTest, EachFrameIsOneLineWithTimeReaderDirectionAndBytes) {
  QVReaderHandle reader = OpenTraced(kSerialPath);
  Device(kSerialPath).script = {SerialReply(fake::Join({Frame(0x81, {1, 2}), Frame(0, {0xAB})}))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 9, 1, response), 0u);
  EXPECT_EQ(Traced(), Line(kSerialPath, "> 09 01 00") + Line(kSerialPath, "< 81 02 01 02") +
                          Line(kSerialPath, "< 00 01 ab"));
}

TEST_F(FrameTraceTest, UsbFrameOverSeveralReadsIsOneLine) {
  QVReaderHandle reader = OpenTraced(kUsbPath);
  Bytes data(100, 0x5A);
  Device(kUsbPath).script = {UsbReply(Frame(0, data))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x30, 0, response), 0u);
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += " 5a";
  EXPECT_EQ(Traced(), Line(kUsbPath, "> 30 00") + Line(kUsbPath, "< 00 64" + bytes));
}

TEST_F(FrameTraceTest, FailuresAreNotedOnTheFrameTheyHappenedTo) {
  std::string full;  // a frame of 255 data bytes 0x11, which leaves room for one more byte
  for (int i = 0; i < 255; ++i) full += " 11";
  struct Case {
    const char* name;
    std::function<void(fake::FakeDevice&)> script;
    std::uint32_t result;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"short data",
       [](fake::FakeDevice& device) {
         device.script = {SerialReply({0x00, 0x05, 1, 2, 3})};
       },
       QV_ERROR_READ_FAULT, "> 30 00\n< 00 05 01 02 03 (3 of 5 data bytes) (error 30)\n"},
      {"half a header", [](fake::FakeDevice& device) { device.script = {SerialReply({0x00})}; },
       QV_ERROR_READ_FAULT, "> 30 00\n< 00 (error 30)\n"},
      {"short write", [](fake::FakeDevice& device) { device.writeCounts = {1}; },
       QV_ERROR_WRITE_FAULT, "> 30 00 (1 of 2 bytes written)\n"},
      {"write refused", [](fake::FakeDevice& device) { device.writeErrors = {1117}; }, 1117,
       "> 30 00 (error 1117)\n"},
      {"reply past the capacity",
       [](fake::FakeDevice& device) {
         device.script = {
             SerialReply(fake::Join({Frame(0x80, Bytes(255, 0x11)), Frame(0, {1, 2})}))};
       },
       QV_ERROR_MORE_DATA,
       "> 30 00\n< 80 ff" + full + "\n< 00 02 (2 past the capacity, dropped)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    QVReaderHandle reader = OpenTraced(kSerialPath);
    c.script(Device(kSerialPath));
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 0x30, 0, response), c.result);
    std::string expected;
    for (std::size_t at = 0; at < c.lines.size();) {
      const std::size_t end = c.lines.find('\n', at);
      expected += Line(kSerialPath, c.lines.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(Traced(), expected);
    QV7200_CloseReader(reader);
  }
}

TEST_F(FrameTraceTest, LeftoversDrainedBeforeTheNextExchangeAreShown) {
  QVReaderHandle reader = OpenTraced(kSerialPath);
  fake::FakeDevice& device = Device(kSerialPath);
  device.script = {fake::Reply{}, SerialReply(Frame(0))};  // the first request goes unanswered
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_READ_FAULT);
  device.late = {SerialReply(Frame(0, {4, 5}))};  // its reply comes as the next exchange starts
  fake().traceText.clear();
  ASSERT_EQ(Exchange(reader, 0x31, 0, response), 0u);
  EXPECT_EQ(Traced(), Line(kSerialPath, "< 00 02 04 05 (left over, drained)") +
                          Line(kSerialPath, "> 31 00") + Line(kSerialPath, "< 00 00"));
}

}  // namespace
}  // namespace qv::testing
