#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "atr.h"
#include "pseudo_apdu.h"

namespace qvifd {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  const Atr atr = BuildAtr(CardKind::kIso14443_4, many);
  EXPECT_EQ(atr.length, 4u + 15u + 1u);
  EXPECT_EQ(atr.bytes[1], 0x8F);
  std::uint8_t check = 0;
  for (std::size_t i = 1; i < atr.length; ++i) check ^= atr.bytes[i];
  EXPECT_EQ(check, 0) << "the check byte makes the XOR after TS zero";
}

struct ParseCase {
  const char* name;
  Bytes apdu;
  PseudoCommand expected;
};

Bytes UpdateOf(std::uint8_t block, std::uint8_t lc, std::size_t dataBytes) {
  Bytes apdu = {0xFF, 0xD6, 0x00, block, lc};
  for (std::size_t i = 0; i < dataBytes; ++i) apdu.push_back(static_cast<std::uint8_t>(i));
  return apdu;
}

class PseudoApduParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PseudoApduParse, DecodesOrRefusesWithItsStatusWord) {
  const ParseCase& c = GetParam();
  EXPECT_TRUE(IsPseudoApdu(c.apdu));
  EXPECT_EQ(ParsePseudoApdu(c.apdu), c.expected);
}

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
        ParseCase{"get_data_other_p1", {0xFF, 0xCA, 0x02, 0x00, 0x00}, sw::kFunctionNotSupported},
        ParseCase{"get_data_no_le", {0xFF, 0xCA, 0x00, 0x00}, sw::kWrongLength},
        ParseCase{"load_key",
                  {0xFF, 0x82, 0x00, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
                  LoadKey{1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
        ParseCase{
            "load_key_short", {0xFF, 0x82, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, sw::kWrongLength},
        ParseCase{
            "load_key_lc_lies", {0xFF, 0x82, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5}, sw::kWrongLength},
        ParseCase{"load_key_slot",
                  {0xFF, 0x82, 0x00, 0x02, 0x06, 1, 2, 3, 4, 5, 6},
                  sw::kKeyNumberInvalid},
        ParseCase{"load_key_nonvolatile",
                  {0xFF, 0x82, 0x20, 0x00, 0x06, 1, 2, 3, 4, 5, 6},
                  sw::kKeyTypeUnknown},
        ParseCase{"authenticate_a",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00},
                  Authenticate{4, 0x60, 0}},
        ParseCase{"authenticate_b",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x3F, 0x61, 0x01},
                  Authenticate{0x3F, 0x61, 1}},
        ParseCase{"authenticate_key_type",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x62, 0x00},
                  sw::kKeyTypeUnknown},
        ParseCase{"authenticate_version",
                  {0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00},
                  sw::kFunctionNotSupported},
        ParseCase{"authenticate_short",
                  {0xFF, 0x86, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x60},
                  sw::kWrongLength},
        // The older form carries block, key type and key number in P2 and the next two bytes.
        ParseCase{"authenticate_obsolete_a",
                  {0xFF, 0x88, 0x00, 0x08, 0x60, 0x01},
                  Authenticate{8, 0x60, 1}},
        ParseCase{"authenticate_obsolete_b",
                  {0xFF, 0x88, 0x00, 0x3F, 0x61, 0x00},
                  Authenticate{0x3F, 0x61, 0}},
        ParseCase{"authenticate_obsolete_key_type",
                  {0xFF, 0x88, 0x00, 0x08, 0x62, 0x00},
                  sw::kKeyTypeUnknown},
        ParseCase{"authenticate_obsolete_slot",
                  {0xFF, 0x88, 0x00, 0x08, 0x60, 0x02},
                  sw::kKeyNumberInvalid},
        ParseCase{"authenticate_obsolete_high_block",
                  {0xFF, 0x88, 0x01, 0x08, 0x60, 0x00},
                  sw::kFunctionNotSupported},
        ParseCase{"authenticate_obsolete_short", {0xFF, 0x88, 0x00, 0x08, 0x60}, sw::kWrongLength},
        // Le and Lc are checked against the card's block size, which the parser does not know.
        ParseCase{"read", {0xFF, 0xB0, 0x00, 0x04, 0x10}, ReadBinary{4, 16}},
        ParseCase{"read_le0", {0xFF, 0xB0, 0x00, 0x05, 0x00}, ReadBinary{5, 0}},
        ParseCase{"read_le4", {0xFF, 0xB0, 0x00, 0x05, 0x04}, ReadBinary{5, 4}},
        ParseCase{"read_high_address", {0xFF, 0xB0, 0x01, 0x05, 0x10}, sw::kFunctionNotSupported},
        ParseCase{"update", UpdateOf(8, 0x10, 16), CountingBytes(8, 16)},
        ParseCase{"update_four_bytes", UpdateOf(3, 0x04, 4), CountingBytes(3, 4)},
        ParseCase{"update_empty", UpdateOf(8, 0x00, 0), sw::kWrongLength},
        ParseCase{"update_over_any_block", UpdateOf(8, 33, 33), sw::kWrongLength},
        ParseCase{"update_lc_lies", UpdateOf(8, 0x10, 15), sw::kWrongLength},
        ParseCase{"unknown_ins", {0xFF, 0x00, 0x00, 0x00, 0x00}, sw::kFunctionNotSupported},
        ParseCase{"header_only_short", {0xFF, 0xCA, 0x00}, sw::kWrongLength}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PseudoApdu, OnlyClassFfIsTheReaders) {
  EXPECT_FALSE(IsPseudoApdu(Bytes{0x00, 0xA4, 0x00, 0x00}));
  EXPECT_FALSE(IsPseudoApdu(Bytes{}));
  EXPECT_TRUE(IsPseudoApdu(Bytes{0xFF}));
}

}  // namespace
}  // namespace qvifd
