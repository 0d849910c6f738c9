// SPDX-License-Identifier: MIT
// NDEF on Type 5 and Type 4 tags and Mifare Classic cards against the emulator, over both
// transports: messages written and read back, the bytes on the tag checked through raw block and
// APDU reads, and each refusal leaving the tag as it was.
#include <algorithm>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "ndef_error_kind.h"
#include "ndef_messages.h"
#include "qvlib.hpp"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"

namespace e2e {
namespace {

using qv::ndef::ErrorKind;
using qv::test::HttpsUriMessage;
using qv::test::KindOf;
using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

// Type 5 tags with their NDEF state in block 0 (the container) and after it; one reader holds
// them all, so each is addressed by UID. Each Type 4 tag sits on a reader of its own; t4small
// has room for 17 bytes of message, one less than the test writes.
constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "t5", "transports": ["usb", "serial"],
   "field": [
     {"name": "blank", "type": "iso15693", "uid": "E004010000000001", "blocks": 28},
     {"name": "written", "type": "iso15693", "uid": "E004010000000002", "blocks": 28,
      "memory": "E1400D010303D00000FE"},
     {"name": "readonly", "type": "iso15693", "uid": "E004010000000003", "blocks": 28,
      "memory": "E1430D010303D00000FE"},
     {"name": "version2", "type": "iso15693", "uid": "E004010000000004", "blocks": 28,
      "memory": "E1800D010303D00000FE"},
     {"name": "pastmemory", "type": "iso15693", "uid": "E004010000000005", "blocks": 28,
      "memory": "E1400D010370D101"},
     {"name": "nodsfidafi", "type": "iso15693", "uid": "E004010000000006", "blocks": 28,
      "info_flags": 12},
     {"name": "untold", "type": "iso15693", "uid": "E004010000000007", "blocks": 28,
      "info_flags": 3},
     {"name": "wide", "type": "iso15693", "uid": "E004010000000008", "blocks": 28,
      "block_size": 8},
     {"name": "nomultiple", "type": "iso15693", "uid": "E004010000000009", "blocks": 28,
      "read_multiple": false},
     {"name": "readprotected", "type": "iso15693", "uid": "E00401000000000A", "blocks": 28,
      "memory": "E1440D010303D00000FE"}
   ]},
  {"family": "QV7200", "name": "t4", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000001", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 1024, "mle": 15, "mlc": 13}}}]},
  {"family": "QV7200", "name": "t4parts", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000006", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 2048}}}]},
  {"family": "QV7200", "name": "t4whole", "transports": ["usb", "serial"],
   "split_long_responses": false,
   "field": [{"type": "iso14443a", "uid": "04000000000007", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 2048}}}]},
  {"family": "QV7200", "name": "t4mle100", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000008", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 2048, "mle": 100, "mlc": 50}}}]},
  {"family": "QV7200", "name": "t4extended", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "0400000000000A", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 2048, "extended": true, "message": "D00000"}}}]},
  {"family": "QV7200", "name": "t4script", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000009", "atqa": "0344", "sak": "20",
              "apdu": {"responses": {
                "00A4040007D276000085010100": "9000", "00A4000C02E103": "9000",
                "00A4000C02E104": "9000",
                "00B000000F": "610F", "00C000000F": "000F2000FF00FF0406E104040000009000",
                "00B0000002": "00059000",
                "00B0000205": "6100", "00C0000000": "6C05", "00C0000005": "D1010155009000"}}}]},
  {"family": "QV7200", "name": "t4readonly", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000002", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"read_only": true, "message": "D00000"}}}]},
  {"family": "QV7200", "name": "t4version1", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000003", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"version": 16}}}]},
  {"family": "QV7200", "name": "t4small", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000004", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"size": 19, "message": "D00000"}}}]},
  {"family": "QV7200", "name": "plaincard", "transports": ["usb", "serial"],
   "field": [{"type": "iso14443a", "uid": "04000000000005", "atqa": "0344", "sak": "20"}]},
  {"family": "QV7200", "name": "classic", "transports": ["usb", "serial"],
   "field": [{"type": "mifare_classic", "size": "1k", "uid": "C1000001", "ndef": {"message": "D00000"}}]},
  {"family": "QV7200", "name": "classic4k", "transports": ["usb", "serial"],
   "field": [{"type": "mifare_classic", "size": "4k", "uid": "C1000002", "ndef": {}}]},
  {"family": "QV7200", "name": "classicblank", "transports": ["usb", "serial"],
   "field": [{"type": "mifare_classic", "size": "1k", "uid": "C1000003"}]},
  {"family": "QV7200", "name": "classicreadonly", "transports": ["usb", "serial"],
   "field": [{"type": "mifare_classic", "size": "1k", "uid": "C1000004",
              "ndef": {"message": "D00000", "read_only": true}}]}
]})";

