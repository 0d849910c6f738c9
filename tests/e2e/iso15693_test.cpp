// SPDX-License-Identifier: MIT
// ISO 15693 tags against the emulator, over both transports: inventory, tag control, block
// read and write with and without addressing, locks, and raw request frames.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "qvlib.hpp"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

// The three tags differ on purpose. "label" has only blocks 0 and 1 filled, "shelf" has block 0
// locked and a DSFID and AFI to report, and "crate" has just 8 blocks and no given memory, so it
// reads as zeros. Each test's fixture builds its emulator from this text, so a write or lock in
// one test does not reach the next. The inventory tests expect the tags in this order.
constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],
   "field": [
     {"name": "label", "type": "iso15693", "uid": "E004010012345678", "blocks": 28,
      "memory": "0102030405060708"},
     {"name": "shelf", "type": "iso15693", "uid": "E007000011223344", "blocks": 64,
      "dsfid": 1, "afi": 66, "memory": "53484C46", "locked_blocks": [0]},
     {"name": "crate", "type": "iso15693", "uid": "E0040100AABBCCDD", "blocks": 8, "dsfid": 7}
   ]}
]})";

// UIDs as they travel on the link: least significant byte first.
const Bytes kLabel = {0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x04, 0xE0};
const Bytes kShelf = {0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x07, 0xE0};
const Bytes kCrate = {0xDD, 0xCC, 0xBB, 0xAA, 0x00, 0x01, 0x04, 0xE0};

// The first two values go in the addressing argument of a read, write or data control, the next
// two in the operation argument of a tag control, and the last in that of a data control. Values
// repeat across the groups (0 and 2), so a constant used in the wrong place still compiles.
constexpr std::uint32_t kNonAddressed = 0;
constexpr std::uint32_t kAddressed = 2;
constexpr std::uint32_t kStayQuiet = 0;
constexpr std::uint32_t kResetToReady = 2;
constexpr std::uint32_t kLockBlock = 3;

class Iso15693E2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  Iso15693E2eTest() : EmulatorTest(kScenario) {}
  // The base set-up has to come first: it starts the emulator, which OpenReader asks for the
  // device path.
  void SetUp() override {
    EmulatorTest::SetUp();
    reader_ = OpenReader("r7200", GetParam());
  }
  // The reader is closed while the emulator is still serving it; the base tear-down then stops the
  // emulator and removes the driver directory.
  void TearDown() override {
    EXPECT_EQ(QV7200_CloseReader(reader_), 1u);
    EmulatorTest::TearDown();
  }

  // Reads `count` blocks from `first`, addressed to `uid` or not; empty on failure.
  Bytes ReadBlocks(const Bytes* uid, std::uint32_t first, std::uint32_t count) {
    // Blocks are 4 bytes, so 256 bytes hold all 64 blocks of "shelf", the largest tag. The length
    // goes in as the room available and comes back as the bytes read.
    std::uint8_t data[256];
    std::uint32_t length = sizeof data;
    if (QV7200_ISO15693Read(reader_, 0, uid != nullptr ? kAddressed : kNonAddressed,
                            uid != nullptr ? uid->data() : nullptr, first, count, data,
                            &length) == 0) {
      // The failure code stays in QVLIB_GetLastError, so a test has to check it before its next
      // library call.
      return {};
    }
    return Bytes(data, data + length);
  }
  // No block count is passed: the byte length decides how many blocks are written. Eight bytes
  // from block 2 cover blocks 2 and 3. Returns the library's result, 1 on success and 0 on
  // failure.
  std::uint32_t WriteBlocks(const Bytes* uid, std::uint32_t first, Bytes data) {
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    return QV7200_ISO15693Write(reader_, uid != nullptr ? kAddressed : kNonAddressed,
                                uid != nullptr ? uid->data() : nullptr, first, data.data(),
                                &length);
  }
  // A null `uid` sends the operation without an address, which the reset to ready uses to reach
  // all tags at once. The reply bytes are dropped; only the result is returned.
  std::uint32_t TagControl(std::uint32_t operation, const Bytes* uid) {
    std::uint8_t reply[4];
    std::uint32_t length = sizeof reply;
    return QV7200_ISO15693TagControl(reader_, operation, uid != nullptr ? uid->data() : nullptr,
                                     reply, &length);
  }

  QVReaderHandle reader_ = nullptr;
};

