// SPDX-License-Identifier: MIT
// ISO 15693 tags in the QV7200's field: the raw request frames of commands 53 and 54, and the
// structured commands 48 to 52 carried out on the same tags.
#include <gtest/gtest.h>

#include "firmware.h"
#include "support.h"
#include "tags/iso15693_tag.h"

namespace qvemu {
namespace {

using test::ask;
using test::readerFrom;

// Tag a: E004010012345678, low UID nibble 8. Tag b: E007000011223340, low nibble 0 (slot 0 of
// a sixteen-slot inventory). On the link UIDs travel least significant byte first.
constexpr const char* kUidA = "78563412000104E0";
constexpr const char* kUidB = "40332211000007E0";
// Tag c starts among the spares and no test adds it to the field, so a request addressed to this
// UID stands for a well-formed UID that nobody answers.
constexpr const char* kUidSpare = "0100000000000CE0";

// The numbers here are decimal and the expected frames hexadecimal: DSFID 17 is 11, AFI 34 is 22
// and AFI 53 is 35. The last block is 1B on a (28 blocks) and 3F on b (64). Blocks hold four
// bytes; those past the given memory read as zero, and the DSFID and IC reference left out for b
// read as 00.
constexpr const char* kTwoTags = R"({"family": "QV7200",
  "field": [{"name": "a", "type": "iso15693", "uid": "E004010012345678", "blocks": 28,
             "dsfid": 17, "afi": 34, "ic_reference": 9, "memory": "00010203 10111213 20212223"},
            {"name": "b", "type": "iso15693", "uid": "E007000011223340", "blocks": 64,
             "afi": 53, "memory": "B0B0B0B0", "locked_blocks": [0]}],
  "spares": [{"name": "c", "type": "iso15693", "uid": "E00C000000000001"}]})";

// The frames put spaces between fields as they please, since parseHex accepts both "00 B0B0B0B0"
// and fully spaced bytes.
Bytes hex(const std::string& text) {
  return parseHex(text);
}

// GoogleTest builds a new fixture for each test, so locks, writes and tag states never leak
// between tests. Within one test they do carry over, and the order of requests matters.
class Iso15693 : public ::testing::Test {
 protected:
  std::unique_ptr<EmulatedReader> reader = readerFrom(kTwoTags);

  // One raw request frame, given in hex with UIDs spliced in, through command 54.
  Reply air(const std::string& request) { return ask(*reader, 54, hex(request)); }
  // Searches just the objects now in the field, so it throws for a tag that has been removed. Call
  // it again after a remove and add instead of keeping the reference.
  const iso15693::Tag& tag(const std::string& name) {
    for (const FieldObject& object : reader->state().field.present())
      if (object.name == name) return *cardAs<iso15693::Tag>(object.card);
    throw std::logic_error("no tag " + name);
  }
};

// Flags 22 combine the high data rate (02) with the address flag (20), so the frame is flags,
// command code, UID, parameters. Tests that need other flags, such as 62 with the option flag,
// spell the frame out.
std::string addressed(const char* code, const char* uid, const std::string& params = "") {
  return std::string("22 ") + code + " " + uid + " " + params;
}

// In a raw frame a tag's own error is still an answer: the status is kOk and the answer begins
// with 01, as in "01 12". Other statuses mean that no single answer was delivered.
struct AirCase {
  std::string request;
  std::uint8_t status;
  std::string answer;
};

// Runs the rows in order against the same reader, so a row may rely on what earlier rows wrote or
// locked. The answer is compared only when kOk is expected; for other statuses the third field is
// ignored.
void expectAnswers(const std::vector<AirCase>& cases,
                   const std::function<Reply(const std::string&)>& send) {
  for (const AirCase& c : cases) {
    const Reply reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status == status::kOk) {
      EXPECT_EQ(reply.data, hex(c.answer)) << c.request;
    }
  }
}

