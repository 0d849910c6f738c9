// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Join;

// Runs the QV7200 MIFARE exports against a fake device and checks the frames they send, the values
// they return and the error codes they leave. Most commands are one exchange judged by its status.
// The two that change a value make a second exchange to read the block back, so their tests queue
// two replies in that order. That second step is why a call can fail after the card has already
// changed.
const std::uint8_t kKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::uint8_t kSerial[4] = {0x11, 0x22, 0x33, 0x44};

// A 16-byte block whose plain copies (bytes 0-3 and 8-11) hold `value`, with `between` in 4-7.
Bytes ValueBlock(std::uint32_t value, std::uint32_t between = 0) {
  Bytes block(16, 0);
  for (int i = 0; i < 4; ++i) {
    // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12, in both copies. Bytes 12-15
    // stay 0.
    block[i] = block[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    block[4 + i] = static_cast<std::uint8_t>(between >> (8 * i));
  }
  return block;
}

using MifareTest = CommandTest;

TEST_F(MifareTest, RequestsCarryTheirPayloadsLeastSignificantByteFirst) {
  std::uint8_t data[16];
  for (std::uint8_t i = 0; i < 16; ++i) data[i] = static_cast<std::uint8_t>(0xD0 + i);
  struct Case {
    const char* name;
    std::function<void(QVReaderHandle)> call;
    std::vector<Bytes> frames;  // the value commands read the changed block back
  };
  // Key modes, key numbers and block numbers go out as their low byte: 0x160 as 0x60, 0x107 as 7.
  // With a given key the payload order differs from the argument order: mode, serial, key, then
  // block. A length of 0x102 writes two bytes, so the payload is 3 with the block number.
  const Case cases[] = {
      {"save key",
       [](auto r) { QV7200_MifareSaveKeyE2(r, 0x160, 0x103, kKey); },
       {{23, 8, 0x60, 0x03, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
      {"authenticate with a stored key",
       [](auto r) { QV7200_MifareAuthKeyE2(r, 0x60, 5, 0x107, kSerial); },
       {{24, 7, 0x60, 0x11, 0x22, 0x33, 0x44, 5, 7}}},
      {"authenticate with a given key",
       [](auto r) { QV7200_MifareAuthKey(r, 0x61, kKey, 9, kSerial); },
       {{25, 12, 0x61, 0x11, 0x22, 0x33, 0x44, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 9}}},
      {"read",
       [](auto r) {
         std::uint8_t buffer[16];
         std::uint8_t length = 16;
         QV7200_MifareRead(r, 0x104, buffer, &length);
       },
       {{26, 1, 4}}},
      {"write 16 bytes",
       [&](auto r) { QV7200_MifareWrite(r, 8, data, 16); },
       {Join({{27, 17, 8}, Bytes(data, data + 16)})}},
      {"write takes the low byte of the length",
       [&](auto r) { QV7200_MifareWrite(r, 8, data, 0x102); },
       {{27, 3, 8, 0xD0, 0xD1}}},
      {"write nothing", [](auto r) { QV7200_MifareWrite(r, 8, nullptr, 0); }, {{27, 1, 8}}},
      {"value operation",
       [](auto r) {
         // The read-back addresses block 6, the second block argument, because that is where the
         // result is stored, not block 5.
         std::int32_t value = 0x12345678;
         QV7200_MifareValueOper(r, 0xC1, 5, 6, &value);
       },
       {{28, 7, 0xC1, 5, 6, 0x78, 0x56, 0x34, 0x12}, {26, 1, 6}}},
      {"initialise value",
       [](auto r) {
         // A negative operand goes out in two's complement, low byte first: -2 is FE FF FF FF.
         std::int32_t value = -2;
         QV7200_MifareInitValue(r, 5, &value);
       },
       {{29, 5, 5, 0xFE, 0xFF, 0xFF, 0xFF}, {26, 1, 5}}},
      {"get value",
       [](auto r) {
         std::int32_t value = 0;
         QV7200_MifareGetValue(r, 12, &value);
       },
       {{26, 1, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearWritten();
    c.call(reader_);
    EXPECT_EQ(Written(), c.frames);
  }
}

TEST_F(MifareTest, ReadStoresAtMostTheCapacityWithoutError) {
  const Bytes block = ValueBlock(0x01020304, 0xA5A5A5A5);
  struct Case {
    std::uint8_t capacity;
    std::uint8_t stored;
  };
  // Room for 4 gets four bytes and room for 20 gets the 16 there are, both with success. A caller
  // sees a shortened block by the length alone, unlike the ISO 15693 reads, which report a small
  // buffer as an error.
  for (const Case& c : {Case{16, 16}, Case{4, 4}, Case{20, 16}, Case{0, 0}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    Answer(0, block);
    // The filler shows any byte written past the stored ones, up to the largest capacity tried.
    Bytes buffer(20, 0xEE);
    std::uint8_t length = c.capacity;
    EXPECT_EQ(QV7200_MifareRead(reader_, 1, buffer.data(), &length), 1u);
    EXPECT_EQ(length, c.stored);
    Bytes expected(block.begin(), block.begin() + c.stored);
    expected.resize(20, 0xEE);
    EXPECT_EQ(buffer, expected);
  }
  // With no room, a null buffer is fine: the block is still read.
  ClearWritten();
  Answer(0, block);
  std::uint8_t length = 0;
  EXPECT_EQ(QV7200_MifareRead(reader_, 2, nullptr, &length), 1u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Written(), (std::vector<Bytes>{{26, 1, 2}}));
}

TEST_F(MifareTest, ValueIsReadFromTheFirstCopyWhenBothPlainCopiesAgree) {
  Bytes otherCopy = ValueBlock(0x12345678);
  // Byte 9 is the second byte of the second copy, 0x56 in the value. Changing one byte is enough
  // to make the copies disagree.
  otherCopy[9] = 0x57;
  Bytes shortBlock = ValueBlock(7);
  // 15 bytes still contain both copies in full, so this case shows that the length is checked as
  // well as the copies.
  shortBlock.pop_back();
  struct Case {
    const char* name;
    Bytes reply;
    std::uint32_t error;  // 0: success with `value`
    std::int32_t value;
  };
  // The four bytes are taken as signed, so 0xFFFFFFFE is -2. Bytes beyond the 16th are ignored,
  // and the two failures have different codes: a block that is no value against a reply that is
  // too short.
  const Case cases[] = {
      {"bytes 4-7 are not looked at", ValueBlock(0x12345678, 0x0BADF00D), 0, 0x12345678},
      {"negative", ValueBlock(0xFFFFFFFE, 1), 0, -2},
      {"longer reply", Join({ValueBlock(7), {1, 2}}), 0, 7},
      {"copies differ: not a value block", otherCopy, QV_ERROR_INVALID_DATA, 99},
      {"short block", shortBlock, QV_ERROR_GEN_FAILURE, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(0, c.reply);
    // 99 is none of the values in the replies, so finding it after a failure proves that the
    // output was not touched.
    std::int32_t value = 99;
    QVLIB_SetLastError(0);
    EXPECT_EQ(QV7200_MifareGetValue(reader_, 4, &value), c.error == 0 ? 1u : 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(MifareTest, ValueCommandsDeliverTheBlockReadBackNotTheOperand) {
  // Queued in the order of the exchanges: a bare status for the operation, then the block for the
  // read-back. The result 105 shares nothing with the operand 5, so an echoed operand would be
  // noticed.
  Answer(0);
  Answer(0, ValueBlock(105));
  std::int32_t value = 5;
  EXPECT_EQ(QV7200_MifareValueOper(reader_, 0xC1, 4, 5, &value), 1u);
  EXPECT_EQ(value, 105);

  Answer(0);
  // 0xFFFFFF00 reads as -256, which could not come from the 1000 passed in.
  Answer(0, ValueBlock(0xFFFFFF00));
  value = 1000;
  EXPECT_EQ(QV7200_MifareInitValue(reader_, 4, &value), 1u);
  EXPECT_EQ(value, -256);

  // The card has changed, but its block does not read back as a value: the operand stays.
  Answer(0);
  // Bytes 0-3 are 0 to 3 and bytes 8-11 are 8 to 11, so the copies differ. The call returns 0
  // although the operation was accepted; a caller that simply repeats it may apply it twice.
  Answer(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  value = 5;
  EXPECT_EQ(QV7200_MifareValueOper(reader_, 0xC0, 4, 4, &value), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_DATA);
  EXPECT_EQ(value, 5);

  // A read-back that fails on the link reports the read's own code.
  Answer(0);
  // The first write, the operation, succeeds and the second, the read-back, fails with 22. A
  // single 22 would hit the operation instead and give the communication code.
  Device(kSerialPath).writeErrors = {0, 22};
  EXPECT_EQ(QV7200_MifareInitValue(reader_, 4, &value), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), 22u);
  EXPECT_EQ(value, 5);
}

// The value commands report a failure of their own exchange as the card's refusal; the others
// pass a link failure on. A refusal is SCARD_F_COMM_ERROR everywhere; an accepted reply may carry
// data of any length.
TEST_F(MifareTest, FailuresOfEachCommand) {
  std::uint8_t data[16] = {};
  struct Case {
    const char* name;
    std::function<std::uint32_t(QVReaderHandle)> call;
    // The code expected when the device's write fails with 22: the same 22 where it is passed on,
    // or the communication code for the two commands that change a value.
    std::uint32_t linkFailure;
  };
  const Case cases[] = {
      {"save key", [](auto r) { return QV7200_MifareSaveKeyE2(r, 0x60, 0, kKey); }, 22},
      {"stored key", [](auto r) { return QV7200_MifareAuthKeyE2(r, 0x60, 0, 4, kSerial); }, 22},
      {"given key", [](auto r) { return QV7200_MifareAuthKey(r, 0x60, kKey, 4, kSerial); }, 22},
      {"write", [&](auto r) { return QV7200_MifareWrite(r, 4, data, 16); }, 22},
      {"read",
       [&](auto r) {
         // A fresh length for each call, because a read can change it and the case is called three
         // times.
         std::uint8_t length = 16;
         return QV7200_MifareRead(r, 4, data, &length);
       },
       22},
      {"get value",
       [](auto r) {
         std::int32_t value = 0;
         return QV7200_MifareGetValue(r, 4, &value);
       },
       22},
      {"value operation",
       [](auto r) {
         std::int32_t value = 0;
         return QV7200_MifareValueOper(r, 0xC1, 4, 4, &value);
       },
       QV_SCARD_F_COMM_ERROR},
      {"initialise value",
       [](auto r) {
         std::int32_t value = 0;
         return QV7200_MifareInitValue(r, 4, &value);
       },
       QV_SCARD_F_COMM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One failing write is enough, since the command stops at its first exchange and makes no
    // read-back.
    Device(kSerialPath).writeErrors = {22};
    EXPECT_EQ(c.call(reader_), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.linkFailure);

    Answer(1);
    EXPECT_EQ(c.call(reader_), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);

    // A reply cut at the link's capacity keeps its own code everywhere.
    Device(kSerialPath)
        .script.push_back(fake::SerialReply(
            Join({fake::Frame(0x80, Bytes(255, 1)), fake::Frame(0, Bytes(9, 2))})));
    EXPECT_EQ(c.call(reader_), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
  }
  // Relies on the order of the table: entries 0 to 3 are the two authentications, saving a key and
  // writing. Inserting or moving a case there changes what this loop covers.
  for (std::size_t i = 0; i < 4; ++i) {  // the commands judged by their status alone
    SCOPED_TRACE(cases[i].name);
    Answer(0, {1, 2, 3});
    EXPECT_EQ(cases[i].call(reader_), 1u);
  }
}

TEST_F(MifareTest, NullPointersAndForeignHandlesAreRefusedBeforeAnythingIsSent) {
  // Opened on another path, so that the same calls can be tried with a live handle of the wrong
  // kind.
  QVReaderHandle qv8800 = OpenTracked(kUsbPath, "QV8800");
  std::uint8_t buffer[16] = {};
  std::uint8_t length = 16;
  std::int32_t value = 0;
  struct Case {
    const char* name;
    std::function<std::uint32_t(QVReaderHandle)> call;
  };
  const Case nullArguments[] = {
      {"key to save", [](auto r) { return QV7200_MifareSaveKeyE2(r, 0x60, 0, nullptr); }},
      {"serial, stored key", [](auto r) { return QV7200_MifareAuthKeyE2(r, 0x60, 0, 4, nullptr); }},
      {"key", [](auto r) { return QV7200_MifareAuthKey(r, 0x60, nullptr, 4, kSerial); }},
      {"serial, given key", [](auto r) { return QV7200_MifareAuthKey(r, 0x60, kKey, 4, nullptr); }},
      {"read length", [&](auto r) { return QV7200_MifareRead(r, 4, buffer, nullptr); }},
      {"read buffer with room", [&](auto r) { return QV7200_MifareRead(r, 4, nullptr, &length); }},
      {"write data", [](auto r) { return QV7200_MifareWrite(r, 4, nullptr, 16); }},
      {"value", [](auto r) { return QV7200_MifareGetValue(r, 4, nullptr); }},
      {"operand", [](auto r) { return QV7200_MifareValueOper(r, 0xC1, 4, 4, nullptr); }},
      {"initial value", [](auto r) { return QV7200_MifareInitValue(r, 4, nullptr); }},
  };
  for (const Case& c : nullArguments) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(reader_), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_PARAMETER);
    // The handle is judged first.
    EXPECT_EQ(c.call(qv8800), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  }
  // All arguments are good here, so the handle alone causes the refusal.
  EXPECT_EQ(QV7200_MifareGetValue(qv8800, 4, &value), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  // The refused read with a null buffer left the stated room as it was.
  EXPECT_EQ(length, 16u);
  EXPECT_TRUE(fake().AllWritten().empty());
}

}  // namespace
}  // namespace qv::testing
