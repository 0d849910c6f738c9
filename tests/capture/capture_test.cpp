// SPDX-License-Identifier: MIT
// The capture files of the library and the emulator, read back by tshark with the qvlib
// dissector: a session of every command family with a fault, decoded field by field as the
// session sent and received it; a capture written by eight threads on four readers; frames of
// random bytes, which the dissector marks and never fails on.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "link/pcapng.h"
#include "qvemu/emulator.h"
#include "qvlib.h"

namespace capture {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;
using Row = std::map<std::string, std::string>;

// A card whose small frames cut a SELECT into two pieces, a Mifare card, an ISO 15693 tag, and a
// QV8800 with one Qtag.
constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["serial"],
   "field": [
     {"name": "card", "type": "iso14443a", "uid": "04A1A2A3A4A5A6", "frame_size": 16,
      "apdu": {"responses": {"00A4040007A000000003101000": "6F0A8407A00000000310109000"},
               "default": "6A82"}},
     {"name": "mifare", "type": "mifare_classic", "size": "1k", "uid": "A1B2C3D4"},
     {"name": "label", "type": "iso15693", "uid": "E004010012345678", "blocks": 28,
      "memory": "51564C49"}
   ]},
  {"family": "QV8800", "name": "r8800", "transports": ["usb"],
   "field": [{"name": "pallet", "type": "qtag", "id": "0A0B0C0D", "signal": 212,
              "bands": {"0": "01020304", "3": "DEADBEEF"}}]}
]})";

constexpr const char* kFourReaders = R"({"readers": [
  {"family": "QV8800", "name": "a", "transports": ["usb"], "field": [
    {"type": "qtag", "id": "0A0B0C0D", "bands": {"0": "01020304"}}]},
  {"family": "QV8800", "name": "b", "transports": ["usb"], "field": [
    {"type": "qtag", "id": "0A0B0C0D", "bands": {"0": "01020304"}}]},
  {"family": "QV8800", "name": "c", "transports": ["serial"], "field": [
    {"type": "qtag", "id": "0A0B0C0D", "bands": {"0": "01020304"}}]},
  {"family": "QV8800", "name": "d", "transports": ["serial"], "field": [
    {"type": "qtag", "id": "0A0B0C0D", "bands": {"0": "01020304"}}]}
]})";

struct Tshark {
  std::vector<Row> rows;
  std::string errors;  // what tshark wrote to standard error, less its note on running as root
};

// tshark with the dissector over `file`, one row per packet with the given fields (several
// occurrences of a field joined by ',').
Tshark Decode(const std::string& file, const std::vector<std::string>& fields) {
  std::string command = std::string(TSHARK) + " -X lua_script:" + QVLIB_DISSECTOR + " -r '" + file +
                        "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& field : fields) command += " -e " + field;
  const std::string errorFile = file + ".errors";
  command += " 2>'" + errorFile + "'";
  Tshark result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string output;
  char buffer[4096];
  for (size_t count; (count = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, count);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    std::istringstream cells(line);
    std::string cell;
    for (const std::string& field : fields) {
      if (!std::getline(cells, cell, '\t')) cell.clear();
      row[field] = cell;
    }
    result.rows.push_back(row);
  }
  std::ifstream errors(errorFile);
  for (std::string line; std::getline(errors, line);) {
    if (line.find("Running as user") == std::string::npos) result.errors += line + "\n";
  }
  return result;
}

// The rows that hold every one of `wanted`'s values.
std::vector<Row> Matching(const std::vector<Row>& rows, const Row& wanted) {
  std::vector<Row> found;
  for (const Row& row : rows) {
    bool all = true;
    for (const auto& [field, value] : wanted) all = all && row.at(field) == value;
    if (all) found.push_back(row);
  }
  return found;
}

std::string Describe(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows) {
    for (const auto& [field, value] : row) {
      if (!value.empty()) text += field + "=" + value + " ";
    }
    text += "\n";
  }
  return text;
}

const std::vector<std::string> kFields = {
    "frame.interface_name", "frame.comment",       "qvlib.kind",
    "qvlib.command",        "qvlib.status",        "qvlib.request_command",
    "qvlib.length",         "qvlib.info.identity", "qvlib.apdu.ins",
    "qvlib.apdu.lc",        "qvlib.apdu.data",     "qvlib.apdu.sw",
    "qvlib.mifare.block",   "qvlib.mifare.key",    "qvlib.mifare.card_serial",
    "qvlib.mifare.data",    "qvlib.iso15693.uid",  "qvlib.iso15693.address_mode",
    "qvlib.qtag.id",        "qvlib.qtag.band",     "qvlib.qtag.count",
    "qvlib.reassembled",    "qvlib.malformed",     "qvlib.layout",
    "qvlib.internal",
};