// Builds the 9 bytes an inventory entry should have: the DSFID, then the UID as it travels. For
// "shelf" that is 01 44 33 22 11 00 00 07 E0.
Bytes EntryOf(std::uint8_t dsfid, const Bytes& uid) {
  Bytes entry = {dsfid};
  entry.insert(entry.end(), uid.begin(), uid.end());
  return entry;
}

// Copies the struct's raw memory, so comparing it with EntryOf also pins the layout: padding or a
// reordered field would make the test fail.
Bytes EntryBytes(const ISO15693TagEntry& entry) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
  return Bytes(bytes, bytes + sizeof entry);
}

TEST_P(Iso15693E2eTest, InventoryListsEveryTagInANewBlockOrTheCallersArray) {
  ISO15693TagEntry* tags = nullptr;
  std::uint32_t count = 0;
  // The address of a null pointer is passed here, and the library stores its own block there, to
  // be given back with QV7200_FreeMemory. Further down the array itself is passed, with its
  // capacity in `count`.
  ASSERT_EQ(QV7200_ListISO15693Tag(reader_, 0, &tags, &count), 1u) << QVLIB_GetLastError();
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(EntryBytes(tags[0]), EntryOf(0, kLabel));
  EXPECT_EQ(EntryBytes(tags[1]), EntryOf(1, kShelf));
  EXPECT_EQ(EntryBytes(tags[2]), EntryOf(7, kCrate));
  EXPECT_EQ(QV7200_FreeMemory(tags), 1u);

  ISO15693TagEntry array[2];
  count = 2;
  // Two places for three tags: the call fails, yet both entries are filled and `count` tells how
  // many were written, not how many tags there are.
  EXPECT_EQ(QV7200_ListISO15693Tag(reader_, 0, array, &count), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(EntryBytes(array[1]), EntryOf(1, kShelf));

  // With the field off nothing answers.
  ASSERT_EQ(QV7200_SwitchRFField(reader_, 0), 1u);
  count = 2;
  EXPECT_EQ(QV7200_ListISO15693Tag(reader_, 0, array, &count), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QV7200_SwitchRFField(reader_, 1), 1u);
}

TEST_P(Iso15693E2eTest, AddressedBlocksAreWrittenAndReadBack) {
  EXPECT_EQ(ReadBlocks(&kLabel, 0, 2), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ReadBlocks(&kLabel, 1, 1), Bytes({5, 6, 7, 8}));

  ASSERT_EQ(WriteBlocks(&kCrate, 2, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}), 1u)
      << QVLIB_GetLastError();
  ASSERT_EQ(WriteBlocks(&kCrate, 7, {0xC0, 0xC1, 0xC2, 0xC3}), 1u) << QVLIB_GetLastError();
  // Block 1 was never written, so its zeros show that the write began at block 2 and not earlier.
  EXPECT_EQ(ReadBlocks(&kCrate, 1, 3),
            Bytes({0, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
  EXPECT_EQ(ReadBlocks(&kCrate, 7, 1), Bytes({0xC0, 0xC1, 0xC2, 0xC3}));
  // The other tags are untouched, and a block past the crate's memory is refused.
  EXPECT_EQ(ReadBlocks(&kLabel, 2, 1), Bytes({0, 0, 0, 0}));
  // The crate's 8 blocks are numbered 0 to 7, so 8 is the first number out of range.
  EXPECT_EQ(ReadBlocks(&kCrate, 8, 1), Bytes());
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
}

TEST_P(Iso15693E2eTest, NonAddressedCommandsReachTheOneTagLeftReady) {
  // Three tags answer a non-addressed read at once.
  EXPECT_EQ(ReadBlocks(nullptr, 0, 1), Bytes());
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);

  // With "label" and "shelf" quiet, "crate" alone answers commands without an address. A quiet tag
  // still answers requests that carry its UID, which the addressed read of "label" below relies
  // on.
  ASSERT_EQ(TagControl(kStayQuiet, &kLabel), 1u) << QVLIB_GetLastError();
  ASSERT_EQ(TagControl(kStayQuiet, &kShelf), 1u) << QVLIB_GetLastError();
  ASSERT_EQ(WriteBlocks(nullptr, 0, {9, 8, 7, 6}), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(ReadBlocks(nullptr, 0, 1), Bytes({9, 8, 7, 6}));
  EXPECT_EQ(ReadBlocks(&kCrate, 0, 1), Bytes({9, 8, 7, 6}));
  EXPECT_EQ(ReadBlocks(&kLabel, 0, 1), Bytes({1, 2, 3, 4})) << "quiet tags wrote nothing";

  // Reset to ready without a UID wakes every tag again.
  ASSERT_EQ(TagControl(kResetToReady, nullptr), 1u) << QVLIB_GetLastError();
  std::uint32_t count = 0;
  ISO15693TagEntry* tags = nullptr;
  ASSERT_EQ(QV7200_ListISO15693Tag(reader_, 0, &tags, &count), 1u);
  EXPECT_EQ(count, 3u);
  QV8800_FreeMemory(tags);
  // This read fails as the first one did, because all three tags answer together again.
  EXPECT_EQ(ReadBlocks(nullptr, 0, 1), Bytes());
}

TEST_P(Iso15693E2eTest, LockedBlocksRefuseWrites) {
  EXPECT_EQ(WriteBlocks(&kShelf, 0, {0, 0, 0, 0}), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  EXPECT_EQ(ReadBlocks(&kShelf, 0, 1), Bytes({'S', 'H', 'L', 'F'}));

  // The block gets a known value before it is locked, so the reads below can tell kept data from
  // zeros and from the refused 2s.
  ASSERT_EQ(WriteBlocks(&kLabel, 3, {1, 1, 1, 1}), 1u);
  std::uint8_t data[4] = {3};  // the block number to lock
  std::uint32_t length = sizeof data;
  ASSERT_EQ(
      QV7200_ISO15693DataControl(reader_, kLockBlock, kAddressed, kLabel.data(), data, &length), 1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(WriteBlocks(&kLabel, 3, {2, 2, 2, 2}), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  // A multiple write that covers the locked block writes nothing.
  EXPECT_EQ(WriteBlocks(&kLabel, 2, {5, 5, 5, 5, 2, 2, 2, 2}), 0u);
  // Block 2 is not locked, so it would hold 5s if the write had been carried out block by block.
  EXPECT_EQ(ReadBlocks(&kLabel, 2, 2), Bytes({0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST_P(Iso15693E2eTest, RawFramesRoundTripThroughFreeWriteAndFreeRead) {
  // Addressed write single block (0x21) of block 5, then read single block (0x20).
  Bytes write = {0x22, 0x21};
  // The frame is the flags (0x22: high data rate, addressed), the command, the UID least
  // significant byte first, the block number and the data: 2 + 8 + 1 + 4 = 15 bytes.
  write.insert(write.end(), kCrate.begin(), kCrate.end());
  write.insert(write.end(), {5, 0xDE, 0xAD, 0xBE, 0xEF});
  std::uint8_t reply[64];
  std::uint32_t length = sizeof reply;
  ASSERT_EQ(QV7200_ISO15693FreeWrite(reader_, write.data(),
                                     static_cast<std::uint32_t>(write.size()), reply, &length),
            1u)
      << QVLIB_GetLastError();
  // A lone flags byte of 0 is the tag's success reply; the error flag is its lowest bit.
  EXPECT_EQ(Bytes(reply, reply + length), Bytes({0x00}));

  Bytes read = {0x22, 0x20};
  read.insert(read.end(), kCrate.begin(), kCrate.end());
  read.push_back(5);
  // The length is both input and output: the write left it at 1, so the full room is set again.
  length = sizeof reply;
  ASSERT_EQ(QV7200_ISO15693FreeRead(reader_, read.data(), static_cast<std::uint32_t>(read.size()),
                                    reply, &length),
            1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(Bytes(reply, reply + length), Bytes({0x00, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(ReadBlocks(&kCrate, 5, 1), Bytes({0xDE, 0xAD, 0xBE, 0xEF}));

  // Get system information (0x2B): the tag's own answer, flags byte included.
  Bytes info = {0x22, 0x2B};
  info.insert(info.end(), kShelf.begin(), kShelf.end());
  length = sizeof reply;
  ASSERT_EQ(QV7200_ISO15693FreeRead(reader_, info.data(), static_cast<std::uint32_t>(info.size()),
                                    reply, &length),
            1u);
  Bytes expected = {0x00, 0x0F};
  expected.insert(expected.end(), kShelf.begin(), kShelf.end());
  // Information flags 0x0F announce all four fields: DSFID 1, AFI 66, the memory size and the IC
  // reference 0. The size is sent as counts less one, so 64 blocks of 4 bytes become 63 and 3.
  expected.insert(expected.end(), {1, 66, 63, 3, 0});
  EXPECT_EQ(Bytes(reply, reply + length), expected);

  // A reply longer than the buffer: the start of it, and the length kept.
  length = 4;
  EXPECT_EQ(QV7200_ISO15693FreeRead(reader_, info.data(), static_cast<std::uint32_t>(info.size()),
                                    reply, &length),
            0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SEC_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(reply, reply + 4), Bytes(expected.begin(), expected.begin() + 4));
}

INSTANTIATE_TEST_SUITE_P(Transports, Iso15693E2eTest, BothTransports(), TransportName);

// A field of more tags than one reply holds. Tag i has the UID E00401000000000i (hex) and DSFID i.
constexpr int kCrowd = 30;

std::string CrowdedScenario() {
  std::string field;
  for (int i = 0; i < kCrowd; ++i) {
    // The longest entry, with a comma and two-digit numbers, is 76 characters, so 96 leaves room.
    // A longer text would be cut by snprintf and break the JSON.
    char tag[96];
    std::snprintf(
        tag, sizeof tag,
        R"(%s{"name": "t%d", "type": "iso15693", "uid": "E0040100000000%02X", "dsfid": %d})",
        i == 0 ? "" : ",", i, i, i);
    field += tag;
  }
  return R"({"readers": [{"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],)"
         R"( "field": [)" +
         field + "]}]}";
}

// The entry expected for tag `i`, matching CrowdedScenario. Tag 29 has the UID E00401000000001D,
// so its entry is 1D, then 1D 00 00 00 00 01 04 E0.
Bytes CrowdEntry(int i) {
  return EntryOf(static_cast<std::uint8_t>(i),
                 {static_cast<std::uint8_t>(i), 0, 0, 0, 0x00, 0x01, 0x04, 0xE0});
}

class CrowdedFieldE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  CrowdedFieldE2eTest() : EmulatorTest(scenario_.c_str()) {}
  // Static because the base constructor reads it: an ordinary member would not be constructed yet
  // at that point.
  inline static const std::string scenario_ = CrowdedScenario();
};

// The reader lists every tag; a caller that knows ERROR_MORE_DATA passes an array, receives the
// 25 entries that fit one reply with that code, quiets them and lists again for the rest.
TEST_P(CrowdedFieldE2eTest, ACallerWithAnArrayGetsWhatFittedAndListsTheRest) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  ASSERT_NE(reader, nullptr);
  ISO15693TagEntry tags[QV_ISO15693_MOST_TAGS];
  std::uint32_t count = QV_ISO15693_MOST_TAGS;
  EXPECT_EQ(QV7200_ListISO15693Tag(reader, 0, tags, &count), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
  ASSERT_EQ(count, 25u);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(EntryBytes(tags[i]), CrowdEntry(static_cast<int>(i))) << "entry " << i;
    std::uint8_t reply[4];
    std::uint32_t length = sizeof reply;
    QV7200_ISO15693TagControl(reader, kStayQuiet, tags[i].uid, reply, &length);
  }

  count = QV_ISO15693_MOST_TAGS;
  ASSERT_EQ(QV7200_ListISO15693Tag(reader, 0, tags, &count), 1u) << QVLIB_GetLastError();
  ASSERT_EQ(count, static_cast<std::uint32_t>(kCrowd - 25));
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(EntryBytes(tags[i]), CrowdEntry(25 + static_cast<int>(i))) << "entry " << i;
  }
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

// A caller that lets the library allocate and releases the block on success only, as the call
// always allowed, is handed no block by the cut inventory: nothing leaks, and it learns of the
// crowd by the code.
TEST_P(CrowdedFieldE2eTest, ACallerThatReleasesOnlyOnSuccessIsHandedNoBlock) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  ASSERT_NE(reader, nullptr);
  ISO15693TagEntry* tags = nullptr;
  std::uint32_t count = 0;
  if (QV7200_ListISO15693Tag(reader, 0, &tags, &count) == 1) {
    ADD_FAILURE() << "a cut inventory passed off as the whole field";
    QV7200_FreeMemory(tags);
  }
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tags, nullptr);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

// The frames of the cut reply are read off to its last one, so the next command finds the link in
// step: nothing is left on the line to drain.
TEST_P(CrowdedFieldE2eTest, TheRestOfACutInventoryIsReadOffNotDrained) {
  const std::string tracePath = directory_ + "/frames.trace";
  setenv("QVLIB_TRACE", tracePath.c_str(), 1);
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  unsetenv("QVLIB_TRACE");
  ASSERT_NE(reader, nullptr);
  ISO15693TagEntry tags[QV_ISO15693_MOST_TAGS];
  std::uint32_t count = QV_ISO15693_MOST_TAGS;
  EXPECT_EQ(QV7200_ListISO15693Tag(reader, 0, tags, &count), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
  ReaderInfo info;
  EXPECT_EQ(QV7200_GetReaderInfo(reader, &info), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);

  std::string trace;
  if (FILE* file = std::fopen(tracePath.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) trace.append(chunk, n);
    std::fclose(file);
  }
  EXPECT_NE(trace.find("past the capacity, dropped"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("drained"), std::string::npos) << trace;
}

// The C++ interface gives the same entries when asked to, and otherwise does not pass them off
// as the whole field.
TEST_P(CrowdedFieldE2eTest, CxxInventorySaysThereAreMoreOnlyWhenAsked) {
  qv::Reader reader(qv::Family::kQV7200, Path("r7200", GetParam()));
  bool more = false;
  // Passing `more` accepts a partial list: the 25 entries are returned and the flag is set.
  // Without it, the same inventory throws, as the call below expects.
  const std::vector<ISO15693TagEntry> tags = reader.ListISO15693Tags(0, &more);
  EXPECT_TRUE(more);
  ASSERT_EQ(tags.size(), 25u);
  EXPECT_EQ(EntryBytes(tags[24]), CrowdEntry(24));
  try {
    reader.ListISO15693Tags();
    ADD_FAILURE() << "a cut inventory passed off as the whole field";
  } catch (const qv::Error& error) {
    EXPECT_EQ(error.code(), QV_ERROR_MORE_DATA);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CrowdedFieldE2eTest, BothTransports(), TransportName);

}  // namespace
}  // namespace e2e
