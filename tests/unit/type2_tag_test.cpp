// SPDX-License-Identifier: MIT
// Type 2 tags through the C++ interface on the fake platform: pages over the Mifare block
// commands, what a card's kind is found by, the lock bytes, and NDEF on the page memory, each
// checked by the exact frames sent. The core linked in here has a class qv::Reader of its own,
// so the interface's Reader is renamed for this file (one definition of each class in the
// program); the rest of the interface is as an application sees it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "frame/library_entry.h"
#define Reader InterfaceReader
#include "qvlib.hpp"
#include "qvndef_tags.hpp"
#undef Reader
#include "type2_memory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::fake::Frame;
using qv::fake::SerialReply;

constexpr const char* kPath = "\\\\.\\COM7";
constexpr std::uint8_t kRead = 26, kWrite = 27, kSearchA = 16;
const Bytes kUid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

Bytes Memory(std::size_t pages) {
  return qv::test::Type2Memory(kUid, pages);
}

using qv::test::PutBytes;

CardInfo Listed() {
  CardInfo card{};
  card.type = QV_CARD_TYPE_A | QV_CARD_FAMILY_OTHER;
  std::copy(kUid.begin(), kUid.end(), card.uid);
  card.uidLength = static_cast<std::uint8_t>(kUid.size());
  return card;
}

class Type2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().Reset();
    qv::OnProcessAttach();
    fake().AddDevice(kPath, "QV7200");
    reader_.emplace(qv::Family::kQV7200, kPath);
    device().written.clear();
  }
  void TearDown() override { reader_.reset(); }

  static qv::fake::FakePlatform& fake() { return qv::fake::FakePlatform::Get(); }
  static qv::fake::FakeDevice& device() { return fake().Device(kPath); }

  // The tag answers READs of these pages from `memory` (wrapping), in this order; a page past
  // the memory is refused, as the tag refuses it.
  void ServeReads(const Bytes& memory, std::initializer_list<std::size_t> pages) {
    for (const std::size_t page : pages) {
      if (page * 4 >= memory.size()) {
        device().scriptByCommand[kRead].push_back(SerialReply(Frame(0x10)));
        continue;
      }
      Bytes data;
      for (std::size_t i = 0; i < 16; ++i) data.push_back(memory[(page * 4 + i) % memory.size()]);
      device().scriptByCommand[kRead].push_back(SerialReply(Frame(0, data)));
    }
  }
  // The next search finds the tag again.
  void ServeSearch() {
    Bytes record{QV_CARD_TYPE_A | QV_CARD_FAMILY_OTHER};
    record.insert(record.end(), kUid.begin(), kUid.end());
    device().scriptByCommand[kSearchA].push_back(SerialReply(Frame(0, record)));
  }

  // The frames of one command, in the order sent.
  std::vector<Bytes> Sent(std::uint8_t command) const {
    std::vector<Bytes> frames;
    for (const Bytes& frame : device().written)
      if (!frame.empty() && frame[0] == command) frames.push_back(frame);
    return frames;
  }
  // Page writes as (page, 4 bytes), checking that each is a 16-byte block write.
  std::vector<std::pair<int, Bytes>> PageWrites() const {
    std::vector<std::pair<int, Bytes>> writes;
    for (const Bytes& frame : Sent(kWrite)) {
      EXPECT_EQ(frame.size(), 19u);
      EXPECT_EQ(frame[1], 17);
      EXPECT_EQ(Bytes(frame.begin() + 7, frame.end()), Bytes(12, 0)) << "bytes after the page";
      writes.emplace_back(frame[2], Bytes(frame.begin() + 3, frame.begin() + 7));
    }
    return writes;
  }

  std::optional<qv::InterfaceReader> reader_;
};