// UIDs in link order (least significant byte first).
qv::Reader::TagUid Type5Uid(std::uint8_t last) {
  // The scenario writes UIDs most significant byte first, so the varying byte moves to the front:
  // "E004010000000002" is Type5Uid(2), or 02 00 00 00 00 01 04 E0.
  return {last, 0, 0, 0, 0, 0x01, 0x04, 0xE0};
}

// Runs each test once per transport against the readers of kScenario. The tests open the reader
// they need by name and compare what the NDEF classes report with expected bytes, in several cases
// read past those classes with raw commands.
class NdefE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // GoogleTest builds a new fixture object for each test, and the tests count on the tags starting
  // as kScenario describes them: one test locks block 6 of tag 2, and another writes through that
  // block.
  NdefE2eTest() : EmulatorTest(kScenario) {}

  // The path depends on the test's transport parameter. The RF field is switched on before the
  // reader is handed out, so callers can address tags at once.
  qv::Reader Open(const char* name) {
    qv::Reader reader(qv::Family::kQV7200, Path(name, GetParam()));
    reader.SwitchRFField(true);
    return reader;
  }
  // The tag's blocks 0 to `count` - 1, read raw.
  static Bytes RawBlocks(const qv::Reader& reader, const qv::Reader::TagUid& uid, unsigned count) {
    // The UID goes along because five tags share the field of reader "t5". Blocks hold 4 bytes, so
    // a count of 8 returns 32 bytes.
    return reader.ISO15693Read(0, 2, &uid, 0, count);
  }
  static qv::Card ConnectOnlyCard(const qv::Reader& reader) {
    const auto card = reader.ListCard();
    EXPECT_TRUE(card.has_value());
    return reader.ConnectCard(*card);
  }
};

// Writes through the tag class, then checks the memory against bytes built without the library's
// record builder, so that an error shared by its writer and reader would still show.
TEST_P(NdefE2eTest, type5_uri_written_is_on_the_tag_as_a_tlv_and_reads_back) {
  const qv::Reader reader = Open("t5");
  const auto uid = Type5Uid(2);
  const qv::ndef::Type5Tag tag(reader, uid);
  tag.WriteMessage(qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/t5")));

  const Bytes raw = RawBlocks(reader, uid, 8);
  const Bytes message = HttpsUriMessage("example.com/t5");
  // The container stays E1 40 0D 01, then come TLV type 03, length 19, the message and the
  // terminator FE: 4 + 2 + 19 + 1 = 26 bytes. The raw read returned 32, so only its first 26 are
  // compared.
  Bytes expected{0xE1, 0x40, 0x0D, 0x01, 0x03, static_cast<std::uint8_t>(message.size())};
  expected.insert(expected.end(), message.begin(), message.end());
  expected.push_back(0xFE);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);

  const auto records = qv::ndef::ParseMessage(tag.ReadMessage());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(qv::ndef::UriOf(records[0]), "https://example.com/t5");
}

