// SPDX-License-Identifier: MIT
// The card rules of the C++ interface that every layer asks: the Mifare authentication serial,
// the type byte, Mifare Classic geometry and the byte order of ISO 15693 UIDs. The serial and
// type byte cases are tables that the Python tests read as well, so both homes agree.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_table.h"
#include "qvlib.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::FromHex;
using qv::test::ReadCases;

TEST(CardRules, mifare_serial_is_the_uids_last_four_bytes) {
  for (const auto& row : ReadCases("mifare_serial.txt")) {
    ASSERT_EQ(row.size(), 2u);
    const std::optional<qv::Reader::CardSerial> serial =
        qv::Reader::MifareSerialOf(FromHex(row[0]));
    if (row[1] == "-") {
      EXPECT_FALSE(serial) << "UID " << row[0];
    } else {
      ASSERT_TRUE(serial) << "UID " << row[0];
      EXPECT_EQ(Bytes(serial->begin(), serial->end()), FromHex(row[1])) << "UID " << row[0];
    }
  }
}

TEST(CardRules, type_byte_gives_the_type_and_a_type_a_cards_family) {
  for (const auto& row : ReadCases("card_type_byte.txt")) {
    ASSERT_EQ(row.size(), 3u);
    const auto type = static_cast<std::uint8_t>(std::stoul(row[0], nullptr, 16));
    EXPECT_EQ(qv::IsTypeB(type), row[1] == "B") << "type byte " << row[0];
    const std::optional<std::uint8_t> family = qv::CardFamily(type);
    if (row[2] == "-") {
      EXPECT_FALSE(family) << "type byte " << row[0];
    } else {
      EXPECT_EQ(family, std::stoi(row[2])) << "type byte " << row[0];
    }
  }
}

TEST(CardRules, mifare_layout_follows_the_family) {
  struct Case {
    std::uint8_t type;
    std::optional<int> sectors;
  };
  for (const Case& c : {Case{0x11, 16}, Case{0x12, 40}, Case{0x13, 5}, Case{0x10, std::nullopt},
                        Case{0x14, std::nullopt}, Case{0x61, std::nullopt}}) {
    const auto layout = qv::mifare::LayoutOfType(c.type);
    EXPECT_EQ(layout ? std::optional(layout->sectors) : std::nullopt, c.sectors) << int{c.type};
  }
  EXPECT_EQ(qv::mifare::kMini.bytes(), 320u);
  EXPECT_EQ(qv::mifare::k1K.bytes(), 1024u);
  EXPECT_EQ(qv::mifare::k4K.bytes(), 4096u);
}

TEST(CardRules, mifare_geometry_has_small_sectors_then_large_ones) {
  struct Case {
    int block, sector, first, blocks, trailer;
  };
  for (const Case& c :
       {Case{0, 0, 0, 4, 3}, Case{3, 0, 0, 4, 3}, Case{4, 1, 4, 4, 7}, Case{63, 15, 60, 4, 63},
        Case{127, 31, 124, 4, 127}, Case{128, 32, 128, 16, 143}, Case{143, 32, 128, 16, 143},
        Case{144, 33, 144, 16, 159}, Case{255, 39, 240, 16, 255}}) {
    EXPECT_EQ(qv::mifare::SectorOf(c.block), c.sector) << "block " << c.block;
    EXPECT_EQ(qv::mifare::FirstBlockOf(c.sector), c.first) << "sector " << c.sector;
    EXPECT_EQ(qv::mifare::BlocksIn(c.sector), c.blocks) << "sector " << c.sector;
    EXPECT_EQ(qv::mifare::TrailerOf(c.sector), c.trailer) << "sector " << c.sector;
    EXPECT_EQ(qv::mifare::IsTrailer(c.block), c.block == c.trailer) << "block " << c.block;
  }
}

TEST(CardRules, iso15693_uids_travel_low_byte_first_and_print_the_other_way) {
  const ISO15693TagEntry entry{0x00, {0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x04, 0xE0}};
  const qv::Reader::TagUid uid = qv::Reader::TagUidOf(entry);
  EXPECT_EQ(Bytes(uid.begin(), uid.end()), Bytes(std::begin(entry.uid), std::end(entry.uid)));
  const auto label = qv::Reader::LabelOf(uid);
  EXPECT_EQ(Bytes(label.begin(), label.end()), FromHex("E004010012345678"));
  EXPECT_EQ(qv::Reader::TagUidFromLabel(label), uid);
}

}  // namespace
