// SPDX-License-Identifier: MIT
// Type 2 tags (Ultralight, NTAG) against the emulator over both transports: pages through the
// Mifare block commands, each card's kind found by what it does, lock bytes, a reader that
// refuses the block commands, and NDEF, whose bytes on the tag are checked page by page against
// messages built by hand from the NFC Forum record definitions.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "hex_bytes.h"
#include "ndef_error_kind.h"
#include "ndef_messages.h"
#include "qvlib.hpp"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"
#include "type2_memory.h"

namespace e2e {
namespace {

using qv::ndef::ErrorKind;
using qv::test::HttpsUriMessage;
using qv::test::KindOf;
using qv::test::PutBytes;
using qv::test::ToHex;
using qv::test::Type2Memory;
using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

Bytes Uid(std::uint8_t last) {
  return {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, last};
}

// An NTAG213 whose Memory Control TLV sets aside page 6; the message runs around it.
Bytes ReservedPageMemory() {
  Bytes memory = Type2Memory(Uid(0x30), 45);
  PutBytes(memory, 12, {0xE1, 0x10, 0x12, 0x00});
  PutBytes(memory, 16, {0x02, 0x03, 0x60, 0x04, 0x02});
  PutBytes(memory, 24, {0xAA, 0xAA, 0xAA, 0xAA});
  qv::test::PutTlvAround(memory, 21, HttpsUriMessage("example.com/around"), 24, 28);
  return memory;
}

// An NTAG215 with an empty message and dynamic lock bit 1 set: pages 32 to 47 locked.
Bytes DynamicallyLockedMemory() {
  Bytes memory = Type2Memory(Uid(0x31), 135);
  PutBytes(memory, 12, {0xE1, 0x10, 0x3E, 0x00});
  PutBytes(memory, 16, {0x03, 0x00, 0xFE});
  PutBytes(memory, 130 * 4, {0x02, 0x00, 0x00, 0xBD});
  return memory;
}

std::string Scenario() {
  const auto reader = [](const std::string& name, const std::string& field,
                         const std::string& keys = "") {
    return R"({"family": "QV7200", "name": ")" + name + R"(", "transports": ["usb", "serial"],)" +
           keys + R"( "field": [)" + field + "]}";
  };
  const auto tag = [](const std::string& model, std::uint8_t last, const std::string& more = "") {
    return R"({"type": "type2", "model": ")" + model + R"(", "uid": ")" + ToHex(Uid(last)) + "\"" +
           more + "}";
  };
  const std::string models[] = {"ultralight", "ultralight_ev1_20", "ultralight_ev1_41",
                                "ntag213",    "ntag215",           "ntag216"};
  std::string readers;
  for (std::size_t i = 0; i < std::size(models); ++i)
    readers += reader(models[i], tag(models[i], static_cast<std::uint8_t>(0x10 + i))) + ",";
  readers +=
      reader("uri",
             tag("ntag215", 0x20,
                 R"(, "ndef": {"message": ")" + ToHex(HttpsUriMessage("example.com/t2")) + "\"}")) +
      "," +
      reader("locked", tag("ntag213", 0x21, R"(, "ndef": {"message": "D00000"}, "locked": true)")) +
      "," + reader("refusing", tag("ntag213", 0x22), R"( "type2_block_commands": false,)") + "," +
      reader("reserved", R"({"type": "type2", "model": "ntag213", "pages": ")" +
                             ToHex(ReservedPageMemory()) + "\"}") +
      "," +
      reader("dynlocked", R"({"type": "type2", "model": "ntag215", "pages": ")" +
                              ToHex(DynamicallyLockedMemory()) + "\"}") +
      "," +
      reader("mixed",
             R"({"type": "iso14443a", "uid": "04A1A2A3A4A5A6", "atqa": "0344", "sak": "20"},
                {"type": "mifare_classic", "size": "1k", "uid": "C1C2C3C4"},
                {"type": "iso14443a", "uid": "04B1B2B3B4B5B6", "atqa": "0044", "sak": "00"},)" +
                 tag("ntag213", 0x23));
  return R"({"readers": [)" + readers + "]}";
}

class Type2E2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  Type2E2eTest() : EmulatorTest(Scenario().c_str()) {}

  struct Tag {
    qv::Reader reader;
    CardInfo card;
    qv::Type2Tag pages() const { return qv::Type2Tag(reader, card); }
  };

  // The reader `name` with its one tag listed (and so selected).
  Tag Open(const char* name) {
    qv::Reader reader(qv::Family::kQV7200, Path(name, GetParam()));
    reader.SwitchRFField(true);
    const std::optional<CardInfo> card = reader.ListCard(qv::Reader::kTypeA);
    EXPECT_TRUE(card.has_value()) << name;
    return {std::move(reader), card.value_or(CardInfo{})};
  }
};

std::uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const qv::Error& e) {
    return e.code();
  }
  return 0;
}

