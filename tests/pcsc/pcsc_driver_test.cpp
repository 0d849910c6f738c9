// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cstring>
#include <string>

#include "atr.h"
#include "long_response.h"
#include "pseudo_apdu.h"
#include "reader_functions.h"

namespace qvifd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies just the `length` bytes in use, so comparing the result checks the length as well and
// ignores whatever the array holds after them.
Bytes Of(const Atr& atr) {
  return Bytes(atr.bytes.begin(), atr.bytes.begin() + atr.length);
}

TEST(Atr, ContactlessCardsGetTheirStandardAnswers) {
  EXPECT_EQ(Of(BuildAtr(CardKind::kIso14443_4)), Bytes({0x3B, 0x80, 0x80, 0x01, 0x01}));
  EXPECT_EQ(Of(BuildAtr(CardKind::kMifareClassic1K)),
            Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                   0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A}));
  EXPECT_EQ(Of(BuildAtr(CardKind::kMifareClassic4K)),
            Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                   0x03, 0x06, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x69}));
  EXPECT_EQ(Of(BuildAtr(CardKind::kIso14443A3)),
            Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                   0x03, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6B}));
  // A Type 2 tag is named by Ultralight's card name.
  EXPECT_EQ(Of(BuildAtr(CardKind::kType2Tag)),
            Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                   0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68}));
  EXPECT_EQ(Of(BuildAtr(CardKind::kIso15693)),
            Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                   0x03, 0x06, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63}));
}

TEST(Atr, HistoricalBytesFollowTheHeaderAndAreCheckedToo) {
  const Bytes historical = {0x80, 0x73, 0xC8};
  EXPECT_EQ(
      Of(BuildAtr(CardKind::kIso14443_4, historical)),
      Bytes({0x3B, 0x83, 0x80, 0x01, 0x80, 0x73, 0xC8, 0x83 ^ 0x80 ^ 0x01 ^ 0x80 ^ 0x73 ^ 0xC8}));
  // T0 counts at most 15 historical bytes.
  const Bytes many(20, 0x11);
  // The count sits in the low four bits of T0. Twenty is 0x14 and would spill into the high bits,
  // which announce interface bytes, so the list is cut to 15 and T0 becomes 8F.
  const Atr atr = BuildAtr(CardKind::kIso14443_4, many);
  EXPECT_EQ(atr.length, 4u + 15u + 1u);
  EXPECT_EQ(atr.bytes[1], 0x8F);
  std::uint8_t check = 0;
  for (std::size_t i = 1; i < atr.length; ++i) check ^= atr.bytes[i];
  EXPECT_EQ(check, 0) << "the check byte makes the XOR after TS zero";
}

// One row of the parser table. `expected` holds either the decoded command or the status word of
// the refusal. `name` becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct ParseCase {
  const char* name;
  Bytes apdu;
  PseudoCommand expected;
};

// `lc` and `dataBytes` are separate so that a row can make them disagree: UpdateOf(8, 0x10, 15)
// declares 16 bytes and carries 15. The data counts up from 0, which is what CountingBytes expects
// back.
Bytes UpdateOf(std::uint8_t block, std::uint8_t lc, std::size_t dataBytes) {
  Bytes apdu = {0xFF, 0xD6, 0x00, block, lc};
  for (std::size_t i = 0; i < dataBytes; ++i) apdu.push_back(static_cast<std::uint8_t>(i));
  return apdu;
}

// A refusal's status word, written as its bytes: the table pins the values on the wire.
constexpr PseudoCommand Sw(std::uint16_t status) {
  return PseudoCommand{status};
}

class PseudoApduParse : public ::testing::TestWithParam<ParseCase> {};

// Refused commands must be recognised as pseudo-APDUs too; a refusal is the reader's own answer,
// not a reason to pass the command on.
TEST_P(PseudoApduParse, DecodesOrRefusesWithItsStatusWord) {
  const ParseCase& c = GetParam();
  EXPECT_TRUE(IsPseudoApdu(c.apdu));
  EXPECT_EQ(ParsePseudoApdu(c.apdu), c.expected);
}

