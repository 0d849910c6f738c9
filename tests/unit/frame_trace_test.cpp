// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/pcapng.h"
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

// A capture file too: its frames then come as text lines.
TEST_F(FrameTraceTest, AFileThatCannotBeOpenedSendsTheTraceToStandardErrorWithANote) {
  for (const std::string file : {"/root/trace", "/root/trace.pcapng"}) {
    SCOPED_TRACE(file);
    fake().Reset();
    fake().traceFileError = 5;
    fake().environment["QVLIB_TRACE"] = file;
    QVReaderHandle reader = Open(kSerialPath);
    EXPECT_EQ(fake().traceOpens, (std::vector<std::string>{file, ""}));
    EXPECT_EQ(Traced().rfind("qvlib: QVLIB_TRACE: the file cannot be opened (error 5); the trace "
                             "goes to standard error\n",
                             0),
              0u)
        << Traced();
    EXPECT_NE(Traced().find(" > 00 00\n"), std::string::npos);
    QV7200_CloseReader(reader);
  }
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

// ---- The capture file ----------------------------------------------------------------------

constexpr char kCapturePath[] = "/var/log/reader.pcapng";
// The fake's clock, 2027-01-05 00:00:00.123456 UTC, in microseconds since 1970.
constexpr std::uint64_t kFakeMicroseconds = 1799107200123456ull;

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// One block of a capture, its options by code (the last of each code).
struct Block {
  std::uint32_t type = 0;
  std::string body;  // between the length fields
  std::map<std::uint16_t, std::string> options;
  std::string Option(std::uint16_t code) const {
    const auto found = options.find(code);
    return found == options.end() ? "" : found->second;
  }
};

// A pcapng file read back: every block, each checked for whole, equal length fields.
std::vector<Block> Blocks(const std::string& file) {
  std::vector<Block> blocks;
  for (std::size_t at = 0; at < file.size();) {
    EXPECT_LE(at + 12, file.size()) << "a block is cut at " << at;
    if (at + 12 > file.size()) break;
    const std::uint32_t length = Le32(file, at + 4);
    EXPECT_EQ(length % 4, 0u);
    EXPECT_LE(at + length, file.size());
    if (length < 12 || at + length > file.size()) break;
    EXPECT_EQ(Le32(file, at + length - 4), length);
    Block block{Le32(file, at), file.substr(at + 8, length - 12), {}};
    const std::size_t fixed = block.type == pcapng::kEnhancedPacketBlock
                                  ? 20 + ((Le32(block.body, 12) + 3) & ~3u)
                              : block.type == pcapng::kInterfaceDescriptionBlock ? 8
                                                                                 : 16;
    for (std::size_t option = fixed; option + 4 <= block.body.size();) {
      const auto code = static_cast<std::uint16_t>(Le32(block.body, option) & 0xFFFF);
      const std::uint32_t size = Le32(block.body, option) >> 16;
      if (code == pcapng::kOptionEnd) break;
      block.options[code] = block.body.substr(option + 4, size);
      option += 4 + ((size + 3) & ~3u);
    }
    blocks.push_back(block);
    at += length;
  }
  return blocks;
}

// A packet as the capture holds it.
struct Packet {
  std::uint32_t interface;
  std::uint64_t microseconds;
  pcapng::Direction direction;
  std::string bytes;  // in hex, as the text trace shows them
  std::string comment;
};

std::string Hex(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, text.empty() ? "%02x" : " %02x", unsigned{byte});
    text += digits;
  }
  return text;
}

std::vector<Packet> Packets(const std::vector<Block>& blocks) {
  std::vector<Packet> packets;
  for (const Block& block : blocks) {
    if (block.type != pcapng::kEnhancedPacketBlock) continue;
    const auto flags = block.options.find(pcapng::kEpbFlags);
    const auto comment = block.options.find(pcapng::kOptionComment);
    packets.push_back(
        {Le32(block.body, 0), std::uint64_t{Le32(block.body, 4)} << 32 | Le32(block.body, 8),
         static_cast<pcapng::Direction>(flags == block.options.end() ? 0
                                                                     : Le32(flags->second, 0) & 3),
         Hex(block.body.substr(20, Le32(block.body, 12))),
         comment == block.options.end() ? "" : comment->second});
    EXPECT_EQ(Le32(block.body, 12), Le32(block.body, 16)) << "a frame is kept whole";
  }
  return packets;
}