TEST_F(Type2Test, pages_are_read_four_at_a_time_and_written_one_per_block_write) {
  Bytes memory = Memory(16);
  for (std::size_t i = 16; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
  ServeReads(memory, {5, 9});
  const qv::Type2Tag tag(*reader_, Listed());
  EXPECT_EQ(tag.ReadPages(5, 6), Bytes(memory.begin() + 20, memory.begin() + 44));
  EXPECT_EQ(Sent(kRead), (std::vector<Bytes>{{kRead, 1, 5}, {kRead, 1, 9}}));

  tag.WritePage(7, Bytes{1, 2, 3, 4});
  EXPECT_EQ(PageWrites(), (std::vector<std::pair<int, Bytes>>{{7, {1, 2, 3, 4}}}));
  EXPECT_THROW(tag.WritePage(7, Bytes{1, 2, 3}), qv::Error);
  EXPECT_THROW(tag.Read(256), qv::Error);
}

TEST_F(Type2Test, a_refused_or_short_read_is_an_error_never_data) {
  device().scriptByCommand[kRead].push_back(SerialReply(Frame(0x05)));
  device().scriptByCommand[kRead].push_back(SerialReply(Frame(0, Bytes(4, 0xAA))));
  const qv::Type2Tag tag(*reader_, Listed());
  try {
    tag.Read(0);
    FAIL() << "a refused read gave data";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.code(), QV_SCARD_F_COMM_ERROR);
  }
  try {
    tag.Read(0);
    FAIL() << "a 4-byte reply was taken for a READ";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.code(), QV_ERROR_INVALID_DATA);
  }
}

TEST_F(Type2Test, the_page_count_is_where_reads_are_refused_and_the_tag_is_selected_again) {
  const Bytes memory = Memory(14);
  ServeReads(memory, {0, 4, 8, 12, 16, 13, 14});
  ServeSearch();
  ServeSearch();
  EXPECT_EQ(qv::Type2Tag(*reader_, Listed()).CountPages(), 14u);
  EXPECT_EQ(Sent(kRead), (std::vector<Bytes>{{kRead, 1, 0},
                                             {kRead, 1, 4},
                                             {kRead, 1, 8},
                                             {kRead, 1, 12},
                                             {kRead, 1, 16},
                                             {kRead, 1, 13},
                                             {kRead, 1, 14}}));
  // After each refusal a request (not a wake-up) selects the tag again.
  EXPECT_EQ(Sent(kSearchA), (std::vector<Bytes>{{kSearchA, 1, 0}, {kSearchA, 1, 0}}));
}

TEST_F(Type2Test, reselection_halts_the_other_cards_a_wake_up_finds_and_fails_without_the_tag) {
  // The request finds nothing (the tag went back to halt), the wake-up another card first.
  device().scriptByCommand[kSearchA].push_back(SerialReply(Frame(0x04)));
  device().scriptByCommand[kSearchA].push_back(
      SerialReply(Frame(0, {0x11, 0xA1, 0xA2, 0xA3, 0xA4})));
  ServeSearch();
  qv::Type2Tag(*reader_, Listed()).Reselect();
  EXPECT_EQ(device().written,
            (std::vector<Bytes>{{kSearchA, 1, 0}, {kSearchA, 1, 1}, {17, 0}, {kSearchA, 1, 0}}));

  device().written.clear();
  for (int i = 0; i < 2; ++i) device().scriptByCommand[kSearchA].push_back(SerialReply(Frame(4)));
  try {
    qv::Type2Tag(*reader_, Listed()).Reselect();
    FAIL() << "selected a tag that is not there";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.code(), QV_SCARD_E_NO_SMARTCARD);
  }
}

TEST_F(Type2Test, a_kind_the_type_byte_names_costs_no_traffic_and_a_type_2_tag_shows_its_uid) {
  for (const auto& [type, kind] : {std::pair{0x10, qv::CardKind::kIso14443_4},
                                   {0x60, qv::CardKind::kIso14443_4},
                                   {0x11, qv::CardKind::kMifareClassic},
                                   {0x13, qv::CardKind::kMifareClassic}}) {
    CardInfo card = Listed();
    card.type = static_cast<std::uint8_t>(type);
    EXPECT_EQ(qv::IdentifyCard(*reader_, card), kind) << type;
  }
  EXPECT_TRUE(device().written.empty());

  ServeReads(Memory(16), {0});
  EXPECT_EQ(qv::IdentifyCard(*reader_, Listed()), qv::CardKind::kType2);
  EXPECT_EQ(device().written, (std::vector<Bytes>{{kRead, 1, 0}}));
}