TEST_F(Iso15693, SingleSlotInventoryAnswersTheTagsMatchingMaskAndAfi) {
  // An inventory answer is a flags byte, the DSFID and the UID: 00, then 11 for a and 00 for b.
  const std::string a = std::string("00 11 ") + kUidA;
  const std::string b = std::string("00 00 ") + kUidB;
  // Flags 26 ask for one slot, 36 adds an AFI byte before the mask length, and 06 asks for sixteen
  // slots. The mask length counts bits, low byte first: 0C 78 06 is the twelve-bit mask 678, which
  // ends a's UID, while 07 makes it 778. Length 41 is 65 bits, one more than a UID has, so it
  // meets silence although all nine mask bytes are there. AFI 02 does not match a's 22: an equal
  // low nibble is not enough.
  expectAnswers(
      {
          {"26 01 00", status::kCollision, ""},
          {"26 01 08 78", status::kOk, a},
          {"26 01 08 40", status::kOk, b},
          {"26 01 04 08", status::kOk, a},  // four mask bits
          {"26 01 0C 78 06", status::kOk, a},
          {"26 01 0C 78 07", status::kNothingPresent, ""},
          {std::string("26 01 40 ") + kUidB, status::kOk, b},
          {"26 01 08 55", status::kNothingPresent, ""},
          {"36 01 22 00", status::kOk, a},  // AFI 22 exactly
          {"36 01 30 00", status::kOk, b},  // family 3, every subfamily
          {"36 01 02 00", status::kNothingPresent, ""},
          {"36 01 00 00", status::kCollision, ""},    // AFI 00 asks every tag
          {"06 01 00", status::kOk, b},               // sixteen slots: slot 0 only
          {"26 01 08", status::kNothingPresent, ""},  // mask cut short: silence
          {"26 01 41 00 00 00 00 00 00 00 00 00", status::kNothingPresent, ""},
      },
      [&](const std::string& r) { return air(r); });
}

TEST_F(Iso15693, QuietTagHearsOnlyAddressedRequestsUntilSelectOrReset) {
  EXPECT_EQ(air(addressed("02", kUidA)).status, status::kNothingPresent)
      << "no tag answers a stay quiet";
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kQuiet);
  // With both tags ready this same request collides, so a single clean answer shows that a kept
  // silent.
  EXPECT_EQ(air("26 01 00").data, hex(std::string("00 00 ") + kUidB)) << "a no longer answers";
  EXPECT_EQ(air("02 20 00").data, hex("00 B0B0B0B0")) << "only b hears a non-addressed read";
  // The address flag with a's own UID still gets through to a quiet tag, and reading does not wake
  // it: the select that follows starts from quiet.
  EXPECT_EQ(air(addressed("20", kUidA, "01")).data, hex("00 10111213"));

  EXPECT_EQ(air(addressed("25", kUidA)).data, hex("00"));  // quiet to selected
  // Flags 12 carry the select flag in place of a UID, so b, which is merely ready, stays out of it
  // and no collision arises.
  EXPECT_EQ(air("12 20 02").data, hex("00 20212223")) << "select mode reaches a";
  // Tag a hears a select carrying another UID and gives up its own selection, which keeps at most
  // one tag selected.
  EXPECT_EQ(air(addressed("25", kUidB)).data, hex("00"));
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady) << "selecting b deselects a";
  // Reset to ready sent in select mode reaches b alone and ends its selection, which leaves the
  // next select-mode read without a listener.
  EXPECT_EQ(air("12 26").data, hex("00"));
  EXPECT_EQ(tag("b").state(), iso15693::TagState::kReady);
  EXPECT_EQ(air("12 20 00").status, status::kNothingPresent) << "nothing is selected now";
}

// ISO 15693-3: a stay quiet is never answered, not even with an error when a tag cannot take it
// (not addressed, select flag, parameters); such a one changes nothing.
TEST_F(Iso15693, StayQuietIsNeverAnswered) {
  // The tags are not reset between rows, so the state checks after each request also guard the
  // starting point of the next one. The last row is well formed but names a tag outside the field.
  for (const std::string& request : {std::string("02 02"), std::string("12 02"),
                                     addressed("02", kUidA, "00"), addressed("02", kUidSpare)}) {
    EXPECT_EQ(air(request).status, status::kNothingPresent) << request;
    EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady) << request;
    EXPECT_EQ(tag("b").state(), iso15693::TagState::kReady) << request;
  }
  // The reader's own stay quiet cannot tell whether a tag heard it: it reports it sent.
  EXPECT_EQ(ask(*reader, 49, hex(std::string("00 ") + kUidSpare)).data, hex("00"));
  // Command 2 switches the field: 00 turns it off, 01 turns it on again.
  ask(*reader, 2, {0x00});
  EXPECT_EQ(ask(*reader, 49, hex(std::string("00 ") + kUidA)).status, status::kNothingPresent)
      << "with the field off";
}