// The emulator serving `scenario` with its own capture, and the library tracing into another.
class CaptureTest : public ::testing::Test {
 protected:
  explicit CaptureTest(const char* scenario = kScenario)
      : emulator_(qvemu::Emulator::fromJson(scenario)) {}

  void SetUp() override {
    char pattern[] = "/tmp/qvlib-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    libraryCapture_ = directory_ + "/library.pcapng";
    emulatorCapture_ = directory_ + "/emulator.pcapng";
    setenv("QVLIB_DRIVER_DIR", directory_.c_str(), 1);
    setenv("QVLIB_TRACE", libraryCapture_.c_str(), 1);
    qvemu::ServeOptions options;
    options.driverDirectory = directory_;
    options.trace = true;
    options.traceFile = emulatorCapture_;
    emulator_.start(options);
  }
  void TearDown() override {
    unsetenv("QVLIB_TRACE");
    emulator_.stop();
    std::filesystem::remove_all(directory_);
  }

  QVReaderHandle OpenReader(const std::string& reader, Transport transport) {
    const std::string path = emulator_.devicePath(reader, transport);
    QVReaderHandle handle = emulator_.family(reader) == "QV8800" ? QV8800_OpenReader(path.c_str())
                                                                 : QV7200_OpenReader(path.c_str());
    EXPECT_NE(handle, nullptr) << path << ": open failed with " << QVLIB_GetLastError();
    return handle;
  }

  std::string directory_;
  std::string libraryCapture_;
  std::string emulatorCapture_;
  qvemu::Emulator emulator_;
};

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                       0x00, 0x00, 0x03, 0x10, 0x10, 0x00};  // 13 bytes: two pieces of at most 12
const Bytes kKey(6, 0xFF);
const Bytes kSerial = {0xA1, 0xB2, 0xC3, 0xD4};
const Bytes kBlockData = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const Bytes kTagUid = {0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x04, 0xE0};  // as the link carries it

// The session: every command family of both readers, and a reply cut short by the emulator.
void RunSession(QVReaderHandle r7200, QVReaderHandle r8800) {
  CardInfo info{};
  ASSERT_EQ(QV7200_ListCard(r7200, QV_SEARCH_TYPE_A, &info, 0), 1u) << QVLIB_GetLastError();
  std::uint8_t slot = 1;
  QVCardHandle card = QV7200_ConnectCard(r7200, &info, &slot);
  ASSERT_NE(card, nullptr) << QVLIB_GetLastError();
  std::uint8_t response[64];
  std::uint32_t length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(card, kSelect.data(), static_cast<std::uint32_t>(kSelect.size()),
                                response, &length),
            1u)
      << QVLIB_GetLastError();
  ASSERT_EQ(QV7200_DisconnectCard(card), 1u);

  ASSERT_EQ(QV7200_ListCard(r7200, QV_SEARCH_TYPE_A, &info, 0), 1u);  // the Mifare card
  ASSERT_EQ(QV7200_MifareAuthKey(r7200, 0x60, kKey.data(), 4, kSerial.data()), 1u)
      << QVLIB_GetLastError();
  ASSERT_EQ(QV7200_MifareWrite(r7200, 4, kBlockData.data(), 16), 1u) << QVLIB_GetLastError();
  std::uint8_t block[16];
  std::uint8_t blockLength = sizeof block;
  ASSERT_EQ(QV7200_MifareRead(r7200, 4, block, &blockLength), 1u) << QVLIB_GetLastError();

  std::uint8_t tags[9 * 4];
  std::uint32_t count = 4;
  ASSERT_EQ(QV7200_ListISO15693Tag(r7200, QV_ISO15693_ANY_AFI, tags, &count), 1u);
  std::uint8_t data[64];
  length = sizeof data;
  ASSERT_EQ(QV7200_ISO15693Read(r7200, 0, 2, kTagUid.data(), 0, 1, data, &length), 1u)
      << QVLIB_GetLastError();

  length = sizeof data;
  ASSERT_EQ(QV8800_GetQtagFullBand(r8800, data, &length), 1u) << QVLIB_GetLastError();
  length = sizeof data;
  ASSERT_EQ(QV8800_GetQtagSingleBand(r8800, 3, data, &length), 1u) << QVLIB_GetLastError();
  length = sizeof data;
  ASSERT_EQ(QV8800_GetScanResult(r8800, data, &length), 1u);
}

