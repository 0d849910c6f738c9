// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Join;

// Runs the QV7200 ISO 15693 exports against a fake device. A test queues a reply or a failure,
// makes the call through `reader_`, then compares the frames written, the caller's buffer and
// length, and the last error code. One table of six calls that share the same buffer contract
// feeds the tests for copying, failures and foreign handles. Inventory is tested apart, because it
// turns reply entries into array elements and can hand out a block that the caller must release.
const std::uint8_t kUid[8] = {0xE0, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kUidBytes(kUid, kUid + 8);

// `count` inventory reply entries: response flags 0, DSFID 0xD0 + i, UID bytes 0x10 * i + j.
Bytes InventoryReply(int count) {
  Bytes reply;
  // An entry takes 10 bytes on the wire. From i = 16 the first UID byte wraps (0x10 * 16 becomes
  // 0), but the DSFID still differs, 0xE0 against 0xD0, so entries 0 and 16 cannot be mistaken for
  // one another.
  for (int i = 0; i < count; ++i) {
    reply.push_back(0);
    reply.push_back(static_cast<std::uint8_t>(0xD0 + i));
    for (int j = 0; j < 8; ++j) reply.push_back(static_cast<std::uint8_t>(0x10 * i + j));
  }
  return reply;
}

// What the caller receives for reply entry i: the entry without its flags byte.
Bytes Entry(int i) {
  // Building i + 1 entries puts entry i last, so the final 9 of its 10 bytes are its DSFID and
  // UID.
  const Bytes reply = InventoryReply(i + 1);
  return Bytes(reply.end() - 9, reply.end());
}

using Iso15693Test = CommandTest;

TEST_F(Iso15693Test, RequestsOnTheWire) {
  std::uint8_t data[8] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
  const Bytes four(data, data + 4);
  const Bytes eight(data, data + 8);
  struct Case {
    const char* name;
    std::function<void(QVReaderHandle)> call;
    Bytes frame;
  };
  auto read = [&](std::uint32_t option, std::uint32_t mode, const std::uint8_t* uid,
                  std::uint32_t blockCount) {
    // The arguments are captured by value because they are gone once `read` returns, while `data`
    // outlives all the cases and can be referred to. The result is ignored: this test judges the
    // frame.
    return [=, &data](QVReaderHandle r) {
      std::uint32_t length = sizeof data;
      QV7200_ISO15693Read(r, option, mode, uid, 5, blockCount, data, &length);
    };
  };
  auto dataControl = [&](std::uint32_t operation, std::uint32_t mode, const std::uint8_t* uid) {
    return [=, &data](QVReaderHandle r) {
      std::uint32_t length = sizeof data;
      QV7200_ISO15693DataControl(r, operation, mode, uid, data, &length);
    };
  };
  auto tagControl = [&](std::uint32_t operation, const std::uint8_t* uid) {
    return [=, &data](QVReaderHandle r) {
      std::uint32_t length = sizeof data;
      QV7200_ISO15693TagControl(r, operation, uid, data, &length);
    };
  };
  // Write uses one buffer for the bytes to send and for the reply, so the call works on a copy and
  // `data` stays as the expected frames have it. `count` is in bytes, not blocks.
  auto write = [&](std::uint32_t mode, const std::uint8_t* uid, std::uint32_t count) {
    return [=](QVReaderHandle r) {
      std::uint8_t copy[8];
      std::memcpy(copy, data, sizeof copy);
      std::uint32_t length = count;
      QV7200_ISO15693Write(r, mode, uid, 5, copy, &length);
    };
  };
  // The export is a parameter because free read and free write take the same arguments and differ
  // in the command byte they send.
  auto raw = [](auto exportFunction, const std::uint8_t* request, std::uint32_t length) {
    return [=](QVReaderHandle r) {
      std::uint8_t reply[8];
      std::uint32_t replyLength = sizeof reply;
      exportFunction(r, request, length, reply, &replyLength);
    };
  };
  const std::uint8_t rawRequest[3] = {0x22, 0x20, 0x07};
  // A frame is the command byte, the payload length and the payload. Reading four blocks from
  // block 5 with option 0 gives {51, 4, 2, 0, 5, 3}: the option becomes 2 and the count goes out
  // as 4 - 1. One block with option 0 has no count byte, but option 3 sends one even then. Writing
  // 8 bytes gives length 12: option 1, mode, start block, count 2 - 1, then the data.
  const Case cases[] = {
      {"inventory",
       [](auto r) {
         // The mode 0x106 must go out as its low byte, 0x06. The array has room for two entries
         // because the count says so.
         ISO15693TagEntry entries[2];
         std::uint32_t count = 2;
         QV7200_ListISO15693Tag(r, 0x106, entries, &count);
       },
       {48, 2, 0x06, 0x10}},
      {"tag control 2 without a UID", tagControl(0x102, nullptr), {49, 1, 2}},
      {"tag control 3 with a UID", tagControl(3, kUid), Join({{49, 9, 3}, kUidBytes})},
      {"tag control 1", tagControl(1, kUid), Join({{49, 9, 1}, kUidBytes})},
      {"data control 1 sends its input byte", dataControl(1, 0, nullptr), {50, 3, 1, 0, 0xAB}},
      {"data control 0", dataControl(0, 0, nullptr), {50, 3, 0, 0, 0xAB}},
      {"data control 3", dataControl(3, 1, nullptr), {50, 3, 3, 1, 0xAB}},
      {"data control 2 sends none", dataControl(2, 0, nullptr), {50, 2, 2, 0}},
      {"data control 4 sends none", dataControl(4, 0, nullptr), {50, 2, 4, 0}},
      {"data control addressed", dataControl(0x101, 0x102, kUid),
       Join({{50, 11, 1, 2}, kUidBytes, {0xAB}})},
      {"UID only in address mode 2", dataControl(2, 1, kUid), {50, 2, 2, 1}},
      {"read one block, count 0", read(0, 0, nullptr, 0), {51, 3, 0, 0, 5}},
      {"read one block, count 1", read(0, 0, nullptr, 1), {51, 3, 0, 0, 5}},
      {"read four blocks", read(0, 0, nullptr, 4), {51, 4, 2, 0, 5, 3}},
      {"read with an option", read(3, 0, nullptr, 1), {51, 4, 3, 0, 5, 0}},
      {"read counts by the low byte", read(0, 0, nullptr, 0x101), {51, 3, 0, 0, 5}},
      {"read addressed", read(0, 2, kUid, 2), Join({{51, 12, 2, 2}, kUidBytes, {5, 1}})},
      {"write one block", write(0, nullptr, 4), Join({{52, 7, 0, 0, 5}, four})},
      {"write two blocks", write(0, nullptr, 8), Join({{52, 12, 1, 0, 5, 1}, eight})},
      {"write addressed", write(2, kUid, 8), Join({{52, 20, 1, 2}, kUidBytes, {5, 1}, eight})},
      {"free read sends 54", raw(QV7200_ISO15693FreeRead, rawRequest, 3), {54, 3, 0x22, 0x20, 7}},
      {"free write sends 53", raw(QV7200_ISO15693FreeWrite, rawRequest, 3), {53, 3, 0x22, 0x20, 7}},
      {"empty raw request", raw(QV7200_ISO15693FreeRead, nullptr, 0), {54, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the frames of the previous case, so the comparison below sees this call alone.
    ClearWritten();
    c.call(reader_);
    // Comparing the whole list also proves that the call wrote one frame and nothing after it.
    EXPECT_EQ(Written(), std::vector<Bytes>{c.frame});
  }
}

// The six operations that copy their reply out, each with a buffer of 8 bytes and its length.
using CopyOutCall = std::function<std::uint32_t(QVReaderHandle, std::uint8_t*, std::uint32_t*)>;
// The arguments are chosen to pass the checks made before sending: data control uses operation 2,
// which needs no input byte and so allows a null buffer, and the raw requests borrow the first two
// UID bytes as content. For write the length is both the number of bytes to send and the room for
// the reply, so capacities used with this table must be whole blocks of 4.
const std::pair<const char*, CopyOutCall> kCopyOuts[] = {
    {"tag control",
     [](auto r, auto d, auto l) { return QV7200_ISO15693TagControl(r, 0, kUid, d, l); }},
    {"data control",
     [](auto r, auto d, auto l) { return QV7200_ISO15693DataControl(r, 2, 0, nullptr, d, l); }},
    {"read",
     [](auto r, auto d, auto l) { return QV7200_ISO15693Read(r, 0, 0, nullptr, 0, 2, d, l); }},
    {"write", [](auto r, auto d, auto l) { return QV7200_ISO15693Write(r, 0, nullptr, 0, d, l); }},
    {"free read", [](auto r, auto d, auto l) { return QV7200_ISO15693FreeRead(r, kUid, 2, d, l); }},
    {"free write",
     [](auto r, auto d, auto l) { return QV7200_ISO15693FreeWrite(r, kUid, 2, d, l); }},
};

TEST_F(Iso15693Test, ReplyIsCopiedOutUpToTheCapacity) {
  const Bytes reply = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    bool nullBuffer;
    // On entry the length is the room in the buffer; after success it is the number of reply
    // bytes.
    std::uint32_t capacity;
    std::uint32_t error;
    std::uint32_t lengthAfter;
    std::uint32_t copied;
  };
  // With six reply bytes and room for 8 the length becomes 6. With room for 4 the first four bytes
  // are stored, yet the call returns 0 and the length stays 4, so the caller does not learn the
  // size needed. A null buffer still gets the length, 6.
  const Case cases[] = {
      {"room to spare", false, 8, 0, 6, 6},
      {"too small: filled, length kept", false, 4, QV_SEC_E_BUFFER_TOO_SMALL, 4, 4},
      {"null buffer with room", true, 8, 0, 6, 0},
  };
  for (const auto& [name, call] : kCopyOuts) {
    for (const Case& c : cases) {
      if (c.nullBuffer && std::string(name) == "write") continue;  // write sends from its buffer
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      Answer(0, reply);
      // The filler differs from the reply bytes, so a byte written beyond the copied part shows
      // up.
      Bytes buffer(8, 0xEE);
      std::uint32_t length = c.capacity;
      QVLIB_SetLastError(0);
      EXPECT_EQ(call(reader_, c.nullBuffer ? nullptr : buffer.data(), &length),
                c.error == 0 ? 1u : 0u);
      EXPECT_EQ(QVLIB_GetLastError(), c.error);
      EXPECT_EQ(length, c.lengthAfter);
      if (c.nullBuffer) continue;
      Bytes expected(reply.begin(), reply.begin() + c.copied);
      // Bytes past the copied part must still be filler: two of them after a full copy, four after
      // a short one.
      expected.resize(8, 0xEE);
      EXPECT_EQ(buffer, expected);
    }
  }
}

// A reply too long for one exchange keeps its own code, which says more than a failed command.
void AnswerCut(fake::FakeDevice& device) {
  // The first frame has bit 7 set, meaning more follows, and the second ends the reply: 255 + 9 =
  // 264 data bytes, above the 256 that the link holds.
  device.script.push_back(
      fake::SerialReply(Join({fake::Frame(0x80, Bytes(255, 1)), fake::Frame(0, Bytes(9, 2))})));
}

TEST_F(Iso15693Test, FailedRefusedOrEmptyRepliesLeaveTheBufferAlone) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::uint32_t error;
  };
  // Status 2 fails the call even though data came with it, and status 0 fails it when no data
  // came. The device's write error 22 is not passed on but replaced by the general communication
  // code. A cut reply is the exception that stays distinguishable.
  const Case cases[] = {
      {"refused",
       [&] {
         Answer(2, {1, 2});
       },
       QV_SCARD_F_COMM_ERROR},
      {"empty", [&] { Answer(0, {}); }, QV_SCARD_F_COMM_ERROR},
      {"link failure", [&] { Device(kSerialPath).writeErrors = {22}; }, QV_SCARD_F_COMM_ERROR},
      {"cut reply", [&] { AnswerCut(Device(kSerialPath)); }, QV_ERROR_MORE_DATA},
  };
  for (const auto& [name, call] : kCopyOuts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      // The failure is set up anew before each call, since the six calls run one after another on
      // the same device.
      c.inject();
      Bytes buffer(8, 0xEE);
      std::uint32_t length = 8;
      EXPECT_EQ(call(reader_, buffer.data(), &length), 0u);
      EXPECT_EQ(QVLIB_GetLastError(), c.error);
      // A failed call leaves the capacity in place, so the caller can reuse the variable for a
      // retry.
      EXPECT_EQ(length, 8u);
      EXPECT_EQ(buffer, Bytes(8, 0xEE));
    }
  }
}