TEST_F(Iso15693, FieldCycleAndLeavingTheFieldMakeTagsReady) {
  // One tag is made quiet and the other selected, so the field cycle has to clear both states that
  // differ from ready.
  air(addressed("02", kUidA));
  air(addressed("25", kUidB));
  ask(*reader, 2, {0x00});
  EXPECT_EQ(air("26 01 00").status, status::kNothingPresent) << "no tag is powered";
  ask(*reader, 2, {0x01});
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady);
  EXPECT_EQ(tag("b").state(), iso15693::TagState::kReady);

  air(addressed("02", kUidA));
  // Here the field stays on; leaving it is what makes the tag forget that it was quiet. The state
  // can be read only after the add, since tag() throws while a is away.
  reader->remove("a");
  reader->add("a");
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady);
}

TEST_F(Iso15693, BlockReadWriteAndLockAnswers) {
  // Multi-block requests give the count less one: "06 01" writes blocks 6 and 7, and "04 03" asks
  // about blocks 4 to 7, of which 6 is locked, hence 00 00 01 00. Option flag 40, as in 62, puts a
  // lock byte before each block. The write to 5 and 6 is refused as a whole because 6 is locked,
  // so 5 keeps CAFEF00D. A read of three blocks from 1A would end at 1C, one past the end, and is
  // refused too.
  expectAnswers(
      {
          {addressed("21", kUidA, "05 CAFEF00D"), status::kOk, "00"},
          {addressed("20", kUidA, "05"), status::kOk, "00 CAFEF00D"},
          {"42 20 05", status::kCollision, ""},  // non-addressed, both tags answer
          {addressed("24", kUidA, "06 01 11111111 22222222"), status::kOk, "00"},
          {addressed("23", kUidA, "05 02"), status::kOk, "00 CAFEF00D 11111111 22222222"},
          {"42 23 05 00", status::kCollision, ""},
          {addressed("22", kUidA, "06"), status::kOk, "00"},
          {addressed("21", kUidA, "06 00000000"), status::kOk, "01 12"},
          {addressed("24", kUidA, "05 01 00000000 00000000"), status::kOk, "01 12"},
          {addressed("20", kUidA, "05"), status::kOk, "00 CAFEF00D"},  // nothing written
          {addressed("22", kUidA, "06"), status::kOk, "01 11"},
          {std::string("62 20 ") + kUidA + " 06", status::kOk, "00 01 11111111"},
          {std::string("62 23 ") + kUidA + " 05 01", status::kOk, "00 00 CAFEF00D 01 11111111"},
          {addressed("2C", kUidA, "04 03"), status::kOk, "00 00 00 01 00"},
          {addressed("2C", kUidB, "00 00"), status::kOk, "00 01"},     // locked in the scenario
          {addressed("20", kUidA, "1B"), status::kOk, "00 00000000"},  // the last block
          {addressed("20", kUidA, "1C"), status::kOk, "01 10"},
          {addressed("23", kUidA, "1A 02"), status::kOk, "01 10"},
          {addressed("21", kUidA, "1C 00000000"), status::kOk, "01 10"},
          {addressed("22", kUidA, "1C"), status::kOk, "01 10"},
          {addressed("2C", kUidA, "00 1C"), status::kOk, "01 10"},
      },
      [&](const std::string& r) { return air(r); });
  // Looks at the memory directly: the refused writes left block 6 as it was when it was locked.
  EXPECT_EQ(tag("a").block(6), hex("11111111"));
}

