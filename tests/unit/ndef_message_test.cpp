// SPDX-License-Identifier: MIT
// NDEF messages: record building and parsing byte for byte, URI/text/MIME records, the message
// TLV and the Type 5 capability container, and every refusal with its kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndef_error_kind.h"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"

namespace {

using qv::ndef::Bytes;
using qv::ndef::ErrorKind;
using qv::ndef::Record;
using qv::ndef::Tnf;
using qv::test::KindOf;

// Holds the NDEF library to hand-written byte sequences in both directions, from single records
// through the message TLV and the capability container to the block writes that update a tag and
// the MAD checksum. Expected bytes are spelled out rather than built with the library, so an error
// shared by builder and parser still shows. Refusals run inside KindOf, whose result is compared
// with an ErrorKind. Of turns literals into type, id and payload bytes, and RecordedArea collects
// block writes in place of a tag. The tests share no state and can run in any order.
Bytes Of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(NdefMessage, short_uri_record_has_the_exact_bytes_and_parses_back) {
  const Bytes message = qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com"));
  Bytes expected{0xD1, 0x01, 0x0C, 'U', 0x04};
  const Bytes rest = Of("example.com");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(message, expected);
  const auto records = qv::ndef::ParseMessage(message);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(qv::ndef::UriOf(records[0]), "https://example.com");
}

TEST(NdefMessage, long_record_ids_and_several_records_round_trip) {
  // 300 bytes exceed what a one-byte payload length can hold, so this record has to use the
  // four-byte form.
  Record big{Tnf::kMime, Of("application/octet-stream"), Of("id1"), Bytes(300, 0xA5)};
  Record empty{Tnf::kEmpty, {}, {}, {}};
  // With no type and no id this becomes a short record of three header bytes (flags, type length,
  // payload length) and three payload bytes. The last check therefore finds its flags six bytes
  // from the end.
  Record unknown{Tnf::kUnknown, {}, {}, {1, 2, 3}};
  const std::vector<Record> records{big, empty, unknown};
  const Bytes message = qv::ndef::BuildMessage(records);
  // First record: MB, IL, long form with a 4-byte payload length of 300.
  EXPECT_EQ(message[0], 0x80 | 0x08 | 0x02);
  // The payload length follows the flags and the type length, most significant byte first: 0x012C
  // is 300. The id length comes after it, at index 6 instead of the index 3 of a short record.
  EXPECT_EQ((Bytes{message.begin() + 2, message.begin() + 6}), (Bytes{0, 0, 0x01, 0x2C}));
  EXPECT_EQ(message[6], 3);  // id length
  EXPECT_EQ(qv::ndef::ParseMessage(message), records);
  // The last record carries ME and no MB.
  EXPECT_EQ(message[message.size() - 3 - 3], 0x40 | 0x10 | 0x05);
}

TEST(NdefMessage, uri_prefixes_take_the_longest_code_and_decode_every_code) {
  struct Case {
    const char* uri;
    std::uint8_t code;
  };
  for (const Case& c :
       {Case{"http://www.a.b", 0x01}, Case{"https://www.a.b", 0x02}, Case{"http://a.b", 0x03},
        Case{"tel:+123", 0x05}, Case{"urn:epc:id:x", 0x1E}, Case{"urn:nfc:x", 0x23},
        Case{"urn:x", 0x13}, Case{"geo:1,2", 0x00}}) {
    const Record record = qv::ndef::MakeUriRecord(c.uri);
    EXPECT_EQ(record.payload[0], c.code) << c.uri;
    EXPECT_EQ(qv::ndef::UriOf(record), c.uri);
  }
  // 0x23 is the last assigned prefix code, so 0x24 is the first reserved one and is refused
  // instead of being read as "no prefix".
  Record reserved{Tnf::kWellKnown, Of("U"), {}, {0x24, 'x'}};
  EXPECT_EQ(KindOf([&] { qv::ndef::UriOf(reserved); }), ErrorKind::kMalformed);
  // A record with this TNF carries the URI in its type field and leaves the payload empty.
  Record absolute{Tnf::kAbsoluteUri, Of("http://a/b"), {}, {}};
  EXPECT_EQ(qv::ndef::UriOf(absolute), "http://a/b");
  // A record of another kind is no error: the caller gets nullopt, while a broken URI record
  // raises kMalformed.
  EXPECT_EQ(qv::ndef::UriOf(qv::ndef::MakeTextRecord({"en", "x", false})), std::nullopt);
}

TEST(NdefMessage, text_records_in_utf8_and_utf16) {
  const Record utf8 = qv::ndef::MakeTextRecord({"en", "h\xC3\xA9llo", false});
  // The status byte 0x02 has bit 7 clear for UTF-8 and the language length in its low six bits.
  EXPECT_EQ(utf8.payload, (Bytes{0x02, 'e', 'n', 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
  EXPECT_EQ(qv::ndef::TextOf(utf8), (qv::ndef::Text{"en", "h\xC3\xA9llo", false}));

  // U+00E9 and U+1F600 (a surrogate pair) in UTF-16, big-endian.
  const Record utf16 = qv::ndef::MakeTextRecord({"de-CH", "\xC3\xA9\xF0\x9F\x98\x80", true});
  // 0x85 is the UTF-16 bit 0x80 plus the five characters of "de-CH". U+1F600 less 0x10000 is
  // 0xF600; its upper ten bits give 0xD800 + 0x3D and its lower ten 0xDC00 + 0x200, hence D8 3D DE
  // 00. No byte-order mark is written.
  EXPECT_EQ(utf16.payload,
            (Bytes{0x85, 'd', 'e', '-', 'C', 'H', 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(qv::ndef::TextOf(utf16)->text, "\xC3\xA9\xF0\x9F\x98\x80");

  // A little-endian byte-order mark is honoured.
  Record le{Tnf::kWellKnown, Of("T"), {}, {0x82, 'e', 'n', 0xFF, 0xFE, 'A', 0x00}};
  // FF FE switches the byte order and is itself dropped from the text. Read big-endian, 'A' 0x00
  // would be U+4100.
  EXPECT_EQ(qv::ndef::TextOf(le)->text, "A");
}

TEST(NdefMessage, bad_text_is_refused) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each payload breaks one rule: five language bytes announced but two present; bit 6 set on an
  // otherwise valid length of 2; half a UTF-16 unit; a high surrogate with no low one after it;
  // and no status byte at all.
  for (const Case& c : {Case{"language past payload", {0x05, 'e', 'n'}},
                        Case{"reserved bit", {0x42, 'e', 'n'}}, Case{"odd utf-16", {0x80, 'A'}},
                        Case{"lone surrogate", {0x80, 0xD8, 0x3D}}, Case{"empty", {}}}) {
    Record record{Tnf::kWellKnown, Of("T"), {}, c.payload};
    EXPECT_EQ(KindOf([&] { qv::ndef::TextOf(record); }), ErrorKind::kMalformed) << c.name;
  }
  // Building reports kInvalidRecord where parsing reports kMalformed, which separates bad caller
  // input from bad tag data. 0xC3 opens a two-byte UTF-8 sequence that is never completed.
  EXPECT_EQ(KindOf([] {
              qv::ndef::MakeTextRecord({"en", "\xC3", false});
            }),
            ErrorKind::kInvalidRecord);
  // The language length has six bits, so 63 is the longest that fits and 64 would spill into the
  // reserved bit.
  EXPECT_EQ(KindOf([] {
              qv::ndef::MakeTextRecord({std::string(64, 'a'), "x", false});
            }),
            ErrorKind::kInvalidRecord);
}

TEST(NdefMessage, malformed_messages_are_refused_with_their_kind) {
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
  };
  // The length 0xFFFFFFFF must be refused without the bounds sum wrapping round in 32 bits. The
  // chunked case (0xB1) also lacks ME, so the table requires the chunk flag to be reported ahead
  // of that. TNF 6 is meant for later chunks and has no place in a first record.
  const Case cases[] = {
      {"payload past end", {0xD1, 0x01, 0x05, 'U', 0x00}, ErrorKind::kMalformed},
      {"long length past end", {0xC1, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'U'}, ErrorKind::kMalformed},
      {"cut header", {0xD1}, ErrorKind::kMalformed},
      {"no MB", {0x51, 0x01, 0x00, 'U'}, ErrorKind::kMalformed},
      {"no ME", {0x91, 0x01, 0x00, 'U'}, ErrorKind::kMalformed},
      {"second MB", {0x91, 0x01, 0x00, 'U', 0xD1, 0x01, 0x00, 'U'}, ErrorKind::kMalformed},
      {"bytes after ME", {0xD1, 0x01, 0x00, 'U', 0x00}, ErrorKind::kMalformed},
      {"chunked", {0xB1, 0x01, 0x00, 'U'}, ErrorKind::kChunked},
      {"empty with a type", {0xD0, 0x01, 0x00, 'U'}, ErrorKind::kMalformed},
      {"well-known without type", {0xD1, 0x00, 0x00}, ErrorKind::kMalformed},
      {"unchanged", {0xD6, 0x00, 0x00}, ErrorKind::kMalformed},
      {"reserved TNF", {0xD7, 0x00, 0x00}, ErrorKind::kMalformed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KindOf([&] { qv::ndef::ParseMessage(c.bytes); }), c.kind) << c.name;
  // No bytes parse to no records without an error, but building a message from no records is
  // refused, so the two directions differ here.
  EXPECT_TRUE(qv::ndef::ParseMessage(Bytes{}).empty());
  EXPECT_EQ(KindOf([] { qv::ndef::BuildMessage(std::span<const Record>{}); }),
            ErrorKind::kInvalidRecord);
  EXPECT_EQ(KindOf([] {
              qv::ndef::BuildMessage(Record{Tnf::kEmpty, {}, {}, {1}});
            }),
            ErrorKind::kInvalidRecord);
}

TEST(NdefTlv, finds_the_message_past_other_tlvs_and_refuses_lengths_past_memory) {
  // NULL, a lock control TLV, then the message TLV and the terminator.
  const Bytes area{0x00, 0x01, 0x03, 0xA0, 0x10, 0x44, 0x03, 0x02, 0xAA, 0xBB, 0xFE, 0x00};
  // The NULL TLV is a single byte without a length. The lock control TLV fills bytes 1 to 5 (tag,
  // length 3, three values), which puts the message TLV at 6 and its message at 6 + 2 = 8.
  const auto found = qv::ndef::FindNdefTlv(area);
  EXPECT_EQ(found.offset, 6u);
  EXPECT_EQ(found.headerLength, 2u);
  EXPECT_EQ(found.messageLength, 2u);

  // A length byte of 0xFF announces a two-byte big-endian length, here 0x0100 or 256, with one
  // byte left in the area.
  const Bytes longForm{0x03, 0xFF, 0x01, 0x00, 0x00};
  EXPECT_EQ(KindOf([&] { qv::ndef::FindNdefTlv(longForm); }), ErrorKind::kLengthPastMemory);
  EXPECT_EQ(KindOf([] {
              qv::ndef::FindNdefTlv(Bytes{0x03, 0x05, 0x00});
            }),
            ErrorKind::kLengthPastMemory);
  // A message tag without its length byte counts as a length problem, not as an unformatted tag.
  EXPECT_EQ(KindOf([] { qv::ndef::FindNdefTlv(Bytes{0x03}); }), ErrorKind::kLengthPastMemory);
  // The search ends at the terminator 0xFE, so the message TLV behind it is not found.
  EXPECT_EQ(KindOf([] {
              qv::ndef::FindNdefTlv(Bytes{0xFE, 0x03, 0x00});
            }),
            ErrorKind::kNotFormatted);
  EXPECT_EQ(KindOf([] { qv::ndef::FindNdefTlv(Bytes{0x00, 0x00}); }), ErrorKind::kNotFormatted);
}

TEST(NdefTlv, encodes_short_and_long_lengths_and_refuses_what_does_not_fit) {
  EXPECT_EQ(qv::ndef::EncodeNdefTlv(Bytes{0xAA}, 8), (Bytes{0x03, 0x01, 0xAA, 0xFE}));
  // Exactly full: no room for the terminator, which is then left out.
  EXPECT_EQ(qv::ndef::EncodeNdefTlv(Bytes{0xAA}, 3), (Bytes{0x03, 0x01, 0xAA}));
  // 255 is the first length that needs the long form, because 0xFF in the one-byte field is the
  // marker for it.
  const Bytes tlv = qv::ndef::EncodeNdefTlv(Bytes(255, 1), 300);
  EXPECT_EQ((Bytes{tlv.begin(), tlv.begin() + 4}), (Bytes{0x03, 0xFF, 0x00, 0xFF}));
  EXPECT_EQ(tlv.size(), 4u + 255 + 1);
  // Tag, length and ten message bytes need 12 bytes, one more than the capacity.
  EXPECT_EQ(KindOf([] { qv::ndef::EncodeNdefTlv(Bytes(10, 1), 11); }), ErrorKind::kTooLarge);
}

TEST(Type5Container, parses_versions_access_and_sizes) {
  // 0x40 holds major version 1 in its top two bits and open access in its low ones. The size byte
  // counts units of eight bytes: 0x0E is 14, so 112 bytes.
  const auto cc = qv::ndef::ParseType5Container(Bytes{0xE1, 0x40, 0x0E, 0x01});
  EXPECT_EQ(cc.size, 4u);
  EXPECT_EQ(cc.dataAreaBytes, 112u);
  EXPECT_TRUE(cc.multipleBlockRead);
  EXPECT_EQ(qv::ndef::ParseType5Container(Bytes{0xE1, 0x43, 0x0E, 0x00}).writeAccess, 3);
  // A size byte of 0 moves the size into the last two bytes of an eight-byte container: 0x0100 is
  // 256 units, or 2048 bytes.
  const auto large = qv::ndef::ParseType5Container(Bytes{0xE2, 0x40, 0x00, 0x00, 0, 0, 0x01, 0x00});
  EXPECT_EQ(large.size, 8u);
  EXPECT_EQ(large.dataAreaBytes, 2048u);
  EXPECT_EQ(KindOf([] {
              qv::ndef::ParseType5Container(Bytes{0xE1, 0x80, 0x0E, 0x00});
            }),
            ErrorKind::kUnsupportedVersion);
  EXPECT_EQ(KindOf([] {
              qv::ndef::ParseType5Container(Bytes{0x00, 0x40, 0x0E, 0x00});
            }),
            ErrorKind::kNotFormatted);
  // 0x0D stands for 13 * 8 = 104 bytes, less than the 112 passed in, so the argument is not the
  // data area size that parsing reports.
  EXPECT_EQ(qv::ndef::BuildType5Container(112, true), (Bytes{0xE1, 0x40, 0x0D, 0x01}));
}

}  // namespace

namespace {

// The writes a block-memory tag receives, recorded in order.
struct RecordedArea {
  // The writer does not apply blocks to this area, so a test that needs the resulting memory
  // replays the writes onto a copy.
  Bytes area;
  std::vector<std::pair<std::size_t, Bytes>> writes{};
  qv::ndef::BlockWriter writer() {
    // The lambda holds this object by pointer, so the object must outlive the writer and stay
    // where it is. The span's bytes are copied because they are needed after the call returns.
    return [this](std::size_t block, std::span<const std::uint8_t> data) {
      writes.emplace_back(block, Bytes(data.begin(), data.end()));
    };
  }
};

TEST(NdefArea, message_is_written_with_its_length_zeroed_first_and_set_last) {
  RecordedArea tag{Bytes(16, 0)};
  const Bytes message{1, 2, 3, 4, 5};
  qv::ndef::WriteMessageInArea(tag.area, 4, message, tag.writer());
  // 03 05, five message bytes and FE make eight bytes, or two blocks. The third write repeats
  // block 0 with the real length.
  ASSERT_EQ(tag.writes.size(), 3u);
  EXPECT_EQ(tag.writes[0], (std::pair<std::size_t, Bytes>{0, {0x03, 0x00, 1, 2}}));
  EXPECT_EQ(tag.writes[1], (std::pair<std::size_t, Bytes>{1, {3, 4, 5, 0xFE}}));
  EXPECT_EQ(tag.writes[2], (std::pair<std::size_t, Bytes>{0, {0x03, 0x05, 1, 2}}));

  // A write cut after any step leaves either the old state or an empty message.
  Bytes cut = tag.area;
  // Replays the first two writes, which is the state just before the length is set.
  for (std::size_t step = 0; step < 2; ++step)
    std::copy(tag.writes[step].second.begin(), tag.writes[step].second.end(),
              cut.begin() + static_cast<std::ptrdiff_t>(tag.writes[step].first * 4));
  EXPECT_TRUE(qv::ndef::MessageInArea(cut).empty());
}

TEST(NdefArea, rewrite_keeps_the_tlvs_before_the_message_and_refuses_before_writing) {
  // A lock control TLV sits before the message TLV, which starts inside block 1.
  RecordedArea tag{{0x01, 0x03, 0xA0, 0x10, 0x44, 0x03, 0x01, 0xAA, 0xFE, 0, 0, 0}};
  // The message TLV starts at offset 5, the second byte of block 1. Whole blocks are written, so
  // 0x44, the end of the lock control TLV, must go back unchanged, and block 0 is not touched.
  qv::ndef::WriteMessageInArea(tag.area, 4, Bytes{0xBB, 0xCC}, tag.writer());
  ASSERT_EQ(tag.writes.size(), 3u);
  EXPECT_EQ(tag.writes[0].first, 1u);
  EXPECT_EQ(tag.writes[0].second, (Bytes{0x44, 0x03, 0x00, 0xBB}));
  EXPECT_EQ(tag.writes[2].second, (Bytes{0x44, 0x03, 0x02, 0xBB}));

  // Two header bytes and seven message bytes need 9 of the 8 available. The size is checked before
  // the length is zeroed, so the tag keeps its old message.
  RecordedArea small{Bytes(8, 0)};
  EXPECT_EQ(
      KindOf([&] { qv::ndef::WriteMessageInArea(small.area, 4, Bytes(7, 1), small.writer()); }),
      ErrorKind::kTooLarge);
  EXPECT_TRUE(small.writes.empty());
}

}  // namespace

namespace {

TEST(MifareMad, crc_of_a_full_ndef_mad_is_the_known_value) {
  // A MAD with info byte 01 and the NDEF id 03E1 for all fifteen sectors has CRC 14.
  Bytes mad{0x01};
  // Appends the id as 03 E1 for each sector, giving 1 + 15 * 2 = 31 bytes under the checksum.
  for (int i = 0; i < 15; ++i) mad.insert(mad.end(), {0x03, 0xE1});
  EXPECT_EQ(qv::ndef::mifare::MadCrc(mad), 0x14);
}

}  // namespace