TEST_F(CaptureTest, TsharkDecodesTheSessionAsItWasSent) {
  QVReaderHandle r7200 = OpenReader("r7200", Transport::kSerial);
  QVReaderHandle r8800 = OpenReader("r8800", Transport::kUsb);
  ASSERT_NE(r7200, nullptr);
  ASSERT_NE(r8800, nullptr);
  RunSession(r7200, r8800);
  // The fault: the Mifare read's reply comes cut to half its bytes.
  emulator_.injectFault("r7200", qvemu::FaultKind::kTruncate);
  std::uint8_t block[16];
  std::uint8_t blockLength = sizeof block;
  EXPECT_EQ(QV7200_MifareRead(r7200, 4, block, &blockLength), 0u);
  EXPECT_EQ(QV7200_CloseReader(r7200), 1u);
  EXPECT_EQ(QV8800_CloseReader(r8800), 1u);

  const Tshark decoded = Decode(libraryCapture_, kFields);
  EXPECT_EQ(decoded.errors, "");
  const std::vector<Row>& rows = decoded.rows;
  ASSERT_GT(rows.size(), 30u);
  const std::string all = Describe(rows);

  // Every frame is decoded by name; only the cut one is malformed.
  for (const Row& row : rows) {
    if (row.at("qvlib.kind") == "request") {
      EXPECT_NE(row.at("qvlib.command"), "") << all;
    }
  }
  EXPECT_EQ(Matching(rows, {{"qvlib.layout", ""}, {"qvlib.internal", ""}}).size(), rows.size())
      << all;
  const std::vector<Row> cut = Matching(rows, {{"qvlib.malformed", "1"}});
  ASSERT_EQ(cut.size(), 1u) << all;
  EXPECT_NE(cut[0].at("frame.comment").find("data bytes) (error 30)"), std::string::npos);
  EXPECT_EQ(cut[0].at("qvlib.request_command"), "26");

  // Identity of both families.
  EXPECT_FALSE(Matching(rows, {{"qvlib.info.identity", "QV7200"}}).empty()) << all;
  EXPECT_FALSE(Matching(rows, {{"qvlib.info.identity", "QV8800"}}).empty()) << all;
  // The SELECT, in two pieces put together, and its status word.
  EXPECT_EQ(Matching(rows, {{"qvlib.command", "21"},
                            {"qvlib.apdu.ins", "0xa4"},
                            {"qvlib.apdu.lc", "7"},
                            {"qvlib.apdu.data", "a0000000031010"},
                            {"qvlib.reassembled", "13"}})
                .size(),
            1u)
      << all;
  EXPECT_EQ(Matching(rows, {{"qvlib.request_command", "21"}, {"qvlib.apdu.sw", "0x9000"}}).size(),
            1u);
  // Mifare: the key, the card serial and the block as sent; the block's data written and read.
  EXPECT_EQ(Matching(rows, {{"qvlib.command", "25"},
                            {"qvlib.mifare.key", "ffffffffffff"},
                            {"qvlib.mifare.card_serial", "a1b2c3d4"},
                            {"qvlib.mifare.block", "4"}})
                .size(),
            1u)
      << all;
  const std::string blockHex = "101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(Matching(rows, {{"qvlib.command", "27"}, {"qvlib.mifare.data", blockHex}}).size(), 1u);
  EXPECT_EQ(
      Matching(rows, {{"qvlib.request_command", "26"}, {"qvlib.mifare.data", blockHex}}).size(),
      1u);
  // ISO 15693: the inventory lists the tag, the read addresses it.
  EXPECT_EQ(
      Matching(rows, {{"qvlib.request_command", "48"}, {"qvlib.iso15693.uid", "78563412000104e0"}})
          .size(),
      1u)
      << all;
  EXPECT_EQ(Matching(rows, {{"qvlib.command", "51"},
                            {"qvlib.iso15693.address_mode", "2"},
                            {"qvlib.iso15693.uid", "78563412000104e0"}})
                .size(),
            1u);
  // Qtag: the band asked for, the tag in each answer.
  EXPECT_EQ(Matching(rows, {{"qvlib.command", "64"}, {"qvlib.qtag.band", "3"}}).size(), 1u);
  EXPECT_EQ(Matching(rows, {{"qvlib.request_command", "65"},
                            {"qvlib.qtag.id", "0a0b0c0d"},
                            {"qvlib.qtag.band", "0,3"}})
                .size(),
            1u)
      << all;
  EXPECT_EQ(Matching(rows, {{"qvlib.request_command", "66"},
                            {"qvlib.qtag.count", "1"},
                            {"qvlib.qtag.id", "0a0b0c0d"}})
                .size(),
            1u);

  // The emulator's capture, from the reader's side, decodes the same exchanges.
  const Tshark reader = Decode(emulatorCapture_, kFields);
  EXPECT_EQ(reader.errors, "");
  const std::string readerRows = Describe(reader.rows);
  EXPECT_EQ(Matching(reader.rows, {{"qvlib.command", "21"}, {"qvlib.apdu.ins", "0xa4"}}).size(), 1u)
      << readerRows;
  EXPECT_EQ(Matching(reader.rows, {{"qvlib.request_command", "65"}, {"qvlib.qtag.id", "0a0b0c0d"}})
                .size(),
            1u)
      << readerRows;
  EXPECT_EQ(Matching(reader.rows, {{"frame.comment", "truncate"}}).size(), 1u) << readerRows;
}