// AFI and DSFID follow the same rules, so one loop drives both; the member pointer picks the
// getter that shows what the tag really stores.
TEST_F(Iso15693, AfiAndDsfidWriteThenLock) {
  struct Lockable {
    const char* write;
    const char* lock;
    std::uint8_t (iso15693::Tag::*value)() const;
  };
  for (const Lockable& l :
       {Lockable{"27", "28", &iso15693::Tag::afi}, Lockable{"29", "2A", &iso15693::Tag::dsfid}}) {
    // 5A differs from both starting values (22 and 11), so the check that follows cannot pass on
    // an ignored write.
    EXPECT_EQ(air(addressed(l.write, kUidA, "5A")).data, hex("00"));
    EXPECT_EQ((tag("a").*l.value)(), 0x5A);
    EXPECT_EQ(air(addressed(l.lock, kUidA)).data, hex("00"));
    // After the lock a write gets error 12 and a second lock error 11, and the stored value must
    // still be 5A, not A5.
    EXPECT_EQ(air(addressed(l.write, kUidA, "A5")).data, hex("01 12"));
    EXPECT_EQ(air(addressed(l.lock, kUidA)).data, hex("01 11"));
    EXPECT_EQ((tag("a").*l.value)(), 0x5A);
  }
}

TEST_F(Iso15693, SystemInformationDescribesTheTag) {
  // After flags 00 and information flags 0F come UID, DSFID, AFI, block count less one, block size
  // less one and IC reference. For a that gives 11 22 1B 03 09, with 1B for 28 blocks and 03 for
  // four bytes.
  EXPECT_EQ(air(addressed("2B", kUidA)).data,
            hex(std::string("00 0F ") + kUidA + " 11 22 1B 03 09"));
  EXPECT_EQ(air(addressed("2B", kUidB)).data,
            hex(std::string("00 0F ") + kUidB + " 00 35 3F 03 00"));
}

// A tag of the scenario sends only the system information fields its flags name, and has the
// block size and the optional commands of its layout.
TEST(Iso15693Layout, TheScenarioChoosesInformationFieldsBlockSizeAndMultipleReads) {
  const auto reader = readerFrom(R"({"family": "QV7200",
    "field": [{"name": "t", "type": "iso15693", "uid": "E004010012345678", "blocks": 8,
               "block_size": 8, "dsfid": 17, "afi": 34, "ic_reference": 9,
               "info_flags": 12, "read_multiple": false,
               "memory": "0001020304050607 1011121314151617"}]})");
  auto air = [&](const std::string& request) { return ask(*reader, 54, hex(request)).data; };
  EXPECT_EQ(air(addressed("2B", kUidA)), hex(std::string("00 0C ") + kUidA + " 07 07 09"));
  EXPECT_EQ(air(addressed("20", kUidA, "01")), hex("00 1011121314151617"));
  EXPECT_EQ(air(addressed("23", kUidA, "00 01")), hex("01 01"));        // not supported
  EXPECT_EQ(air(addressed("21", kUidA, "01 CAFEF00D")), hex("01 02"));  // half a block
  EXPECT_EQ(air(addressed("21", kUidA, "01 CAFEF00DDEADBEEF")), hex("00"));
  EXPECT_EQ(air(addressed("20", kUidA, "01")), hex("00 CAFEF00DDEADBEEF"));
  // The DSFID stays the tag's, in its inventory answer, though the system information omits it.
  EXPECT_EQ(air("26 01 00"), hex(std::string("00 11 ") + kUidA));
}

TEST_F(Iso15693, MalformedOrUnknownRequests) {
  // A tag answers a faulty request with an error only if the request reaches it. A foreign or
  // truncated UID therefore meets silence, while the non-addressed select draws an error from both
  // tags, and those two answers collide.
  expectAnswers(
      {
          {addressed("A5", kUidA, "04"), status::kOk, "01 01"},  // not supported
          {addressed("20", kUidA), status::kOk, "01 02"},        // block number missing
          {addressed("21", kUidA, "01 0102"), status::kOk, "01 02"},
          {addressed("24", kUidA, "01 01 01020304"), status::kOk, "01 02"},
          {std::string("2A 20 ") + kUidA + " 01", status::kOk, "01 03"},  // extension
          {std::string("32 20 ") + kUidA + " 01", status::kOk, "01 02"},  // both modes
          {addressed("20", kUidSpare, "01"), status::kNothingPresent, ""},
          {"22 20 78 56", status::kNothingPresent, ""},          // UID cut short
          {addressed("01", kUidA, "00"), status::kOk, "01 02"},  // no inventory flag
          {"02 25", status::kCollision, ""},                     // a select must be addressed
      },
      [&](const std::string& r) { return air(r); });
  // A frame needs at least flags and a command code, as in "12 26". Shorter ones are refused as a
  // bad payload, not reported as an empty field.
  for (const Bytes& tooShort : {Bytes{}, Bytes{0x02}}) {
    EXPECT_EQ(ask(*reader, 53, tooShort).status, status::kBadPayload);
    EXPECT_EQ(ask(*reader, 54, tooShort).status, status::kBadPayload);
  }
  EXPECT_EQ(ask(*reader, 53, hex(addressed("20", kUidA, "00"))).data, hex("00 00010203"))
      << "53 carries frames as 54 does";
}