TEST_P(Type2E2eTest, each_cards_kind_is_what_its_type_byte_names_or_what_it_does) {
  qv::Reader reader(qv::Family::kQV7200, Path("mixed", GetParam()));
  reader.SwitchRFField(true);
  const std::vector<std::pair<Bytes, qv::CardKind>> expected{
      {{0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, qv::CardKind::kIso14443_4},
      {{0xC1, 0xC2, 0xC3, 0xC4}, qv::CardKind::kMifareClassic},
      {{0x04, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}, qv::CardKind::kUnknown},
      {Uid(0x23), qv::CardKind::kType2}};
  for (const auto& [uid, kind] : expected) {
    // A fresh field, then the cards found before this one halted: it is the last listed.
    reader.SwitchRFField(false);
    reader.SwitchRFField(true);
    std::optional<CardInfo> card = reader.ListCard(qv::Reader::kTypeA, false);
    while (card && !std::equal(uid.begin(), uid.end(), card->uid, card->uid + card->uidLength)) {
      reader.HaltCard(*card);
      card = reader.ListCard(qv::Reader::kTypeA, false);
    }
    ASSERT_TRUE(card.has_value()) << ToHex(uid);
    EXPECT_EQ(qv::IdentifyCard(reader, *card), kind) << ToHex(uid);
  }
}

TEST_P(Type2E2eTest, pages_are_read_written_and_wrap_and_a_refusal_is_an_error) {
  const Tag tag = Open("ntag213");
  const qv::Type2Tag pages = tag.pages();
  const Bytes head = pages.ReadPages(0, 3);
  const Bytes uidPages = Type2Memory(Uid(0x13), 3);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 10), Bytes(uidPages.begin(), uidPages.begin() + 10))
      << "UID0-2, BCC0, UID3-6, BCC1 and the internal byte";
  const Bytes wrapped = pages.Read(43);
  EXPECT_EQ(Bytes(wrapped.begin() + 8, wrapped.end()), Bytes(head.begin(), head.begin() + 8))
      << "a READ of page 43 of 45 wraps to pages 0 and 1";

  pages.WritePage(20, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(pages.ReadPages(20, 1), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

  EXPECT_EQ(CodeOf([&] { pages.WritePage(0, Bytes{1, 2, 3, 4}); }), QV_SCARD_F_COMM_ERROR);
  EXPECT_EQ(CodeOf([&] { pages.Read(0); }), QV_SCARD_F_COMM_ERROR) << "the NAK left it idle";
  pages.Reselect();
  EXPECT_EQ(pages.ReadPages(0, 3), head);
}

TEST_P(Type2E2eTest, the_page_count_and_capability_container_of_each_model) {
  struct Case {
    const char* model;
    std::size_t pages;
    std::uint8_t ccSize;  // 0: delivered without a container
    std::size_t dataArea;
  };
  for (const Case& c : {Case{"ultralight", 16, 0, 48}, Case{"ultralight_ev1_20", 20, 0, 48},
                        Case{"ultralight_ev1_41", 41, 0, 128}, Case{"ntag213", 45, 0x12, 144},
                        Case{"ntag215", 135, 0x3E, 496}, Case{"ntag216", 231, 0x6D, 872}}) {
    const Tag tag = Open(c.model);
    EXPECT_EQ(tag.pages().Capability().size, c.ccSize) << c.model;
    EXPECT_EQ(tag.pages().CountPages(), c.pages) << c.model;
    EXPECT_EQ(qv::type2::GeometryOfMemory(c.pages)->dataAreaBytes, c.dataArea) << c.model;
  }
}

TEST_P(Type2E2eTest, a_locked_tag_shows_its_locks_and_refuses_writes) {
  const Tag tag = Open("locked");
  const qv::Type2Tag pages = tag.pages();
  const std::vector<bool> locked = pages.LockedPages(45);
  for (std::size_t page = 3; page < 40; ++page) EXPECT_TRUE(locked[page]) << page;
  const Bytes before = pages.ReadPages(4, 4);
  EXPECT_EQ(CodeOf([&] { pages.WritePage(5, Bytes{1, 2, 3, 4}); }), QV_SCARD_F_COMM_ERROR);
  pages.Reselect();
  EXPECT_EQ(pages.ReadPages(4, 4), before);
}

TEST_P(Type2E2eTest, a_reader_that_refuses_the_block_commands_gives_errors_not_data) {
  const Tag tag = Open("refusing");
  EXPECT_EQ(CodeOf([&] { tag.pages().Read(0); }), QV_SCARD_F_COMM_ERROR);
  const std::optional<CardInfo> again = tag.reader.ListCard(qv::Reader::kTypeA);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(qv::IdentifyCard(tag.reader, *again), qv::CardKind::kUnknown);
  tag.reader.ListCard(qv::Reader::kTypeA);
  EXPECT_EQ(CodeOf([&] { qv::ndef::Type2Tag(tag.reader, *again).ReadMessage(); }),
            QV_SCARD_F_COMM_ERROR);
}

// ---- NDEF ----------------------------------------------------------------------------------

TEST_P(Type2E2eTest, ndef_reads_a_message_built_by_hand_and_writes_one_with_a_three_byte_length) {
  const Tag tag = Open("uri");
  const qv::ndef::Type2Tag ndef(tag.reader, tag.card);
  EXPECT_EQ(ndef.ReadMessage(), HttpsUriMessage("example.com/t2"));

  // A MIME record of 300 bytes, by hand: MB ME, TNF 2, long payload length.
  const std::string type = "text/plain";
  Bytes record{0xC2, static_cast<std::uint8_t>(type.size()), 0x00, 0x00, 0x01, 0x2C};
  record.insert(record.end(), type.begin(), type.end());
  record.insert(record.end(), 300, 'q');
  ndef.WriteMessage(record);
  const Bytes raw = tag.pages().ReadPages(4, 1);
  EXPECT_EQ(raw, (Bytes{0x03, 0xFF, 0x01, static_cast<std::uint8_t>(record.size() - 256)}));
  EXPECT_EQ(ndef.ReadMessage(), record);
  const auto records = qv::ndef::ParseMessage(record);
  EXPECT_EQ(records.at(0).payload, Bytes(300, 'q'));
}

TEST_P(Type2E2eTest, ndef_write_keeps_the_lock_control_tlv_and_puts_the_message_after_it) {
  const Tag tag = Open("ntag213");
  const qv::ndef::Type2Tag ndef(tag.reader, tag.card);
  EXPECT_EQ(ndef.ReadMessage(), Bytes{}) << "an NTAG213 as delivered holds an empty message";
  ndef.WriteMessage(qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/new")));
  const Bytes message = HttpsUriMessage("example.com/new");
  Bytes expected{0x01, 0x03, 0xA0, 0x0C, 0x34, 0x03, static_cast<std::uint8_t>(message.size())};
  expected.insert(expected.end(), message.begin(), message.end());
  expected.push_back(0xFE);
  const Bytes raw = tag.pages().ReadPages(4, (expected.size() + 3) / 4);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(ndef.ReadMessage(), message);
}

TEST_P(Type2E2eTest, ndef_skips_and_keeps_the_bytes_a_memory_control_tlv_sets_aside) {
  const Tag tag = Open("reserved");
  const qv::ndef::Type2Tag ndef(tag.reader, tag.card);
  EXPECT_EQ(ndef.ReadMessage(), HttpsUriMessage("example.com/around"));
  const Bytes longer = HttpsUriMessage("example.com/a-longer-one");
  ndef.WriteMessage(longer);
  EXPECT_EQ(tag.pages().ReadPages(6, 1), (Bytes{0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(ndef.ReadMessage(), longer);
}

TEST_P(Type2E2eTest, ndef_refuses_read_only_and_locked_pages_before_writing) {
  struct Case {
    const char* reader;
    std::size_t pages;
    const char* says;
  };
  const Bytes big = HttpsUriMessage(std::string(200, 'x'));
  for (const Case& c :
       {Case{"locked", 45, "allows no writing"}, Case{"dynlocked", 135, "page 32 is locked"}}) {
    const Tag tag = Open(c.reader);
    const Bytes before = tag.pages().ReadPages(0, c.pages);
    const qv::ndef::Type2Tag ndef(tag.reader, tag.card);
    try {
      ndef.WriteMessage(big);
      ADD_FAILURE() << c.reader << ": written";
    } catch (const qv::ndef::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kReadOnly) << c.reader;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(tag.pages().ReadPages(0, c.pages), before) << c.reader;
  }
  const Tag locked = Open("locked");
  EXPECT_EQ(KindOf([&] { qv::ndef::Type2Tag(locked.reader, locked.card).Format(); }),
            ErrorKind::kReadOnly);
}

TEST_P(Type2E2eTest, ndef_format_makes_a_blank_ultralight_an_ndef_tag) {
  const Tag tag = Open("ultralight");
  const qv::ndef::Type2Tag ndef(tag.reader, tag.card);
  EXPECT_EQ(KindOf([&] { ndef.ReadMessage(); }), ErrorKind::kNotFormatted);
  ndef.Format();
  EXPECT_EQ(tag.pages().ReadPages(3, 2), (Bytes{0xE1, 0x10, 0x06, 0x00, 0x03, 0x00, 0xFE, 0x00}));
  const Bytes text = qv::ndef::BuildMessage(qv::ndef::MakeTextRecord({"en", "hello", false}));
  ndef.WriteMessage(text);
  EXPECT_EQ(text, (Bytes{0xD1, 0x01, 0x08, 'T', 0x02, 'e', 'n', 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ndef.ReadMessage(), text);
}

INSTANTIATE_TEST_SUITE_P(Transports, Type2E2eTest, BothTransports(), TransportName);

}  // namespace
}  // namespace e2e