class CaptureFileTest : public FrameTraceTest {
 protected:
  static std::vector<Block> Captured(const std::string& path = kCapturePath) {
    return Blocks(Traced(path));
  }
  static std::vector<Packet> CapturedPackets() { return Packets(Captured()); }
  // The packets after the open's own.
  std::vector<Packet> PacketsSince(std::size_t opened) const {
    std::vector<Packet> all = CapturedPackets();
    return {all.begin() + static_cast<std::ptrdiff_t>(opened), all.end()};
  }
  QVReaderHandle OpenCaptured(const char* path, std::size_t* packetsOfOpen) {
    fake().environment["QVLIB_TRACE"] = kCapturePath;
    QVReaderHandle reader = Open(path);
    *packetsOfOpen = CapturedPackets().size();
    return reader;
  }
};

TEST_F(CaptureFileTest, StartsASectionAndDescribesTheReaderWhenItOpens) {
  fake().environment["QVLIB_TRACE"] = kCapturePath;
  Open(kSerialPath);
  EXPECT_EQ(fake().traceOpens, std::vector<std::string>{kCapturePath});
  const std::vector<Block> blocks = Captured();
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, pcapng::kSectionHeaderBlock);
  EXPECT_EQ(Hex(blocks[0].body.substr(0, 16)),
            "4d 3c 2b 1a 01 00 00 00 ff ff ff ff ff ff ff ff");  // byte order, 1.0, length unknown
  EXPECT_EQ(blocks[1].type, pcapng::kInterfaceDescriptionBlock);
  EXPECT_EQ(Hex(blocks[1].body.substr(0, 8)), "93 00 00 00 00 00 00 00");  // USER0, no snap length
  EXPECT_EQ(blocks[1].Option(pcapng::kIfName), kSerialPath);
  EXPECT_EQ(blocks[1].Option(pcapng::kIfDescription), "QV7200 reader, host side");
  EXPECT_EQ(blocks[1].Option(pcapng::kIfTimestampResolution), std::string(1, '\x06'));
  // The open's synchronisation, to the reader, and its answer.
  const std::vector<Packet> packets = Packets(blocks);
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes, "55 01 aa");
  EXPECT_EQ(packets[0].direction, pcapng::Direction::kOutbound);
  EXPECT_EQ(packets[0].microseconds, kFakeMicroseconds);
  EXPECT_EQ(packets[1].direction, pcapng::Direction::kInbound);
  // Nothing goes to standard error, and the file is closed with the reader.
  EXPECT_TRUE(Traced().empty());
}

TEST_F(CaptureFileTest, EachFrameIsOnePacketInItsExactBytes) {
  std::size_t opened = 0;
  QVReaderHandle reader = OpenCaptured(kSerialPath, &opened);
  Device(kSerialPath).script = {SerialReply(fake::Join({Frame(0x81, {1, 2}), Frame(0, {0xAB})}))};
  const std::size_t before = Traced(kCapturePath).size();
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 9, 1, response), 0u);
  // The request's block as it is on the wire: header, interface 0, time, lengths, the frame
  // padded to 32 bits, the outbound flag and the end of the options.
  EXPECT_EQ(Hex(Traced(kCapturePath).substr(before, 48)),
            "06 00 00 00 30 00 00 00 00 00 00 00 47 64 06 00 40 82 93 49 03 00 00 00 03 00 00 00 "
            "09 01 00 00 02 00 04 00 02 00 00 00 00 00 00 00 30 00 00 00");
  const std::vector<Packet> packets = PacketsSince(opened);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].bytes, "81 02 01 02");
  EXPECT_EQ(packets[2].bytes, "00 01 ab");
  for (const Packet& packet : packets) EXPECT_EQ(packet.comment, "");
}

TEST_F(CaptureFileTest, AUsbFrameOverSeveralReadsIsOnePacket) {
  std::size_t opened = 0;
  QVReaderHandle reader = OpenCaptured(kUsbPath, &opened);
  Device(kUsbPath).script = {UsbReply(Frame(0, Bytes(200, 0x5A)))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x30, 0, response), 0u);
  const std::vector<Packet> packets = PacketsSince(opened);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].bytes.size(), 202u * 3 - 1);
  EXPECT_EQ(packets[1].bytes.substr(0, 8), "00 c8 5a");
}