// The expected result for UpdateOf with the same block and length. The empty braces zero the data
// beyond `length`, so the comparison covers the unused tail as well. `length` must not exceed what
// `data` can hold.
UpdateBinary CountingBytes(std::uint8_t block, std::uint8_t length) {
  UpdateBinary update{block, length, {}};
  for (std::uint8_t i = 0; i < length; ++i) update.data[i] = i;
  return update;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PseudoApduParse,
    ::testing::Values(
        ParseCase{"uid", {0xFF, 0xCA, 0x00, 0x00, 0x00}, GetData{false, 0}},
        ParseCase{"uid_le4", {0xFF, 0xCA, 0x00, 0x00, 0x04}, GetData{false, 4}},
        ParseCase{"historical", {0xFF, 0xCA, 0x01, 0x00, 0x00}, GetData{true, 0}},
        ParseCase{"get_data_other_p1", {0xFF, 0xCA, 0x02, 0x00, 0x00}, Sw(0x6A81)},
        ParseCase{"get_data_no_le", {0xFF, 0xCA, 0x00, 0x00}, Sw(0x6700)},
        ParseCase{"load_key",
                  {0xFF, 0x82, 0x00, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
                  LoadKey{1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
        // The status words of each refusal are those of the command's own table: LOAD KEYS tells
        // which key structure or key it cannot take, GENERAL AUTHENTICATE which key or block,
        // READ and UPDATE BINARY an address P1-P2 that names no block.
        ParseCase{"load_key_short", {0xFF, 0x82, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, Sw(0x6989)},
        ParseCase{
            "load_key_reader_key", {0xFF, 0x82, 0x80, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, Sw(0x6983)},
        ParseCase{"load_key_secured", {0xFF, 0x82, 0x40, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, Sw(0x6985)},
        ParseCase{
            "load_key_reserved_bits", {0xFF, 0x82, 0x10, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, Sw(0x6A81)},
        ParseCase{"load_key_lc_lies", {0xFF, 0x82, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5}, Sw(0x6700)},
        ParseCase{"load_key_slot", {0xFF, 0x82, 0x00, 0x02, 0x06, 1, 2, 3, 4, 5, 6}, Sw(0x6988)},
        ParseCase{
            "load_key_nonvolatile", {0xFF, 0x82, 0x20, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, Sw(0x6987)},
        ParseCase{"authenticate_a",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00},
                  Authenticate{4, 0x60, 0}},
        ParseCase{"authenticate_b",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x3F, 0x61, 0x01},
                  Authenticate{0x3F, 0x61, 1}},
        ParseCase{"authenticate_key_type",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x62, 0x00},
                  Sw(0x6986)},
        ParseCase{"authenticate_version",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00},
                  Sw(0x6A81)},
        ParseCase{"authenticate_short",
                  {0xFF, 0x86, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x60},
                  Sw(0x6700)},
        // The older form carries block, key type and key number in P2 and the next two bytes.
        ParseCase{"authenticate_obsolete_a",
                  {0xFF, 0x88, 0x00, 0x08, 0x60, 0x01},
                  Authenticate{8, 0x60, 1}},
        ParseCase{"authenticate_obsolete_b",
                  {0xFF, 0x88, 0x00, 0x3F, 0x61, 0x00},
                  Authenticate{0x3F, 0x61, 0}},
        ParseCase{
            "authenticate_obsolete_key_type", {0xFF, 0x88, 0x00, 0x08, 0x62, 0x00}, Sw(0x6986)},
        ParseCase{"authenticate_obsolete_slot", {0xFF, 0x88, 0x00, 0x08, 0x60, 0x02}, Sw(0x6988)},
        ParseCase{
            "authenticate_obsolete_high_block", {0xFF, 0x88, 0x01, 0x08, 0x60, 0x00}, Sw(0x6581)},
        ParseCase{"authenticate_high_block",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x01, 0x04, 0x60, 0x00},
                  Sw(0x6581)},
        ParseCase{"authenticate_obsolete_short", {0xFF, 0x88, 0x00, 0x08, 0x60}, Sw(0x6700)},
        // Le and Lc are checked against the card's block size, which the parser does not know.
        ParseCase{"read", {0xFF, 0xB0, 0x00, 0x04, 0x10}, ReadBinary{4, 16}},
        ParseCase{"read_le0", {0xFF, 0xB0, 0x00, 0x05, 0x00}, ReadBinary{5, 0}},
        ParseCase{"read_le4", {0xFF, 0xB0, 0x00, 0x05, 0x04}, ReadBinary{5, 4}},
        ParseCase{"read_high_address", {0xFF, 0xB0, 0x01, 0x05, 0x10}, Sw(0x6B00)},
        ParseCase{"update_high_address", {0xFF, 0xD6, 0x01, 0x05, 0x04, 1, 2, 3, 4}, Sw(0x6B00)},
        ParseCase{"update", UpdateOf(8, 0x10, 16), CountingBytes(8, 16)},
        ParseCase{"update_four_bytes", UpdateOf(3, 0x04, 4), CountingBytes(3, 4)},
        ParseCase{"update_empty", UpdateOf(8, 0x00, 0), Sw(0x6700)},
        ParseCase{"update_over_any_block", UpdateOf(8, 33, 33), Sw(0x6700)},
        ParseCase{"update_lc_lies", UpdateOf(8, 0x10, 15), Sw(0x6700)},
        ParseCase{"unknown_ins", {0xFF, 0x00, 0x00, 0x00, 0x00}, Sw(0x6A81)},
        ParseCase{"header_only_short", {0xFF, 0xCA, 0x00}, Sw(0x6700)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PseudoApdu, OnlyClassFfIsTheReaders) {
  EXPECT_FALSE(IsPseudoApdu(Bytes{0x00, 0xA4, 0x00, 0x00}));
  // An empty command has no class byte to look at and must simply be refused; a lone FF is enough
  // to be recognised.
  EXPECT_FALSE(IsPseudoApdu(Bytes{}));
  EXPECT_TRUE(IsPseudoApdu(Bytes{0xFF}));
}

// A card with `total` response bytes (byte i is i & 0xFF) behind a reader that splits it as a T=0
// reader does: at most 254 bytes a part and 61 xx, the rest for GET RESPONSE.
class SplittingReader {
 public:
  explicit SplittingReader(std::size_t total) : left_(total) {}

  // The first reply is cut as for Le 00, whatever command the test case names. That is how a row
  // with a smaller Le can still start with 254 bytes.
  Bytes First() { return Part(256); }
  bool Exchange(std::span<const std::uint8_t> apdu, std::uint8_t* out, std::uint32_t* length) {
    // Recorded before the failure check, so that a GET RESPONSE that fails is counted too.
    commands.emplace_back(apdu.begin(), apdu.end());
    if (failGetResponse) return false;
    // Byte 4 is the Le of GET RESPONSE, with 00 meaning 256; the command must have at least five
    // bytes.
    const Bytes part = Part(apdu[4] == 0 ? 256 : apdu[4]);
    // On entry `*length` is the room at `out`, on return the bytes written. A part that does not
    // fit fails the exchange, which exposes a caller that asks for more than its buffer can take.
    if (part.size() > *length) return false;
    std::memcpy(out, part.data(), part.size());
    *length = static_cast<std::uint32_t>(part.size());
    return true;
  }

  std::vector<Bytes> commands;
  bool failGetResponse = false;

 private:
  Bytes Part(std::size_t wanted) {
    Bytes part;
    // The rest goes out whole if it is within `wanted` and, with its status word, within 256
    // bytes. With 256 wanted, 254 bytes left go out with 90 00, while 256 left are cut to 254 and
    // 61 02.
    const bool whole = left_ + 2 <= std::min<std::size_t>(wanted + 2, 256);
    const std::size_t n = whole ? left_ : std::min<std::size_t>({wanted, 254, left_});
    // sent_ runs on across the parts, so a byte lost or repeated at a seam shifts the pattern and
    // is noticed.
    for (std::size_t i = 0; i < n; ++i) part.push_back(static_cast<std::uint8_t>(sent_++));
    left_ -= n;
    if (left_ == 0) {
      part.insert(part.end(), {0x90, 0x00});
    } else {
      // SW2 holds the count still left, and 00 stands for 256 or more: of 600 bytes, 346 remain
      // after the first part, giving 61 00; of 300, 46 remain, giving 61 2E.
      part.insert(part.end(), {0x61, static_cast<std::uint8_t>(left_ >= 256 ? 0 : left_)});
    }
    return part;
  }
  // Bytes not yet handed out; left_ and sent_ always add up to the card's total.
  std::size_t left_;
  std::size_t sent_ = 0;
};

struct GatherCase {
  const char* name;
  Bytes command;
  std::size_t cardBytes;
  // Size of the client's buffer including the two status bytes, so 402 leaves room for 400 data
  // bytes. It must also hold the first part, which the test copies in unchecked.
  std::uint32_t capacity;
  std::size_t dataOut;  // response data bytes the client gets
  std::uint16_t status;
  std::size_t getResponses;
};

class LongResponse : public ::testing::TestWithParam<GatherCase> {};

// The client's response to its first command: the reader's first reply, then the parts fetched.
struct Delivered {
  Bytes response;
  bool ok = false;
};

Delivered DeliverNext(ResponseQueue& queue, SplittingReader& reader, const Bytes& command,
                      std::uint32_t capacity) {
  Delivered delivered;
  delivered.response.resize(capacity);
  std::uint32_t length = 0;
  delivered.ok = queue.Deliver(
      ExpectedLength(command),
      [&](std::span<const std::uint8_t> apdu, std::uint8_t* out, std::uint32_t* n) {
        return reader.Exchange(apdu, out, n);
      },
      delivered.response.data(), capacity, &length);
  delivered.response.resize(delivered.ok ? length : 0);
  return delivered;
}

Delivered DeliverFirst(ResponseQueue& queue, SplittingReader& reader, const Bytes& command,
                       std::uint32_t capacity) {
  queue.Start(reader.First());
  return DeliverNext(queue, reader, command, capacity);
}

// Data bytes first..first+count-1 of the card's response, then the status word.
void ExpectPart(const Bytes& response, std::size_t first, std::size_t count, std::uint16_t status) {
  ASSERT_EQ(response.size(), count + 2);
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_EQ(response[i], static_cast<std::uint8_t>(first + i)) << "byte " << i;
  EXPECT_EQ((response[count] << 8) | response[count + 1], status);
}

TEST_P(LongResponse, TheReadersPartsAreGatheredUpToLeAndTheBuffer) {
  const GatherCase& c = GetParam();
  SplittingReader reader(c.cardBytes);
  ResponseQueue queue;
  const Delivered delivered = DeliverFirst(queue, reader, c.command, c.capacity);
  ASSERT_TRUE(delivered.ok);
  ExpectPart(delivered.response, 0, c.dataOut, c.status);
  EXPECT_EQ(reader.commands.size(), c.getResponses);
  for (const Bytes& sent : reader.commands)
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), Bytes({0x00, 0xC0, 0x00, 0x00}));
}

const Bytes kReadLe00 = {0x00, 0xB0, 0x00, 0x00, 0x00};
const Bytes kReadExtended = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kReadExtended100 = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x64};

INSTANTIATE_TEST_SUITE_P(
    Table, LongResponse,
    ::testing::Values(
        GatherCase{"fits_one_reply", kReadLe00, 200, 300, 200, 0x9000, 0},
        GatherCase{"254_fit_exactly", kReadLe00, 254, 300, 254, 0x9000, 0},
        GatherCase{"256_for_le_00", kReadLe00, 256, 300, 256, 0x9000, 1},
        // More than a short Le asks for: 256 bytes and the rest announced, as the card would.
        GatherCase{"300_for_le_00", kReadLe00, 300, 1000, 256, 0x612C, 1},
        GatherCase{"600_extended", kReadExtended, 600, 1000, 600, 0x9000, 2},
        // The client's buffer ends the gathering: what is left is announced.
        GatherCase{"buffer_of_400", kReadExtended, 600, 402, 400, 0x61C8, 1},
        // An Le below the reader's first part cuts it: no more than Le, the rest announced.
        GatherCase{"short_le_below_the_part", Bytes{0x00, 0xB0, 0x00, 0x00, 0x80}, 256, 300, 128,
                   0x6180, 0},
        GatherCase{"short_le_100_of_300", Bytes{0x00, 0xB0, 0x00, 0x00, 0x64}, 300, 300, 100,
                   0x61C8, 0},
        GatherCase{"extended_le_100_of_300", kReadExtended100, 300, 1000, 100, 0x61C8, 0},
        GatherCase{"extended_le_300_of_600", Bytes{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C}, 600,
                   1000, 300, 0x6100, 1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LongResponse, TheClientsGetResponseTakesWhatTheCutLeft) {
  SplittingReader reader(300);
  ResponseQueue queue;
  ExpectPart(DeliverFirst(queue, reader, kReadExtended100, 1000).response, 0, 100, 0x61C8);
  ASSERT_TRUE(queue.Holds());
  const Bytes getResponse = {0x00, 0xC0, 0x00, 0x00, 0xC8};
  EXPECT_TRUE(IsGetResponse(getResponse));
  // The 154 bytes cut off, then the 46 the reader still held.
  ExpectPart(DeliverNext(queue, reader, getResponse, 1000).response, 100, 200, 0x9000);
  EXPECT_EQ(reader.commands.size(), 1u);
  EXPECT_FALSE(queue.Holds());
}

TEST(LongResponse, ACardsOwnMoreDataGoesToTheClient) {
  // 16 bytes and 61 10: the card's own announcement, not a part cut at the reader's limit.
  Bytes reply;
  for (std::uint8_t i = 0; i < 16; ++i) reply.push_back(i);
  reply.insert(reply.end(), {0x61, 0x10});
  ResponseQueue queue;
  queue.Start(reply);
  Bytes response(300);
  std::uint32_t length = 0;
  bool called = false;
  EXPECT_TRUE(queue.Deliver(
      256, [&](auto, auto, auto) { return called = true; }, response.data(), 300, &length));
  EXPECT_EQ(Bytes(response.begin(), response.begin() + length), reply);
  EXPECT_FALSE(called);
}

TEST(LongResponse, AFailedGetResponseFailsTheExchange) {
  SplittingReader reader(256);
  reader.failGetResponse = true;
  ResponseQueue queue;
  EXPECT_FALSE(DeliverFirst(queue, reader, kReadLe00, 300).ok);
}

TEST(LongResponse, ExpectedLengthReadsLeOfEveryCase) {
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xA4, 0x00, 0x0C}), 0u);
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}), 16u);
  EXPECT_EQ(ExpectedLength(kReadLe00), 256u);
  // As long as the extended read below, seven bytes, but the fifth byte is 02: a short Lc with two
  // data bytes and no Le. A zero there would make it extended.
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}), 0u);
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}), 256u);
  EXPECT_EQ(ExpectedLength(kReadExtended), 65536u);
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C}), 300u);
  // Extended Lc 00 01, one data byte AA, then Le 02 00, which is 512.
  EXPECT_EQ(ExpectedLength(Bytes{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x02, 0x00}),
            512u);
}

TEST(ReaderFunctions, TheReaderTellsItsModelAndFirmware) {
  ReaderInfo info{};
  // Copies the six letters without a terminator; the zeroed structure supplies whatever follows
  // them.
  std::memcpy(info.model, "QV7200", 6);
  info.version = 0x0107;
  EXPECT_EQ(IfdType(info), "QV7200");
  // The version moves up 16 bits: major 01 in the top byte, minor 07 in the next, the lower half
  // zero.
  EXPECT_EQ(IfdVersion(info), 0x01070000u);
  // The length byte 10 counts the text "QV7200 1.7": six letters and digits of the model, a space
  // and three characters of version.
  EXPECT_EQ(TlvProperties(info),
            Bytes({0x08, 10, 'Q', 'V', '7', '2', '0', '0', ' ', '1', '.', '7'}));
  // The feature list points at the TLV properties' control code, big-endian.
  EXPECT_EQ(FeatureList(), Bytes({0x12, 0x04, 0x42, 0x00, 0x0E, 0x12}));
}

}  // namespace
}  // namespace qvifd