// The memory size is read wherever the system information carries it: a tag that leaves out
// DSFID and AFI is formatted for its whole memory; one that tells no memory size, or whose
// blocks are not 4 bytes, is refused before anything is written.
TEST_P(NdefE2eTest, type5_format_follows_the_system_information_of_each_layout) {
  const qv::Reader reader = Open("t5");
  qv::ndef::Type5Tag(reader, Type5Uid(6)).Format();
  EXPECT_EQ(RawBlocks(reader, Type5Uid(6), 1), (Bytes{0xE1, 0x40, 0x0D, 0x01}));
  for (const std::uint8_t refused : {7, 8}) {
    const auto uid = Type5Uid(refused);
    const Bytes before = reader.ISO15693Read(0, 2, &uid, 0, 2);
    EXPECT_EQ(KindOf([&] { qv::ndef::Type5Tag(reader, uid).Format(); }), ErrorKind::kNotFormatted)
        << int{refused};
    EXPECT_EQ(reader.ISO15693Read(0, 2, &uid, 0, 2), before) << int{refused};
  }
}

// The container tells readers to use Read Multiple Blocks only on a tag that takes it.
TEST_P(NdefE2eTest, type5_format_sets_multiple_block_read_as_the_tag_answers) {
  const qv::Reader reader = Open("t5");
  const qv::ndef::Type5Tag tag(reader, Type5Uid(9));
  tag.Format();
  EXPECT_EQ(RawBlocks(reader, Type5Uid(9), 1), (Bytes{0xE1, 0x40, 0x0D, 0x00}));
  const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/9"));
  tag.WriteMessage(message);
  EXPECT_EQ(tag.ReadMessage(), message);
}

TEST_P(NdefE2eTest, type5_blank_tag_is_formatted_then_holds_a_long_message) {
  const qv::Reader reader = Open("t5");
  const auto uid = Type5Uid(1);
  const qv::ndef::Type5Tag tag(reader, uid);
  // The scenario gives this tag no memory content, so there is no container to find and Format
  // must come before any message access.
  EXPECT_EQ(KindOf([&] { tag.ReadMessage(); }), ErrorKind::kNotFormatted);
  tag.Format();
  // The size byte 0D counts units of 8 bytes: 28 blocks are 112 bytes, less 4 for the container
  // leaves 108, or 13 whole units. An empty message TLV and its terminator follow.
  EXPECT_EQ(RawBlocks(reader, uid, 2), (Bytes{0xE1, 0x40, 0x0D, 0x01, 0x03, 0x00, 0xFE, 0x00}));
  EXPECT_TRUE(tag.ReadMessage().empty());
  // 100 bytes of text: a record over many blocks, its TLV filling the area but for one byte.
  const Bytes message =
      qv::ndef::BuildMessage(qv::ndef::MakeTextRecord({"en", std::string(93, 'x'), false}));
  // The record has 4 header bytes, a status byte, 2 for "en" and 93 of text. With TLV type, length
  // and terminator it takes 103 of the area's 13 * 8 = 104 bytes.
  ASSERT_EQ(message.size(), 100u);
  tag.WriteMessage(message);
  EXPECT_EQ(tag.ReadMessage(), message);
}