TEST_F(Iso15693, AnswersLongerThanTheReplyCapacityAreRefused) {
  // 3E asks for 63 blocks: 252 bytes and the flags byte make 253, which fits. One block more makes
  // 257.
  EXPECT_EQ(air(addressed("23", kUidB, "00 3E")).data.size(), 1u + 63 * 4);
  EXPECT_EQ(air(addressed("23", kUidB, "00 3F")).status, status::kBadPayload);  // 257 bytes
}

// Structured commands.

Bytes structured(const std::string& head, const char* uid, const std::string& tail) {
  return hex(head + " " + uid + " " + tail);
}

TEST_F(Iso15693, InventoryListsEveryTagThatIsNotQuiet) {
  const Bytes both = hex(std::string("00 11 ") + kUidA + " 00 00 " + kUidB);
  // The payload is an AFI, with 00 for all, and a slot count of sixteen (10) or one (01). Both
  // list the two tags, although a raw one-slot inventory collides: the reader sorts out the
  // collisions itself.
  EXPECT_EQ(ask(*reader, 48, {0x00, 0x10}).data, both);
  EXPECT_EQ(ask(*reader, 48, {0x00, 0x01}).data, both);
  // AFI 30 takes in all of family 3 and so finds b's 35; 31 asks for another subfamily and finds
  // nothing.
  EXPECT_EQ(ask(*reader, 48, {0x30, 0x10}).data, hex(std::string("00 00 ") + kUidB)) << "AFI";
  EXPECT_EQ(ask(*reader, 48, {0x31, 0x10}).status, status::kNothingPresent);
  ask(*reader, 49, structured("00", kUidB, ""));
  EXPECT_EQ(ask(*reader, 48, {0x00, 0x10}).data, hex(std::string("00 11 ") + kUidA));
  // In turn: slot count missing, a slot count other than 01 or 10, and a byte too many.
  for (const Bytes& bad : {Bytes{0x00}, Bytes{0x00, 0x02}, Bytes{0x00, 0x10, 0x00}})
    EXPECT_EQ(ask(*reader, 48, bad).status, status::kBadPayload) << toHex(bad);
  ask(*reader, 2, {0x00});
  EXPECT_EQ(ask(*reader, 48, {0x00, 0x10}).status, status::kNothingPresent);
}

// The reader does not cut its list at what the host takes in one reply; the reply's frames carry
// every tag.
TEST(Iso15693Inventory, ListsEveryTagPastWhatOneHostReplyHolds) {
  std::string tags;
  for (int i = 0; i < 27; ++i) {
    // Sixteen hex digits and the terminating null. The loop counter fills the last UID byte, so
    // each tag can be told apart by it.
    char uid[17];
    std::snprintf(uid, sizeof uid, "E0040000000000%02X", i);
    tags += std::string(i ? "," : "") + R"({"type": "iso15693", "uid": ")" + uid + R"("})";
  }
  auto reader = readerFrom(R"({"family": "QV7200", "field": [)" + tags + "]}");
  const Reply reply = ask(*reader, 48, {0x00, 0x10});
  // 27 entries of ten bytes each. This has to be an ASSERT, because the loop below indexes up to
  // byte 262 and must not run on a shorter reply.
  ASSERT_EQ(reply.data.size(), 270u);
  // UIDs arrive low byte first, so offset 2 of an entry, after flags and DSFID, is the byte that
  // holds the counter.
  for (int i = 0; i < 27; ++i) EXPECT_EQ(reply.data[10 * i + 2], i) << "the field's order";
}