TEST_F(Type2Test, a_card_that_proves_no_kind_stays_unknown) {
  // Pages that hold another UID, then every other probe refused.
  Bytes other = Memory(16);
  other[1] ^= 0xFF;
  ServeReads(other, {0});
  for (int i = 0; i < 8; ++i) device().script.push_back(SerialReply(Frame(0x05)));
  EXPECT_EQ(qv::IdentifyCard(*reader_, Listed()), qv::CardKind::kUnknown);
  EXPECT_EQ(Sent(25).size(), 1u) << "one authentication with the transport key";
}

TEST(Type2Locks, static_and_dynamic_lock_bits_lock_their_pages) {
  Bytes memory = Memory(45);  // an NTAG213: 144 data bytes, dynamic lock bytes in page 40
  memory[10] = 0x28;          // page 3 and page 5
  memory[11] = 0x80;          // page 15
  memory[160] = 0x05;         // bits 0 and 2: pages 16-17 and 20-21
  memory[161] = 0x08;         // bit 11: pages 38-39
  const auto locks = qv::type2::DefaultDynamicLocks(144);
  EXPECT_EQ(locks.byteAddress, 160u);
  EXPECT_EQ(locks.bits, 12u);
  const std::vector<bool> locked = qv::type2::LockedPages(memory, locks);
  std::vector<int> pages;
  for (std::size_t page = 0; page < locked.size(); ++page)
    if (locked[page]) pages.push_back(static_cast<int>(page));
  EXPECT_EQ(pages, (std::vector<int>{0, 1, 3, 5, 15, 16, 17, 20, 21, 38, 39}));
}

// ---- NDEF ----------------------------------------------------------------------------------

// The URI record of "http://www.nfc-forum.org" as the URI record type definition spells it:
// short record, well-known type "U", prefix code 01.
const Bytes kUriMessage{0xD1, 0x01, 0x0E, 0x55, 0x01, 'n', 'f', 'c', '-',
                        'f',  'o',  'r',  'u',  'm',  '.', 'o', 'r', 'g'};

// An Ultralight-sized NDEF tag: CC for 48 bytes, a Memory Control TLV that sets aside page 6,
// then the NDEF TLV, whose message runs around the reserved page.
Bytes TagWithReservedPage(const Bytes& message) {
  Bytes memory = Memory(16);
  PutBytes(memory, 12, {0xE1, 0x10, 0x06, 0x00});
  PutBytes(memory, 16, {0x02, 0x03, 0x60, 0x04, 0x02});  // 4 bytes at page 6 (bytes per page 2^2)
  PutBytes(memory, 24, {0xAA, 0xAA, 0xAA, 0xAA});
  qv::test::PutTlvAround(memory, 21, message, 24, 28);
  return memory;
}

TEST_F(Type2Test, ndef_read_skips_the_bytes_a_memory_control_tlv_sets_aside) {
  const Bytes memory = TagWithReservedPage(kUriMessage);
  ServeReads(memory, {3, 0, 4, 8, 12});
  const qv::ndef::Type2Tag tag(*reader_, Listed());
  const Bytes message = tag.ReadMessage();
  EXPECT_EQ(message, kUriMessage);
  EXPECT_EQ(qv::ndef::UriOf(qv::ndef::ParseMessage(message).at(0)), "http://www.nfc-forum.org");
}

TEST_F(Type2Test, ndef_read_takes_a_three_byte_length_and_a_lock_control_tlv) {
  // An NTAG215: 496 data bytes, a Lock Control TLV for its dynamic lock bytes in page 130.
  Bytes memory = Memory(135);
  PutBytes(memory, 12, {0xE1, 0x10, 0x3E, 0x00});
  PutBytes(memory, 16,
           {0x01, 0x03, 0x88, 0x38, 0x46});  // byte 520 (8 * 64 + 8), 56 bits of 16 bytes
  const Bytes payload(300, 'x');
  Bytes record{0xC2, 0x0A, 0x00, 0x00, 0x01, 0x2C};  // MIME, long record, 300 bytes
  const std::string type = "text/plain";
  record.insert(record.end(), type.begin(), type.end());
  record.insert(record.end(), payload.begin(), payload.end());
  record[1] = static_cast<std::uint8_t>(type.size());
  PutBytes(memory, 21, {0x03, 0xFF, 0x01, static_cast<std::uint8_t>(record.size() - 256)});
  PutBytes(memory, 25, record);
  std::initializer_list<std::size_t> reads{3,  0,  4,   8,   12,  16,  20,  24,  28,  32, 36, 40,
                                           44, 48, 52,  56,  60,  64,  68,  72,  76,  80, 84, 88,
                                           92, 96, 100, 104, 108, 112, 116, 120, 124, 128};
  ServeReads(memory, reads);
  const qv::ndef::Type2Tag tag(*reader_, Listed());
  EXPECT_EQ(tag.ReadMessage(), record);
}