TEST_F(CaptureFileTest, NotesAreThePacketsComments) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDevice&)> script;
    Packet last;  // the exchange's last packet
  };
  const std::vector<Case> cases = {
      {"short data",
       [](fake::FakeDevice& device) {
         device.script = {SerialReply({0x00, 0x05, 1, 2, 3})};
       },
       {0, 0, pcapng::Direction::kInbound, "00 05 01 02 03", "(3 of 5 data bytes) (error 30)"}},
      {"nothing came",
       [](fake::FakeDevice& device) { device.script = {fake::Reply{}}; },
       {0, 0, pcapng::Direction::kInbound, "", "(nothing came) (error 30)"}},
      {"short write",
       [](fake::FakeDevice& device) { device.writeCounts = {1}; },
       {0, 0, pcapng::Direction::kOutbound, "30 00", "(1 of 2 bytes written)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    std::size_t opened = 0;
    QVReaderHandle reader = OpenCaptured(kSerialPath, &opened);
    c.script(Device(kSerialPath));
    LinkResponse response;
    EXPECT_NE(Exchange(reader, 0x30, 0, response), 0u);
    const std::vector<Packet> packets = PacketsSince(opened);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().bytes, c.last.bytes);
    EXPECT_EQ(packets.back().direction, c.last.direction);
    EXPECT_EQ(packets.back().comment, c.last.comment);
    QV7200_CloseReader(reader);
  }
}

TEST_F(CaptureFileTest, LeftoversAreAnInboundPacketWithTheirNote) {
  std::size_t opened = 0;
  QVReaderHandle reader = OpenCaptured(kSerialPath, &opened);
  fake::FakeDevice& device = Device(kSerialPath);
  device.script = {fake::Reply{}, SerialReply(Frame(0))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_READ_FAULT);
  device.late = {SerialReply(Frame(0, {4, 5}))};
  const std::size_t failed = CapturedPackets().size();
  ASSERT_EQ(Exchange(reader, 0x31, 0, response), 0u);
  const std::vector<Packet> packets = PacketsSince(failed);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].bytes, "00 02 04 05");
  EXPECT_EQ(packets[0].comment, "(left over, drained)");
  EXPECT_EQ(packets[0].direction, pcapng::Direction::kInbound);
}

TEST_F(CaptureFileTest, ReadersNamingOneFileShareItsSectionUntilTheLastCloses) {
  fake().environment["QVLIB_TRACE"] = kCapturePath;
  QVReaderHandle first = Open(kSerialPath);
  QVReaderHandle second = Open(kUsbPath, "QV8800");
  EXPECT_EQ(fake().traceOpens, std::vector<std::string>{kCapturePath});
  std::vector<Block> blocks = Captured();
  std::vector<std::string> descriptions;
  int sections = 0;
  for (const Block& block : blocks) {
    sections += block.type == pcapng::kSectionHeaderBlock;
    if (block.type == pcapng::kInterfaceDescriptionBlock) {
      descriptions.push_back(block.Option(pcapng::kIfName) + ": " +
                             block.Option(pcapng::kIfDescription));
    }
  }
  EXPECT_EQ(sections, 1);
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{std::string(kSerialPath) + ": QV7200 reader, host side",
                                      std::string(kUsbPath) + ": QV8800 reader, host side"}));
  EXPECT_EQ(Packets(blocks).back().interface, 1u);  // the second reader's open

  LinkResponse response;
  Device(kSerialPath).script = {SerialReply(Frame(0))};
  ASSERT_EQ(Exchange(first, 0x30, 0, response), 0u);
  EXPECT_EQ(CapturedPackets().back().interface, 0u);

  QV7200_CloseReader(first);
  EXPECT_EQ(fake().liveTraceOutputs, 1);
  QV8800_CloseReader(second);
  EXPECT_EQ(fake().liveTraceOutputs, 0);
  // A reader opened after that starts a new section, which numbers its interfaces afresh.
  Open(kSerialPath);
  blocks = Captured();
  int sectionsNow = 0;
  for (const Block& block : blocks) sectionsNow += block.type == pcapng::kSectionHeaderBlock;
  EXPECT_EQ(sectionsNow, 2);
  EXPECT_EQ(Packets(blocks).back().interface, 0u);
}

TEST_F(CaptureFileTest, IsChosenByTheExtensionInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {{"/tmp/a.pcapng", true},
                                                           {"/tmp/A.PCAPNG", true},
                                                           {"/tmp/a.pcap", false},
                                                           {"/tmp/a.pcapng.txt", false},
                                                           {".pcapng", true}};
  for (const auto& [value, capture] : cases) {
    SCOPED_TRACE(value);
    fake().Reset();
    fake().environment["QVLIB_TRACE"] = value;
    Open(kSerialPath);
    if (capture) {
      ASSERT_FALSE(Captured(value).empty());
      EXPECT_EQ(Captured(value)[0].type, pcapng::kSectionHeaderBlock);
    } else {
      EXPECT_EQ(Traced(value).rfind("qvlib ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qv::testing