TEST_P(NdefE2eTest, type5_refusals_leave_the_tag_unchanged) {
  const qv::Reader reader = Open("t5");
  const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com"));
  // `uid` is the last UID byte, which picks the tag, and `write` chooses the operation that must
  // be refused.
  struct Case {
    std::uint8_t uid;
    bool write;
    ErrorKind kind;
  };
  // Container byte 43 denies writing on tag 3, and 80 gives major version 2 on tag 4, refused for
  // reads and writes alike. Tag 5 claims a message of 0x70 = 112 bytes in an area of 104.
  for (const Case& c :
       {Case{3, true, ErrorKind::kReadOnly}, Case{4, false, ErrorKind::kUnsupportedVersion},
        Case{4, true, ErrorKind::kUnsupportedVersion},
        Case{5, false, ErrorKind::kLengthPastMemory}}) {
    const auto uid = Type5Uid(c.uid);
    const Bytes before = RawBlocks(reader, uid, 28);
    const qv::ndef::Type5Tag tag(reader, uid);
    // The cast to void gives both arms of the conditional the same type, since WriteMessage
    // returns nothing.
    EXPECT_EQ(KindOf([&] { c.write ? tag.WriteMessage(message) : (void)tag.ReadMessage(); }),
              c.kind)
        << "tag " << int{c.uid};
    EXPECT_EQ(RawBlocks(reader, uid, 28), before);
  }
  const auto uid = Type5Uid(2);
  const Bytes before = RawBlocks(reader, uid, 28);
  // 104 bytes equal the whole area, but the TLV's type and length need 2 more. The size has to be
  // checked before the first block is written, or the comparison below would fail.
  EXPECT_EQ(KindOf([&] { qv::ndef::Type5Tag(reader, uid).WriteMessage(Bytes(104, 0)); }),
            ErrorKind::kTooLarge);
  EXPECT_EQ(RawBlocks(reader, uid, 28), before);
}

TEST_P(NdefE2eTest, type5_write_cut_by_a_locked_block_leaves_an_empty_message) {
  const qv::Reader reader = Open("t5");
  const auto uid = Type5Uid(2);
  // The message is 33 bytes, so its TLV runs from byte 4 to byte 39 of the memory, blocks 1 to 9.
  // Block 6 holds bytes 24 to 27, so the write fails partway.
  reader.ISO15693DataControl(3, 2, &uid, 6);  // lock block 6, inside the message's path
  const qv::ndef::Type5Tag tag(reader, uid);
  EXPECT_THROW(tag.WriteMessage(qv::ndef::BuildMessage(
                   qv::ndef::MakeUriRecord("https://example.com/a-longer-address"))),
               qv::Error);
  // The tag held a 3-byte message before. An empty read means that the old length is gone and the
  // new one is not in place, so a half-written message is never taken for a whole one.
  EXPECT_TRUE(tag.ReadMessage().empty());
}

TEST_P(NdefE2eTest, type4_message_in_many_chunks_is_in_the_ndef_file_and_reads_back) {
  const qv::Reader reader = Open("t4");
  const qv::Card card = ConnectOnlyCard(reader);
  const qv::ndef::Type4Tag tag(card);
  EXPECT_TRUE(tag.ReadMessage().empty());
  const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/t4"));
  tag.WriteMessage(message);
  EXPECT_EQ(tag.ReadMessage(), message);

  // The NDEF file read raw: its length, then the message as built by hand.
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
  EXPECT_EQ(card.Transmit(select), (Bytes{0x90, 0x00}));
  EXPECT_EQ(card.Transmit(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}), (Bytes{0x90, 0x00}));
  const Bytes expectedMessage = HttpsUriMessage("example.com/t4");
  Bytes expected{0x00, static_cast<std::uint8_t>(expectedMessage.size())};
  expected.insert(expected.end(), expectedMessage.begin(), expectedMessage.end());
  // In reads of at most the container's MLe (15); one past the file's end answers what is left
  // there and 62 82.
  Bytes file;
  for (std::uint8_t at = 0; at < expected.size(); at += 15) {
    Bytes part = card.Transmit(Bytes{0x00, 0xB0, 0x00, at, 15});
    ASSERT_EQ(Bytes(part.end() - 2, part.end()), (Bytes{0x90, 0x00}));
    file.insert(file.end(), part.begin(), part.end() - 2);
  }
  file.resize(expected.size());
  EXPECT_EQ(file, expected);
  EXPECT_EQ(card.Transmit(Bytes{0x00, 0xB0, 0x00, 0x00, 16}), (Bytes{0x67, 0x00})) << "over MLe";
  const Bytes tail = card.Transmit(Bytes{0x00, 0xB0, 0x03, 0xF6, 15});  // 10 bytes before 1024
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(Bytes(tail.end() - 2, tail.end()), (Bytes{0x62, 0x82}));

  // A long record of 600 bytes, in chunks of the container's MLc (13) and MLe (15).
  const Bytes big = qv::ndef::BuildMessage(
      qv::ndef::MakeMimeRecord("application/octet-stream", Bytes(600, 0x5A)));
  tag.WriteMessage(big);
  EXPECT_EQ(tag.ReadMessage(), big);
  EXPECT_EQ(KindOf([&] { tag.WriteMessage(Bytes(1023, 0)); }), ErrorKind::kTooLarge);
  EXPECT_EQ(tag.ReadMessage(), big);
}