TEST_F(Iso15693, TagControlOperations) {
  EXPECT_EQ(ask(*reader, 49, structured("00", kUidA, "")).data, hex("00"));  // stay quiet
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kQuiet);
  EXPECT_EQ(ask(*reader, 49, structured("01", kUidA, "")).data, hex("00"));  // select
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kSelected);
  EXPECT_EQ(ask(*reader, 49, structured("01", kUidA, "")).status, 1) << "already selected";
  EXPECT_EQ(ask(*reader, 49, structured("03", kUidB, "")).status, status::kNothingPresent)
      << "b is not the selected tag";
  // Deselect needs no UID, as it goes to whichever tag is selected. It leaves a ready, not quiet,
  // and a repeat finds no selected tag.
  EXPECT_EQ(ask(*reader, 49, {0x03}).data, hex("00"));  // deselect
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady);
  EXPECT_EQ(ask(*reader, 49, {0x03}).status, status::kNothingPresent);

  ask(*reader, 49, structured("00", kUidA, ""));
  ask(*reader, 49, structured("00", kUidB, ""));
  // With a UID, operation 02 resets that tag and leaves b quiet; without one it resets the whole
  // field. Several tags hear the second form, yet the reader reports plain success and no
  // collision.
  EXPECT_EQ(ask(*reader, 49, structured("02", kUidA, "")).data, hex("00"));  // one tag
  EXPECT_EQ(tag("a").state(), iso15693::TagState::kReady);
  EXPECT_EQ(tag("b").state(), iso15693::TagState::kQuiet);
  EXPECT_EQ(ask(*reader, 49, {0x02}).data, hex("00"));  // every tag, quiet ones too
  EXPECT_EQ(tag("b").state(), iso15693::TagState::kReady);

  // Stay quiet and select cannot do without a UID, 04 is no operation, and the last payload cuts
  // the UID short.
  for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{0x01}, Bytes{0x04}, hex("00 0102")})
    EXPECT_EQ(ask(*reader, 49, bad).status, status::kBadPayload) << toHex(bad);
  EXPECT_EQ(ask(*reader, 49, structured("01", kUidSpare, "")).status, status::kNothingPresent);
  reader->remove("a");
  reader->remove("b");
  EXPECT_EQ(ask(*reader, 49, {0x02}).status, status::kNothingPresent);
}

// The payload is operation, address mode, UID for mode 02, then parameters. Mode 00 is
// non-addressed and 01 goes to the selected tag; neither takes a UID.
TEST_F(Iso15693, DataControlOperations) {
  EXPECT_EQ(ask(*reader, 50, structured("00 02", kUidA, "61")).data, hex("00"));  // write AFI
  EXPECT_EQ(ask(*reader, 50, structured("01 02", kUidA, "62")).data, hex("00"));  // DSFID
  // The tag's leading flags byte is dropped on success, so the data begins at 0F. DSFID 62 comes
  // before AFI 61, the reverse of the order in which they were written.
  EXPECT_EQ(ask(*reader, 50, structured("05 02", kUidA, "")).data,
            hex(std::string("0F ") + kUidA + " 62 61 1B 03 09"));  // system information
  EXPECT_EQ(ask(*reader, 50, structured("02 02", kUidA, "")).data, hex("00"));  // lock AFI
  EXPECT_EQ(ask(*reader, 50, structured("04 02", kUidA, "")).data, hex("00"));  // lock DSFID
  // Unlike a raw frame, a structured command turns the tag's refusal into a status of its own, and
  // still hands over the tag's error bytes.
  const Reply refused = ask(*reader, 50, structured("00 02", kUidA, "63"));
  EXPECT_EQ(refused.status, status::kTagError);
  EXPECT_EQ(refused.data, hex("01 12"));
  EXPECT_EQ(ask(*reader, 50, structured("04 02", kUidA, "")).data, hex("01 11"));

  EXPECT_EQ(ask(*reader, 50, structured("03 02", kUidA, "02")).data, hex("00"));  // lock block 2
  EXPECT_EQ(ask(*reader, 52, structured("00 02", kUidA, "02 01020304")).status, status::kTagError);

  // With b quiet, a is the sole listener for non-addressed requests; otherwise the next request
  // would collide.
  ask(*reader, 49, structured("00", kUidB, ""));
  // Byte 0 is the information flags, so byte 1 is the lowest UID byte, 78 for a.
  EXPECT_EQ(ask(*reader, 50, hex("05 00")).data.at(1), 0x78) << "non-addressed: the only tag";
  ask(*reader, 49, structured("01", kUidA, ""));
  EXPECT_EQ(ask(*reader, 50, hex("03 01 05")).data, hex("00")) << "the selected tag";
  EXPECT_TRUE(tag("a").blockLocked(5));
  // Mode 00 still reaches a while it is selected: the refusal comes from its locked AFI.
  EXPECT_EQ(ask(*reader, 50, hex("00 00 44")).status, status::kTagError) << "AFI is locked";

  // In turn: UID missing, unknown operation, AFI value missing, a parameter that lock AFI does not
  // take, unknown address mode, UID cut short.
  for (const char* bad : {"00 02", "06 00", "00 00", "02 00 01", "05 03", "05 02 0102"})
    EXPECT_EQ(ask(*reader, 50, hex(bad)).status, status::kBadPayload) << bad;
}