TEST_F(Type2Test, ndef_write_empties_the_length_writes_the_message_and_sets_the_length_last) {
  Bytes memory = TagWithReservedPage({0xD0, 0x00, 0x00});  // an empty record
  ServeReads(memory, {3, 0, 4, 8, 12});
  const qv::ndef::Type2Tag tag(*reader_, Listed());
  tag.WriteMessage(kUriMessage);
  // The stream: 02 03 60 04 02 | 03 12 D1 [page 6 reserved] 01 0E 55 01 ... FE
  const std::vector<std::pair<int, Bytes>> expected{
      {5, {0x02, 0x03, 0x00, 0xD1}},  // the TLV's T and L with the length 0
      {7, {0x01, 0x0E, 0x55, 0x01}}, {8, {'n', 'f', 'c', '-'}},
      {9, {'f', 'o', 'r', 'u'}},     {10, {'m', '.', 'o', 'r'}},
      {11, {'g', 0xFE, 0x00, 0x00}}, {5, {0x02, 0x03, 0x12, 0xD1}},  // the length last
  };
  EXPECT_EQ(PageWrites(), expected);
}

TEST_F(Type2Test, ndef_write_refuses_read_only_tags_before_writing) {
  struct Case {
    const char* name;
    std::size_t lockByte;
    std::uint8_t lockBits;
    std::uint8_t access;
    const char* says;
  };
  for (const Case& c : {Case{"write access none", 0, 0, 0x0F, "allows no writing"},
                        Case{"page 8 locked", 11, 0x01, 0x00, "page 8 is locked"}}) {
    SCOPED_TRACE(c.name);
    device().written.clear();
    Bytes memory = TagWithReservedPage({0xD0, 0x00, 0x00});
    memory[15] = c.access;
    if (c.lockByte != 0) memory[c.lockByte] = c.lockBits;
    ServeReads(memory, {3, 0, 4, 8, 12});
    const qv::ndef::Type2Tag tag(*reader_, Listed());
    try {
      tag.WriteMessage(kUriMessage);
      FAIL() << "written";
    } catch (const qv::ndef::Error& e) {
      EXPECT_EQ(e.kind(), qv::ndef::ErrorKind::kReadOnly);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Sent(kWrite).empty());
    device().scriptByCommand[kRead].clear();
  }
}

TEST_F(Type2Test, ndef_format_gives_a_blank_tag_an_empty_message_then_its_container) {
  const Bytes memory = Memory(16);  // an Ultralight: 16 pages, page 3 blank
  ServeReads(memory, {3, 0, 4, 8, 12, 16, 13, 14, 15, 16, 0, 4, 8, 12});
  ServeSearch();
  ServeSearch();
  const qv::ndef::Type2Tag tag(*reader_, Listed());
  tag.Format();
  EXPECT_EQ(PageWrites(), (std::vector<std::pair<int, Bytes>>{{4, {0x03, 0x00, 0xFE, 0x00}},
                                                              {3, {0xE1, 0x10, 0x06, 0x00}}}));
}

TEST_F(Type2Test, ndef_refuses_what_is_no_type_2_ndef_tag) {
  struct Case {
    Bytes cc;
    qv::ndef::ErrorKind kind;
  };
  for (const Case& c : {Case{{0x00, 0x00, 0x00, 0x00}, qv::ndef::ErrorKind::kNotFormatted},
                        Case{{0xE1, 0x20, 0x06, 0x00}, qv::ndef::ErrorKind::kUnsupportedVersion}}) {
    Bytes memory = Memory(16);
    PutBytes(memory, 12, c.cc);
    ServeReads(memory, {3});
    try {
      qv::ndef::Type2Tag(*reader_, Listed()).ReadMessage();
      FAIL() << "read";
    } catch (const qv::ndef::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
    device().scriptByCommand[kRead].clear();
  }
}

}  // namespace