// A message of exactly `size` bytes: one MIME record whose payload fills what its header leaves.
Bytes MessageOfSize(std::size_t size) {
  for (std::size_t payload = size;; --payload) {
    const Bytes message = qv::ndef::BuildMessage(
        qv::ndef::MakeMimeRecord("application/octet-stream", Bytes(payload, 0x5A)));
    if (message.size() == size) return message;
  }
}

// Replies of 256 bytes and more: the reader passes them on whole, or in 61 xx parts that
// GET RESPONSE fetches; reads of a smaller MLe never need parts.
TEST_P(NdefE2eTest, type4_long_replies_in_parts_or_whole_read_back) {
  for (const char* name : {"t4parts", "t4whole", "t4mle100"}) {
    const qv::Reader reader = Open(name);
    const qv::Card card = ConnectOnlyCard(reader);
    const qv::ndef::Type4Tag tag(card);
    for (std::size_t size : {254u, 255u, 256u, 600u, 2046u}) {
      const Bytes message = MessageOfSize(size);
      tag.WriteMessage(message);
      EXPECT_EQ(tag.ReadMessage(), message) << name << ", " << size << " bytes";
    }
  }
}

// A mapping 3.0 tag whose container names its NDEF file by the extended TLV: its 4-byte
// length (ENLEN) read and written first in the file.
TEST_P(NdefE2eTest, type4_extended_file_control_tlv_is_read_and_written) {
  const qv::Reader reader = Open("t4extended");
  const qv::Card card = ConnectOnlyCard(reader);
  const qv::ndef::Type4Tag tag(card);
  EXPECT_EQ(tag.ReadMessage(), (Bytes{0xD0, 0x00, 0x00}));
  const Bytes message = MessageOfSize(600);
  tag.WriteMessage(message);
  EXPECT_EQ(tag.ReadMessage(), message);
  EXPECT_EQ(KindOf([&] { tag.WriteMessage(Bytes(2045, 0)); }), ErrorKind::kTooLarge);
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
  EXPECT_EQ(card.Transmit(select), (Bytes{0x90, 0x00}));
  EXPECT_EQ(card.Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}), (Bytes{0x90, 0x00}));
  EXPECT_EQ(card.Transmit({0x00, 0xB0, 0x00, 0x00, 0x06}),
            (Bytes{0x00, 0x00, 0x02, 0x58, message[0], message[1], 0x90, 0x00}));
}

// A card that answers in 61 xx parts even when short, and a GET RESPONSE of the wrong Le with
// 6C xx: the container and the message are still read whole.
TEST_P(NdefE2eTest, type4_get_response_and_wrong_le_followed_on_every_read) {
  const qv::Reader reader = Open("t4script");
  const qv::Card card = ConnectOnlyCard(reader);
  EXPECT_EQ(qv::ndef::Type4Tag(card).ReadMessage(), (Bytes{0xD1, 0x01, 0x01, 0x55, 0x00}));
}