TEST_F(Iso15693, ReadFormsAndAddressModes) {
  // Forms 00 and 01 read one block, 02 and 03 a range given as first block and count less one; 01
  // and 03 put a lock byte before each block. Form 01 carries a count byte as well, and 01 there
  // is refused. The lock bytes count towards the reply size: 64 plain blocks make 256 bytes and
  // pass, while 33 asks for 52 blocks of five bytes, 260 in all, and is refused.
  expectAnswers(
      {
          {std::string("00 02 ") + kUidA + " 01", status::kOk, "10111213"},
          {std::string("01 02 ") + kUidA + " 01 00", status::kOk, "00 10111213"},
          {std::string("02 02 ") + kUidA + " 00 02", status::kOk, "00010203 10111213 20212223"},
          {std::string("03 02 ") + kUidB + " 00 01", status::kOk, "01 B0B0B0B0 00 00000000"},
          {std::string("02 02 ") + kUidB + " 00 3F", status::kOk,
           "B0B0B0B0" + std::string(63 * 8, '0')},  // 64 blocks: 256 bytes
          {std::string("03 02 ") + kUidB + " 00 33", status::kBadPayload, ""},
          {std::string("01 02 ") + kUidA + " 01 01", status::kBadPayload, ""},
          {std::string("00 02 ") + kUidA + " 01 00", status::kBadPayload, ""},
          {std::string("02 02 ") + kUidA + " 01", status::kBadPayload, ""},
          {std::string("04 02 ") + kUidA + " 01 00", status::kBadPayload, ""},
          {std::string("00 02 ") + kUidA + " 1C", status::kTagError, ""},
          {std::string("00 02 ") + kUidSpare + " 01", status::kNothingPresent, ""},
          {"00 02 7856 01", status::kBadPayload, ""},
          {"00 00 01", status::kCollision, ""},
          {"00 01 01", status::kNothingPresent, ""},  // nothing selected
          {"00 07 01", status::kBadPayload, ""},
      },
      [&](const std::string& r) { return ask(*reader, 51, hex(r)); });
}

