// SPDX-License-Identifier: MIT
// The emulator's NFC Forum tags: the Type 4 NDEF application's answers, status word by status
// word, and the Mifare Classic NDEF layout's MAD and trailers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "cards/apdu_responder.h"
#include "cards/mifare_ndef_layout.h"

namespace qvemu {
namespace {

TEST(NdefType4Responder, answers_each_command_as_the_tag_does) {
  const auto tag = makeApduResponder(nlohmann::json::parse(
      R"({"ndef_tag": {"size": 8, "message": "D00000", "mle": 16, "mlc": 4}})"));
  struct Step {
    const char* command;
    const char* response;
  };
  // In order: the state (what is selected) carries from one step to the next.
  const Step steps[] = {
      {"00B0000002", "6986"},                // nothing selected
      {"00A4000C02E103", "6A82"},            // a file before the application
      {"00A4040007D2760000850101", "9000"},  // the application, without Le
      {"00A4000C02E103", "9000"},
      {"00B000000F", "000F 20 0010 0004 0406 E104 0008 00 00 9000"},
      {"00D6000001AA", "6982"},  // the container is never written
      {"00A4000C02E105", "6A82"},
      {"00B0000002", "6986"},  // the failed select left no file selected
      {"00A4000C02E104", "9000"},
      {"00B0000008", "0003D00000000000 9000"},  // the whole file
      {"00B0000011", "6700"},                   // more than MLe
      {"00B0000000", "6700"},                   // Le 00 asks for 256: more than MLe
      {"00B0000410", "0000 0000 6282"},         // the end of the file comes before Le bytes
      {"00B0000801", "6282"},                   // at the end: nothing left
      {"00B0000901", "6B00"},                   // past the end
      {"00D6000605AABBCCDDEE", "6700"},         // more than MLc
      {"00D6000603AABBCC", "6B00"},             // past the end
      {"00D6000602AABB", "9000"},
      {"00B0000602", "AABB9000"},
      {"00CA000000", "6D00"},
      {"80B0000002", "6E00"},
  };
  for (const Step& step : steps)
    EXPECT_EQ(tag->respond(parseHex(step.command)), parseHex(step.response)) << step.command;
  // A reset card has nothing selected; the file keeps what was written.
  tag->powerDown();
  EXPECT_EQ(tag->respond(parseHex("00B0000602")), parseHex("6986"));
}

TEST(NdefType4Responder, read_only_tag_refuses_updates_and_says_so_in_its_container) {
  const auto tag = makeApduResponder(nlohmann::json::parse(R"({"ndef_tag": {"read_only": true}})"));
  for (const char* select : {"00A4040007D276000085010100", "00A4000C02E103"})
    ASSERT_EQ(tag->respond(parseHex(select)), parseHex("9000"));
  EXPECT_EQ(tag->respond(parseHex("00B000000F")),
            parseHex("000F 20 00FF 00FF 0406 E104 0400 00 FF 9000"));
  ASSERT_EQ(tag->respond(parseHex("00A4000C02E104")), parseHex("9000"));
  EXPECT_EQ(tag->respond(parseHex("00D6000002AABB")), parseHex("6982"));
  EXPECT_THROW(
      makeApduResponder(nlohmann::json::parse(R"({"ndef_tag": {"size": 4, "message": "D00000"}})")),
      std::invalid_argument);
}

TEST(MifareNdefLayout, mad_trailers_and_message_are_laid_out_as_an_nfc_forum_card) {
  const Bytes memory =
      mifareNdefLayout(Bytes(1024, 0), nlohmann::json::parse(R"({"message": "D00000"})"));
  auto block = [&](unsigned n) {
    return Bytes(memory.begin() + n * 16, memory.begin() + n * 16 + 16);
  };
  // The MAD's CRC-8 (polynomial 1D, preset C7) over info byte 00 and fifteen ids 03E1, computed
  // here bit by bit.
  std::uint8_t crc = 0xC7;
  Bytes covered{0x00};
  for (int i = 0; i < 15; ++i) covered.insert(covered.end(), {0x03, 0xE1});
  for (std::uint8_t byte : covered) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>(crc & 0x80 ? crc << 1 ^ 0x1D : crc << 1);
  }
  EXPECT_EQ(block(1), parseHex(toHex(Bytes{crc, 0x00}) + "03E103E103E103E103E103E103E1"));
  EXPECT_EQ(block(3), parseHex("A0A1A2A3A4A5 787788 C1 FFFFFFFFFFFF"));
  EXPECT_EQ(block(4), parseHex("0303D00000FE 00000000000000000000"));
  EXPECT_EQ(block(7), parseHex("D3F7D3F7D3F7 7F0788 40 FFFFFFFFFFFF"));
  EXPECT_EQ(block(63), block(7));
  const Bytes large = mifareNdefLayout(Bytes(4096, 0), nlohmann::json::object());
  EXPECT_EQ(large[3 * 16 + 9], 0xC2);  // MAD version 2
  EXPECT_EQ(Bytes(large.begin() + 64 * 16 + 2, large.begin() + 64 * 16 + 4), parseHex("03E1"));
  EXPECT_THROW(
      mifareNdefLayout(Bytes(1024, 0), nlohmann::json{{"message", std::string(1500, 'A')}}),
      std::invalid_argument);
}

}  // namespace
}  // namespace qvemu