// Takes one reader per case, each with a single card, and expects the refusal from the read or
// write itself: the tag object is built outside KindOf, so its constructor must not throw.
TEST_P(NdefE2eTest, type4_refusals) {
  const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/x"));
  struct Case {
    const char* reader;
    bool write;
    ErrorKind kind;
  };
  // Version 16 is 0x10, or 1.0. The message is 18 bytes against the 17 that "t4small" can hold,
  // and "plaincard" has no NDEF application to select.
  for (const Case& c : {Case{"t4readonly", true, ErrorKind::kReadOnly},
                        Case{"t4version1", false, ErrorKind::kUnsupportedVersion},
                        Case{"t4small", true, ErrorKind::kTooLarge},
                        Case{"plaincard", false, ErrorKind::kNotFormatted}}) {
    const qv::Reader reader = Open(c.reader);
    const qv::Card card = ConnectOnlyCard(reader);
    const qv::ndef::Type4Tag tag(card);
    EXPECT_EQ(KindOf([&] { c.write ? tag.WriteMessage(message) : (void)tag.ReadMessage(); }),
              c.kind)
        << c.reader;
    // Both tags of the write cases start with the empty record D0 00 00 and must still hold it.
    if (c.write) {
      EXPECT_EQ(tag.ReadMessage(), (Bytes{0xD0, 0x00, 0x00})) << c.reader;
    }
  }
}

// The one Mifare Classic card of `reader` as an NFC Forum tag of `sectors` sectors.
qv::ndef::MifareClassicTag MifareTag(const qv::Reader& reader, int sectors) {
  // Each call lists the card anew, which selects it again for the Mifare commands, and takes the
  // serial for authentication from the first four UID bytes.
  const auto card = reader.ListCard();
  EXPECT_TRUE(card.has_value());
  qv::Reader::CardSerial serial{};
  std::copy(card->uid, card->uid + 4, serial.begin());
  return qv::ndef::MifareClassicTag(reader, serial, sectors);
}