TEST_F(Iso15693Test, TagControlOperationOneTakesStatusOneAsAResultOfZero) {
  // 0x201 counts as operation 1 by its low byte. For that operation status 1 is an answer, not a
  // refusal: the caller gets one byte, 0, and the two 7s sent along are dropped.
  Answer(1, {7, 7});
  std::uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::uint32_t length = sizeof data;
  EXPECT_EQ(QV7200_ISO15693TagControl(reader_, 0x201, kUid, data, &length), 1u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 0xEE);

  Answer(1, {7, 7});
  // The first call reduced the length to 1, so the capacity is restored before the same reply is
  // tried with operation 0, where status 1 is a refusal.
  length = sizeof data;
  EXPECT_EQ(QV7200_ISO15693TagControl(reader_, 0, kUid, data, &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
}

// The reply data of one exchange as the reader frames it: 255 data bytes a frame, bit 7 of the
// status on every frame but the last.
fake::Reply FramedReply(std::uint8_t status, const Bytes& data) {
  Bytes wire;
  // The loop below does not run for empty data, but the device still answers with one frame that
  // carries the status.
  if (data.empty()) wire = fake::Frame(status);
  // 260 bytes become frames of 255 and 5, the first marked as continued. Exactly 255 bytes make a
  // single frame without the mark, because `end` then equals the size.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t end = std::min(data.size(), at + 255);
    const std::uint8_t frameStatus = end < data.size() ? status | 0x80 : status;
    wire = Join({wire, fake::Frame(frameStatus, Bytes(data.begin() + at, data.begin() + end))});
  }
  return fake::SerialReply(wire);
}

// More tags than one reply holds (26 and up): the reader sends every entry, the reply is cut at
// the link's 256 bytes, and a caller's array still gets the 25 whole entries that fitted, with
// QV_ERROR_MORE_DATA; an array that holds fewer says so first. A failing call allocates nothing.
TEST_F(Iso15693Test, InventoryFillsTheCallersArrayOrANewBlock) {
  struct Case {
    const char* name;
    std::uint8_t status;
    Bytes reply;
    std::uint32_t countIn;  // 0: the library allocates
    std::uint32_t error;
    std::uint32_t countOut;
  };
  const Case cases[] = {
      {"new block of three", 0, InventoryReply(3), 0, 0, 3},
      {"three entries and a part into room for two", 0, Join({InventoryReply(3), {1, 2, 3, 4, 5}}),
       2, QV_SCARD_E_INSUFFICIENT_BUFFER, 2},
      {"two and a half entries into room for five", 0, Join({InventoryReply(2), {1, 2, 3, 4, 5}}),
       5, 0, 2},
      {"less than an entry into room", 0, {1, 2, 3, 4, 5}, 3, 0, 0},
      {"less than an entry, new block", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, 0},
      {"refused", 1, InventoryReply(1), 4, QV_SCARD_E_NO_SMARTCARD, 0},
      {"refused, no block", 1, InventoryReply(1), 0, QV_SCARD_E_NO_SMARTCARD, 0},
      {"nothing found", 0, {}, 4, QV_SCARD_E_NO_SMARTCARD, 0},
      {"26 tags, new block: none", 0, InventoryReply(26), 0, QV_ERROR_MORE_DATA, 0},
      {"26 tags, room for 30", 0, InventoryReply(26), 30, QV_ERROR_MORE_DATA, 25},
      {"26 tags, room for 25", 0, InventoryReply(26), 25, QV_ERROR_MORE_DATA, 25},
      {"26 tags, room for 10", 0, InventoryReply(26), 10, QV_SCARD_E_INSUFFICIENT_BUFFER, 10},
      {"60 tags: cut inside a continued frame", 0, InventoryReply(60), 25, QV_ERROR_MORE_DATA, 25},
      {"60 tags, new block: none", 0, InventoryReply(60), 0, QV_ERROR_MORE_DATA, 0},
      {"refused and cut: nothing handed out", 2, InventoryReply(26), 0, QV_ERROR_MORE_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device(kSerialPath).script.push_back(FramedReply(c.status, c.reply));
    const int blocksBefore = fake().liveBlocks;
    std::vector<ISO15693TagEntry> array(30);
    std::memset(array.data(), 0xEE, array.size() * sizeof array[0]);
    ISO15693TagEntry* block = nullptr;
    std::uint32_t count = c.countIn;
    void* tags = c.countIn == 0 ? static_cast<void*>(&block) : static_cast<void*>(array.data());
    QVLIB_SetLastError(0);
    EXPECT_EQ(QV7200_ListISO15693Tag(reader_, 0, tags, &count), c.error == 0 ? 1u : 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(count, c.countOut);

    const bool allocates = c.countIn == 0 && c.error == 0;
    EXPECT_EQ(block != nullptr, allocates);
    EXPECT_EQ(fake().liveBlocks, blocksBefore + (allocates ? 1 : 0));
    const auto* entries = reinterpret_cast<const std::uint8_t*>(allocates ? block : array.data());
    for (std::uint32_t i = 0; i < std::min(count, c.countOut); ++i) {
      EXPECT_EQ(Bytes(entries + 9 * i, entries + 9 * i + 9), Entry(static_cast<int>(i)));
    }
    if (!allocates) {
      const auto* after = reinterpret_cast<const std::uint8_t*>(array.data()) + 9 * c.countOut;
      EXPECT_EQ(Bytes(after, after + 9), Bytes(9, 0xEE)) << "written past the entries";
    }
    EXPECT_EQ(QV8800_FreeMemory(block), 1u);  // either family's release takes the block
    EXPECT_EQ(fake().liveBlocks, blocksBefore);
  }
}

// With no block handed out, the caller's pointer stays as it was and there is nothing to release:
// a caller that releases the block only on success loses none.
TEST_F(Iso15693Test, InventoryFailuresThatHandOutNoBlock) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"block cannot be allocated",
       [&] {
         Answer(0, InventoryReply(2));
         fake().heapFailures = 1;
       },
       QV_SCARD_E_NO_MEMORY},
      {"more tags than one reply holds",
       [&] { Device(kSerialPath).script.push_back(FramedReply(0, InventoryReply(26))); },
       QV_ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const int blocksBefore = fake().liveBlocks;
    ISO15693TagEntry* const untouched = reinterpret_cast<ISO15693TagEntry*>(0x5A5A);
    ISO15693TagEntry* block = untouched;
    std::uint32_t count = 0;
    EXPECT_EQ(QV7200_ListISO15693Tag(reader_, 0, &block, &count), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(block, untouched);
    EXPECT_EQ(fake().liveBlocks, blocksBefore);
  }
}

TEST_F(Iso15693Test, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  std::uint8_t data[8] = {};
  std::uint32_t length = sizeof data;
  std::uint8_t big[300] = {};
  std::uint32_t bigLength = 256;
  struct Case {
    const char* name;
    std::function<std::uint32_t(QVReaderHandle)> call;
    std::uint32_t error;
  };
  // Two codes are in use. Address mode 2 without a UID reports the QV_SCARD_E code; the remaining
  // cases, tag control 1 without a UID among them, report the QV_ERROR one. Code that tells them
  // apart depends on this split.
  const Case cases[] = {
      {"inventory without tags",
       [&](auto r) { return QV7200_ListISO15693Tag(r, 0, nullptr, &length); },
       QV_ERROR_INVALID_PARAMETER},
      {"inventory without count",
       [&](auto r) { return QV7200_ListISO15693Tag(r, 0, data, nullptr); },
       QV_ERROR_INVALID_PARAMETER},
      {"tag control 1 without a UID",
       [&](auto r) { return QV7200_ISO15693TagControl(r, 1, nullptr, data, &length); },
       QV_ERROR_INVALID_PARAMETER},
      {"tag control without length",
       [&](auto r) { return QV7200_ISO15693TagControl(r, 2, nullptr, data, nullptr); },
       QV_ERROR_INVALID_PARAMETER},
      {"data control 1 without its input byte",
       [&](auto r) { return QV7200_ISO15693DataControl(r, 1, 0, nullptr, nullptr, &length); },
       QV_ERROR_INVALID_PARAMETER},
      {"data control without length",
       [&](auto r) { return QV7200_ISO15693DataControl(r, 2, 0, nullptr, data, nullptr); },
       QV_ERROR_INVALID_PARAMETER},
      {"data control addressed without a UID",
       [&](auto r) { return QV7200_ISO15693DataControl(r, 2, 2, nullptr, data, &length); },
       QV_SCARD_E_INVALID_PARAMETER},
      {"read without length",
       [&](auto r) { return QV7200_ISO15693Read(r, 0, 0, nullptr, 0, 1, data, nullptr); },
       QV_ERROR_INVALID_PARAMETER},
      {"read addressed without a UID",
       [&](auto r) { return QV7200_ISO15693Read(r, 0, 2, nullptr, 0, 1, data, &length); },
       QV_SCARD_E_INVALID_PARAMETER},
      {"write addressed without a UID",
       [&](auto r) { return QV7200_ISO15693Write(r, 2, nullptr, 0, data, &length); },
       QV_SCARD_E_INVALID_PARAMETER},
      {"write of 256 bytes",
       [&](auto r) { return QV7200_ISO15693Write(r, 0, nullptr, 0, big, &bigLength); },
       QV_ERROR_INVALID_PARAMETER},
      {"addressed write of 248 bytes",
       [&](auto r) {
         // An addressed write puts 12 bytes before the data: option, mode, 8 UID bytes, start
         // block and count. 12 + 248 = 260 exceeds the 256 payload bytes allowed, though 248 would
         // fit without the UID.
         std::uint32_t count = 248;
         return QV7200_ISO15693Write(r, 2, kUid, 0, big, &count);
       },
       QV_ERROR_INVALID_PARAMETER},
      {"raw request of 257 bytes",
       [&](auto r) { return QV7200_ISO15693FreeRead(r, big, 257, data, &length); },
       QV_ERROR_INVALID_PARAMETER},
      {"raw request without its bytes",
       [&](auto r) { return QV7200_ISO15693FreeWrite(r, nullptr, 3, data, &length); },
       QV_ERROR_INVALID_PARAMETER},
      {"raw request without reply length",
       [&](auto r) { return QV7200_ISO15693FreeRead(r, big, 3, data, nullptr); },
       QV_ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(reader_), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
  }
  // These variables were shared by the refused calls above, so one check at the end shows that
  // none of them changed a length.
  EXPECT_EQ(length, sizeof data);
  EXPECT_EQ(bigLength, 256u);
  EXPECT_TRUE(Written().empty());
}

TEST_F(Iso15693Test, LongestRequestsThatFitAreSent) {
  std::uint8_t big[256] = {};
  // The largest write without a UID: 4 bytes of header and 252 of data make 256.
  std::uint32_t length = 252;
  QV7200_ISO15693Write(reader_, 0, nullptr, 0, big, &length);
  // With a UID the header grows to 12 bytes, which leaves 244 for data. The length is set again
  // before each call because the call may change it.
  length = 244;
  QV7200_ISO15693Write(reader_, 2, kUid, 0, big, &length);
  // Here the length is the room for the reply. The request size, 256, is passed separately, and a
  // raw request has no header of its own to subtract.
  length = 8;
  QV7200_ISO15693FreeRead(reader_, big, 256, big, &length);
  // Each is 256 payload bytes: a full frame with bit 7 set, then the last byte.
  const std::vector<Bytes> written = Written();
  // Three requests of two frames each; the loop below steps over them in pairs.
  ASSERT_EQ(written.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    // 257 is the command byte, the length byte and 255 payload bytes; the 256th goes into a second
    // frame of 2 + 1 = 3 bytes.
    EXPECT_EQ(written[i].size(), 257u);
    EXPECT_EQ(written[i][1], 255);
    EXPECT_EQ(written[i + 1].size(), 3u);
  }
  EXPECT_EQ(written[0][0], 0x80 | 52);
  // Byte 5 follows command, length, option, mode and start block. 252 bytes are 63 blocks, sent as
  // 62.
  EXPECT_EQ(written[0][5], 62) << "block count byte";
  EXPECT_EQ(written[4][0], 0x80 | 54);
}

TEST_F(Iso15693Test, WriteRefusesBadDataBeforeTheHandleWithoutALastErrorCode) {
  std::uint8_t data[8] = {};
  struct Case {
    const char* name;
    std::uint8_t* data;
    std::uint32_t length;
  };
  for (const Case& c : {Case{"null data", nullptr, 8}, Case{"no bytes", data, 0},
                        Case{"not whole blocks", data, 6}}) {
    SCOPED_TRACE(c.name);
    // The null handle gives the same result as a good one, which shows that the data is judged
    // first. Moving the handle check ahead would set an error code here.
    for (QVReaderHandle handle : {reader_, static_cast<QVReaderHandle>(nullptr)}) {
      std::uint32_t length = c.length;
      // An arbitrary marker: finding it afterwards proves that the call left the last error alone,
      // so a caller may see a stale code after this kind of failure.
      QVLIB_SetLastError(0x1234);
      EXPECT_EQ(QV7200_ISO15693Write(handle, 0, nullptr, 0, c.data, &length), 0u);
      EXPECT_EQ(QVLIB_GetLastError(), 0x1234u);
    }
  }
  EXPECT_TRUE(Written().empty());
}

TEST_F(Iso15693Test, OnlyQv7200HandlesAreTaken) {
  // A valid handle of the other reader family, so the refusal comes from the kind of reader and
  // not from a dead handle.
  QVReaderHandle qv8800 = OpenTracked(kUsbPath, "QV8800");
  std::uint8_t data[8] = {};
  for (const auto& [name, call] : kCopyOuts) {
    SCOPED_TRACE(name);
    std::uint32_t length = sizeof data;
    EXPECT_EQ(call(qv8800, data, &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  }
  std::uint32_t count = 0;
  ISO15693TagEntry* block = nullptr;
  EXPECT_EQ(QV7200_ListISO15693Tag(qv8800, 0, &block, &count), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  // Looks at the writes of all devices, since the foreign handle belongs to a different path from
  // `reader_`.
  EXPECT_TRUE(fake().AllWritten().empty());
}

}  // namespace
}  // namespace qv::testing