TEST_F(Iso15693, WriteFormsAndAddressModes) {
  // Form 00 writes one block, form 01 a range with its count less one. The data must fill the
  // blocks exactly: a byte too few or too many is a bad payload. A write the tag itself turns
  // down, to b's locked block 0 or past a's last block 1B, is a tag error.
  expectAnswers(
      {
          {std::string("00 02 ") + kUidA + " 03 A0A1A2A3", status::kOk, "00"},
          {std::string("01 02 ") + kUidA + " 04 01 B0B1B2B3 C0C1C2C3", status::kOk, "00"},
          {std::string("00 02 ") + kUidB + " 00 01020304", status::kTagError, ""},
          {std::string("01 02 ") + kUidA + " 04 01 B0B1B2B3", status::kBadPayload, ""},
          {std::string("00 02 ") + kUidA + " 03 A0A1A2", status::kBadPayload, ""},
          {std::string("00 02 ") + kUidA + " 03 A0A1A2A3 A4", status::kBadPayload, ""},
          {std::string("02 02 ") + kUidA + " 03 A0A1A2A3", status::kBadPayload, ""},
          {std::string("01 02 ") + kUidA + " 1B 01 00000000 00000000", status::kTagError, ""},
          {"00 00 03 01020304", status::kCollision, ""},
      },
      [&](const std::string& r) { return ask(*reader, 52, hex(r)); });
  // The non-addressed write reached both tags before their answers collided.
  EXPECT_EQ(ask(*reader, 51, structured("02 02", kUidA, "03 02")).data,
            hex("01020304 B0B1B2B3 C0C1C2C3"));
  EXPECT_EQ(tag("b").block(3), hex("01020304"));

  ask(*reader, 49, structured("01", kUidB, ""));
  EXPECT_EQ(ask(*reader, 52, hex("00 01 01 D0D1D2D3")).data, hex("00")) << "the selected tag";
  EXPECT_EQ(tag("b").block(1), hex("D0D1D2D3"));
}

TEST(Iso15693Scenario, DefaultScenarioHoldsTheDocumentedTags) {
  // Takes the built-in scenario, not kTwoTags, so a change to the default tags, their order or
  // their DSFIDs has to be matched here.
  Scenario scenario = parseScenario(defaultScenarioJson());
  EmulatedReader reader(std::move(scenario.readers.at(0)), test::quietTrace());
  const Bytes label = hex("78563412000104E0");
  const Bytes shelf = hex("44332211000007E0");
  Bytes both = hex("00 00");
  both.insert(both.end(), label.begin(), label.end());
  both.insert(both.end(), {0x00, 0x01});
  both.insert(both.end(), shelf.begin(), shelf.end());
  // The NDEF-formatted poster answers too.
  both.insert(both.end(), {0x00, 0x00});
  const Bytes poster = hex("88776655000104E0");
  both.insert(both.end(), poster.begin(), poster.end());
  EXPECT_EQ(ask(reader, 48, {0x00, 0x10}).data, both);

  // Form 02, address mode 02, blocks 0 to 3: four blocks of four bytes give the sixteen characters
  // of the label text.
  Bytes readLabel = hex("02 02");
  readLabel.insert(readLabel.end(), label.begin(), label.end());
  readLabel.insert(readLabel.end(), {0x00, 0x03});
  const Bytes text = ask(reader, 51, readLabel).data;
  EXPECT_EQ(std::string(text.begin(), text.end()), "QVLIB-LABEL-0001");
  // Option flag 40 within 62 adds the lock byte, here 01, ahead of the data, which is ASCII
  // "SHLF".
  EXPECT_EQ(ask(reader, 54, hex("62 20 44332211000007E0 00")).data, hex("00 01 53484C46"))
      << "shelf's block 0 is locked";
}

TEST(Iso15693Scenario, MalformedTagsAreRefused) {
  for (
      const char* tag : {
          R"({"type": "iso15693", "uid": "E0040100123456"})",
          R"({"type": "iso15693", "uid": "D004010012345678"})",
          R"({"type": "iso15693", "uid": "E004010012345678", "blocks": 0})",
          R"({"type": "iso15693", "uid": "E004010012345678", "blocks": 257})",
          R"({"type": "iso15693", "uid": "E004010012345678", "blocks": 1, "memory": "0102030405"})",
          R"({"type": "iso15693", "uid": "E004010012345678", "blocks": 2, "locked_blocks": [2]})",
          R"({"type": "iso15693", "uid": "E004010012345678", "afi": 256})",
          R"({"type": "iso15693", "uid": "E004010012345678", "dsfid": "01"})",
          R"({"type": "iso15693", "uid": "E004010012345678", "info_flags": 16})",
          R"({"type": "iso15693", "uid": "E004010012345678", "block_size": 0})",
          R"({"type": "iso15693", "uid": "E004010012345678", "block_size": 33})",
      }) {
    const std::string scenario =
        std::string(R"({"readers": [{"family": "QV7200", "field": [)") + tag + "]}]}";
    EXPECT_THROW(parseScenario(scenario), ScenarioError) << tag;
  }
}

}  // namespace
}  // namespace qvemu