class ThreadedCaptureTest : public CaptureTest {
 protected:
  ThreadedCaptureTest() : CaptureTest(kFourReaders) {}
};

TEST_F(ThreadedCaptureTest, EightThreadsOnFourReadersWriteACaptureThatReadsBackWhole) {
  constexpr int kCalls = 20;
  const std::vector<std::pair<std::string, Transport>> readers = {{"a", Transport::kUsb},
                                                                  {"b", Transport::kUsb},
                                                                  {"c", Transport::kSerial},
                                                                  {"d", Transport::kSerial}};
  std::vector<QVReaderHandle> handles;
  for (const auto& [name, transport] : readers) handles.push_back(OpenReader(name, transport));
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, reader = handles[thread % 4]] {
      for (int call = 0; call < kCalls; ++call) {
        std::uint8_t data[64];
        std::uint32_t length = sizeof data;
        EXPECT_EQ(QV8800_GetQtagFullBand(reader, data, &length), 1u) << QVLIB_GetLastError();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (QVReaderHandle handle : handles) EXPECT_EQ(QV8800_CloseReader(handle), 1u);

  const Tshark decoded = Decode(libraryCapture_, {"frame.interface_id", "frame.time_epoch",
                                                  "qvlib.command", "qvlib.request_command"});
  EXPECT_EQ(decoded.errors, "");
  std::map<std::string, int> requests, replies;
  std::string previousTime;
  for (const Row& row : decoded.rows) {
    if (row.at("qvlib.command") == "65") ++requests[row.at("frame.interface_id")];
    if (row.at("qvlib.request_command") == "65") ++replies[row.at("frame.interface_id")];
    EXPECT_LE(previousTime, row.at("frame.time_epoch")) << "packets are written in time order";
    previousTime = row.at("frame.time_epoch");
  }
  const std::map<std::string, int> each = {
      {"0", 2 * kCalls}, {"1", 2 * kCalls}, {"2", 2 * kCalls}, {"3", 2 * kCalls}};
  EXPECT_EQ(requests, each);
  EXPECT_EQ(replies, each) << "every reply follows its own reader's request";
}

// Frames of random bytes in both directions: each one is shown, none makes the dissector fail.
TEST(DissectorTest, RandomFramesAreMarkedNeverAFailure) {
  char pattern[] = "/tmp/qvlib-capture-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/random.pcapng";
  std::ofstream out(file, std::ios::binary);
  auto write = [&out](const qv::pcapng::Block& block) {
    out.write(reinterpret_cast<const char*>(block.bytes()), block.size());
  };
  qv::pcapng::Block section(qv::pcapng::kSectionHeaderBlock);
  qv::pcapng::SectionHeader(section, "test");
  write(section);
  for (const char* description : {"QV7200 reader, host side", "QV8800 reader, reader side"}) {
    qv::pcapng::Block interface(qv::pcapng::kInterfaceDescriptionBlock);
    qv::pcapng::InterfaceDescription(interface, "random", description);
    write(interface);
  }
  std::mt19937 random(7);
  constexpr int kFrames = 600;
  for (int i = 0; i < kFrames; ++i) {
    // Mostly frames whose command is real and whose length may or may not hold.
    Bytes frame(random() % 40);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    if (frame.size() >= 2 && i % 2 == 0) frame[1] = static_cast<std::uint8_t>(frame.size() - 2);
    if (!frame.empty() && i % 3 == 0) frame[0] = static_cast<std::uint8_t>(random() % 67);
    qv::pcapng::Block packet(qv::pcapng::kEnhancedPacketBlock);
    qv::pcapng::EnhancedPacket(packet, static_cast<std::uint32_t>(i % 2), 1000u * i,
                               static_cast<qv::pcapng::Direction>(1 + random() % 2), frame.data(),
                               static_cast<std::uint32_t>(frame.size()), nullptr);
    write(packet);
  }
  out.close();
  const Tshark decoded =
      Decode(file, {"frame.number", "_ws.col.Protocol", "_ws.col.Info", "qvlib.internal"});
  EXPECT_EQ(decoded.errors, "");
  ASSERT_EQ(decoded.rows.size(), static_cast<std::size_t>(kFrames));
  for (const Row& row : decoded.rows) {
    EXPECT_EQ(row.at("_ws.col.Protocol"), "QVLIB") << row.at("frame.number");
    EXPECT_EQ(row.at("_ws.col.Info").find("Lua Error"), std::string::npos)
        << row.at("frame.number");
    EXPECT_EQ(row.at("qvlib.internal"), "") << row.at("frame.number");
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace capture