// Writes a message that spans two sectors, then collects the data blocks by hand, stepping over
// the trailer in block 7.
TEST_P(NdefE2eTest, mifare_message_runs_over_the_trailers_and_is_read_raw_with_the_ndef_key) {
  const qv::Reader reader = Open("classic");
  const auto tag = MifareTag(reader, 16);
  EXPECT_EQ(tag.ReadMessage(), (Bytes{0xD0, 0x00, 0x00}));
  // 70 bytes of URI: the TLV fills sector 1's three data blocks and goes on in sector 2.
  const std::string rest = "example.com/" + std::string(58, 'm');
  tag.WriteMessage(qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://" + rest)));

  const Bytes message = HttpsUriMessage(rest);
  Bytes expected{0x03, static_cast<std::uint8_t>(message.size())};
  expected.insert(expected.end(), message.begin(), message.end());
  expected.push_back(0xFE);
  const qv::Reader::Key ndefKey{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
  const auto card = reader.ListCard();
  ASSERT_TRUE(card.has_value());
  const qv::Reader::CardSerial serial{card->uid[0], card->uid[1], card->uid[2], card->uid[3]};
  Bytes raw;
  // The TLV takes 2 + 75 + 1 = 78 bytes: 48 in blocks 4 to 6 and 30 in blocks 8 and 9.
  // Authentication opens one sector at a time, so it has to be repeated at least between blocks 6
  // and 8.
  for (std::uint32_t block : {4u, 5u, 6u, 8u, 9u}) {
    reader.MifareAuthKey(0x60, ndefKey, block, serial);
    const Bytes data = reader.MifareRead(block);
    raw.insert(raw.end(), data.begin(), data.end());
  }
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  // A new tag object reads the message back, so nothing kept in `tag` can answer for the card.
  EXPECT_EQ(qv::ndef::UriOf(qv::ndef::ParseMessage(MifareTag(reader, 16).ReadMessage()).at(0)),
            "https://" + rest);
}

TEST_P(NdefE2eTest, mifare_4k_card_names_its_upper_sectors_in_mad2) {
  const qv::Reader reader = Open("classic4k");
  const auto tag = MifareTag(reader, 40);
  // 39 NDEF sectors: 15 of 3 blocks, 15 more of 3 (sector 16 holds MAD2), 8 of 15.
  const std::size_t area = (30 * 3 + 8 * 15) * 16;
  // The area is 210 blocks, or 3360 bytes. A TLV longer than 254 bytes needs 4 bytes for type and
  // length, and the record's header takes 30 (1 + 1 + 4 + 24 for the type name), which leaves 3326
  // for the payload.
  const Bytes big = qv::ndef::BuildMessage(
      qv::ndef::MakeMimeRecord("application/octet-stream", Bytes(area - 4 - 30, 0x4B)));
  ASSERT_EQ(big.size(), area - 4);  // its TLV fills the area exactly, without a terminator
  tag.WriteMessage(big);
  EXPECT_EQ(MifareTag(reader, 40).ReadMessage(), big);
  // One byte more than the largest message: 3357 + 4 = 3361 bytes against 3360.
  EXPECT_EQ(KindOf([&] { MifareTag(reader, 40).WriteMessage(Bytes(area - 3, 0)); }),
            ErrorKind::kTooLarge);
}

// Follows a blank card from refusal through Format to a stored message. A new tag object for each
// step makes it start from what is on the card.
TEST_P(NdefE2eTest, mifare_blank_card_is_formatted_and_read_only_card_refused) {
  {
    const qv::Reader reader = Open("classicblank");
    EXPECT_EQ(KindOf([&] { MifareTag(reader, 16).ReadMessage(); }), ErrorKind::kNotFormatted);
    MifareTag(reader, 16).Format();
    EXPECT_TRUE(MifareTag(reader, 16).ReadMessage().empty());
    const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("tel:+41441234567"));
    MifareTag(reader, 16).WriteMessage(message);
    EXPECT_EQ(MifareTag(reader, 16).ReadMessage(), message);
  }
  const qv::Reader reader = Open("classicreadonly");
  EXPECT_EQ(KindOf([&] {
              // Three bytes fit easily, so write access is the only ground for the refusal.
              // Reading must still work afterwards.
              MifareTag(reader, 16).WriteMessage(Bytes{0xD0, 0x00, 0x00});
            }),
            ErrorKind::kReadOnly);
  EXPECT_EQ(MifareTag(reader, 16).ReadMessage(), (Bytes{0xD0, 0x00, 0x00}));
}

// Read access other than "always" in the container (Type 5) or the GPB (Mifare) is refused
// before the message is read.
TEST_P(NdefE2eTest, read_access_that_is_not_granted_is_refused) {
  {
    const qv::Reader reader = Open("t5");
    EXPECT_EQ(KindOf([&] { qv::ndef::Type5Tag(reader, Type5Uid(10)).ReadMessage(); }),
              ErrorKind::kNotFormatted);
  }
  const qv::Reader reader = Open("classicblank");
  MifareTag(reader, 16).Format();
  // Sector 1's trailer, written with the transport key B that format left: GPB 44, read access
  // 01 (proprietary).
  const auto card = reader.ListCard();
  ASSERT_TRUE(card.has_value());
  const qv::Reader::CardSerial serial{card->uid[0], card->uid[1], card->uid[2], card->uid[3]};
  reader.MifareAuthKey(QV_MIFARE_KEY_B, qv::ndef::mifare::kTransportKey, 7, serial);
  reader.MifareWrite(
      7, qv::ndef::mifare::Trailer(qv::ndef::mifare::kNdefKey, qv::ndef::mifare::kNdefAccess, 0x44,
                                   qv::ndef::mifare::kTransportKey));
  EXPECT_EQ(KindOf([&] { MifareTag(reader, 16).ReadMessage(); }), ErrorKind::kNotFormatted);
}

// The TEST_P bodies above run only through this instantiation, once for each value of
// BothTransports(), with TransportName supplying the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Transports, NdefE2eTest, BothTransports(), TransportName);

}  // namespace
}  // namespace e2e
