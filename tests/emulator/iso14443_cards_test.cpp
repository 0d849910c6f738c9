// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "card_reader_state.h"
#include "firmware.h"
#include "link/commands.h"
#include "support.h"

namespace qvemu {
namespace {

using test::ask;

namespace cmd = qv::command;

// Takes emulated ISO 14443 cards through search, halt, activation and command exchange and checks
// the replies. A search returns a record that is sent back to activate the card; activation
// returns a five-byte protocol state, and the state loaded in the reader decides which card a
// command reaches. The fixture's reader keeps card states between calls, so the order of calls is
// part of what a test checks. Other tests cover long responses, refused card descriptions, the
// shipped default reader and the family in a search record.
constexpr std::uint8_t kRequest = 0, kWakeUp = 1;

// Two ISO 14443-4 type A cards, a Mifare Classic card without ISO 14443-4, two type B cards.
constexpr const char* kField = R"({"family": "QV7200", "field": [
  {"name": "a1", "type": "iso14443a", "uid": "A1A2A3A4", "frame_size": 16, "fwi": 7,
   "apdu": {"responses": {"00A4000C023F00": "9000", "00B0000000": null,
                          "0000000018000102030405060708090A0B0C0D0E0F101112131415161718": "6161"},
            "default": "6A82"}},
  {"name": "a2", "type": "iso14443a", "uid": "04B1B2B3B4B5B6", "nad": true,
   "apdu": {"responses": {"00A4000C023F00": "9001"}}},
  {"name": "m1", "type": "mifare_classic", "uid": "C1C2C3C4"},
  {"name": "b1", "type": "iso14443b", "uid": "B1B2B3B4", "application_data": "35000000",
   "frame_size": 256, "fwi": 5, "high_bit_rates": true,
   "apdu": {"responses": {"00A4000C023F00": "9002"}}},
  {"name": "b2", "type": "iso14443b", "uid": "B5B6B7B8", "protocol_info": "008173"}]})";

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Payload of a type B search: the mode, then the application family to look for. Family 0 filters
// no card out, so it is the default.
Bytes typeBSearch(std::uint8_t mode, std::uint8_t afi = 0) {
  return {mode, afi, 0x01, 0x00};
}

// Wraps the card commands around a reader with the five cards of kField. A test may replace the
// reader to start afresh; link can stay, because the requests sent through it are complete and
// leave no piece behind.
class Iso14443Cards : public ::testing::Test {
 protected:
  Reply send(std::uint8_t code, Bytes payload = {}) { return ask(*reader, code, payload); }
  // The found card's record (status 0 expected).
  Bytes searchA(std::uint8_t mode = kRequest) { return expectOk(send(cmd::kSearchTypeA, {mode})); }
  Bytes searchB(std::uint8_t mode = kRequest) {
    return expectOk(send(cmd::kSearchTypeB, typeBSearch(mode)));
  }
  // Activates the card of `record` under `cid` and returns its protocol state.
  Bytes activate(const Bytes& record, std::uint8_t cid) {
    Bytes payload = record;
    // The CID shares the type byte with the card family. Setting it with OR works because a card
    // that can be activated has 0 in that nibble.
    payload[0] |= cid;
    return expectOk(send(cmd::kActivateCard, payload));
  }
  // A fatal assertion needs a function that returns nothing, so a wrong status is recorded here
  // and the test goes on with whatever data came.
  static Bytes expectOk(const Reply& reply) {
    EXPECT_EQ(reply.status, status::kOk);
    return reply.data;
  }
  Reply apdu(const std::string& hex) { return send(cmd::kApduPiece, parseHex(hex)); }

  // True when the reader sends nothing back: it waits for a card that does not answer.
  bool unanswered(const std::string& apduHex) {
    const Bytes command = parseHex(apduHex);
    // The frame is written by hand for a raw exchange, whose result can be empty. The length has
    // one byte, so the command may have at most 255.
    Bytes wire{cmd::kApduPiece, static_cast<std::uint8_t>(command.size())};
    wire.insert(wire.end(), command.begin(), command.end());
    return test::exchange(*reader, link, wire).empty();
  }

  std::unique_ptr<EmulatedReader> reader = test::readerFrom(kField);
  RequestAssembler link;
};

TEST_F(Iso14443Cards, EachSearchFindsOneCardAndHaltingItLetsTheNextBeFound) {
  EXPECT_EQ(searchA(), parseHex("10 A1A2A3A4"));
  EXPECT_EQ(send(cmd::kHaltTypeA).status, status::kOk);
  EXPECT_EQ(send(cmd::kHaltTypeA).status, status::kOk)
      << "HLTA has no answer: the reader cannot tell that no card took it";
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6"));
  send(cmd::kHaltTypeA);
  EXPECT_EQ(searchA(), parseHex("11 C1C2C3C4")) << "a Mifare Classic 1K card: family 1";
  send(cmd::kHaltTypeA);
  EXPECT_EQ(send(cmd::kSearchTypeA, {kRequest}).status, status::kNothingPresent);
  send(cmd::kRfField, {0});
  EXPECT_EQ(send(cmd::kHaltTypeA).status, status::kNothingPresent) << "the reader's field is off";
  send(cmd::kRfField, {1});

  EXPECT_EQ(searchB(), parseHex("60 B1B2B3B4 35000000 33 81 51"));
  EXPECT_EQ(send(cmd::kHaltTypeB, parseHex("B5B6B7B8")).status, status::kNothingPresent)
      << "only a card that answered a search halts";
  EXPECT_EQ(send(cmd::kHaltTypeB, parseHex("B1B2B3B4")).status, status::kOk);
  EXPECT_EQ(searchB(), parseHex("60 B5B6B7B8 00000000 00 81 73"));
  send(cmd::kHaltTypeB, parseHex("B5B6B7B8"));
  EXPECT_EQ(send(cmd::kSearchTypeB, typeBSearch(kRequest)).status, status::kNothingPresent);
  // A type B wake-up readies every halted card: after the halt of the one it found, a request
  // finds the next.
  EXPECT_EQ(searchB(kWakeUp), parseHex("60 B1B2B3B4 35000000 33 81 51"));
  send(cmd::kHaltTypeB, parseHex("B1B2B3B4"));
  EXPECT_EQ(searchB(), parseHex("60 B5B6B7B8 00000000 00 81 73"));
}

// ISO 14443-3: the card selected by a search takes the next request as an unexpected command in
// ACTIVE and falls back to IDLE without answering it, so an idle card answers. Anticollision
// picks the first card in field order among those that answer.
TEST_F(Iso14443Cards, RepeatedRequestsWithoutAHaltTakeTurns) {
  EXPECT_EQ(searchA(), parseHex("10 A1A2A3A4"));
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6")) << "a1 kept silent";
  EXPECT_EQ(searchA(), parseHex("10 A1A2A3A4")) << "a2 kept silent, a1 came first of a1 and m1";
  send(cmd::kHaltTypeA);
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6"));
  EXPECT_EQ(searchA(), parseHex("11 C1C2C3C4"));
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6"));

  // A card alone in the field keeps silent once; the reader's repeated request finds it.
  reader = test::readerFrom(R"({"family": "QV7200", "field": [
      {"type": "iso14443a", "uid": "01020304"}]})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(searchA(), parseHex("10 01020304"));
}

// ISO 14443-3: a halted type A card woken by WUPA is READY* and then ACTIVE*; unless it is
// halted or activated, it falls back to HALT, and the cards that answered the wake-up without
// being selected stay halted.
TEST_F(Iso14443Cards, TypeAWakeUpLeavesOnlyTheSelectedHaltedCardAwake) {
  for (int i = 0; i < 3; ++i) {
    searchA();
    send(cmd::kHaltTypeA);
  }
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 A1A2A3A4"));
  EXPECT_EQ(send(cmd::kSearchTypeA, {kRequest}).status, status::kNothingPresent)
      << "a1 left ACTIVE* for HALT, and a2 and m1 stayed halted";
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 A1A2A3A4"));
  send(cmd::kHaltTypeA);
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 A1A2A3A4")) << "each wake-up finds the same card";
  EXPECT_EQ(activate(parseHex("10 A1A2A3A4"), 1), parseHex("10 01 01 07 0C"))
      << "an ACTIVE* card is activated as an ACTIVE one";
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 04B1B2B3B4B5B6")) << "a linked card answers no search";

  // Idle cards answer a wake-up as a request, and an unhalted idle card falls back to IDLE.
  reader = test::readerFrom(kField);
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 A1A2A3A4"));
  EXPECT_EQ(searchA(kRequest), parseHex("10 04B1B2B3B4B5B6"));
  EXPECT_EQ(searchA(kRequest), parseHex("10 A1A2A3A4")) << "a1 fell back to IDLE, not HALT";
}

TEST_F(Iso14443Cards, TypeBHaltEndsTheLinkOfAnActivatedCard) {
  const Bytes b1 = searchB();
  activate(b1, 2);
  EXPECT_EQ(send(cmd::kHaltTypeB, parseHex("B1B2B3B4")).status, status::kOk);
  // Bit 0x10 of the first state byte is the link flag.
  EXPECT_EQ(send(cmd::kReadCardState).data[0] & 0x10, 0) << "the link is closed";
  EXPECT_EQ(apdu("00A4000C023F00").status, status::kNoLink);
  EXPECT_EQ(searchB(), parseHex("60 B5B6B7B8 00000000 00 81 73")) << "b1 is halted";
  EXPECT_EQ(searchB(kWakeUp), b1);
}

TEST_F(Iso14443Cards, TypeBSearchFiltersByApplicationFamily) {
  const struct {
    std::uint8_t afi;
    std::uint8_t status;
  } cases[] = {{0x00, status::kOk},
               {0x30, status::kOk},
               {0x05, status::kNothingPresent},  // sub-family 5 of the proprietary family only
               {0x35, status::kOk},
               {0x36, status::kNothingPresent},
               {0x45, status::kNothingPresent}};
  for (const auto& c : cases) {
    const Reply reply = send(cmd::kSearchTypeB, typeBSearch(kRequest, c.afi));
    EXPECT_EQ(reply.status, c.status) << "AFI " << int(c.afi);
  }
}

// Several payloads lie just outside what is accepted: mode 2 where 0 and 1 exist, CID 15 in 1F
// where ISO 14443-4 ends at 14, and a card state of four bytes instead of five. The commands
// without arguments refuse even a single byte.
TEST_F(Iso14443Cards, MalformedCardCommandsAreRefused) {
  const struct {
    std::uint8_t code;
    Bytes payload;
  } cases[] = {
      {cmd::kSearchTypeA, {}},
      {cmd::kSearchTypeA, {2}},
      {cmd::kSearchTypeB, {0, 0, 1}},
      {cmd::kSearchTypeB, {2, 0, 1, 0}},
      {cmd::kHaltTypeA, {0}},
      {cmd::kHaltTypeB, {1, 2, 3}},
      {cmd::kActivateCard, {}},
      {cmd::kActivateCard, parseHex("1F A1A2A3A4")},
      {cmd::kActivateCard, parseHex("20 A1A2A3A4")},
      {cmd::kActivateCard, Bytes(13, 0x10)},
      {cmd::kLoadCardState, {0x10, 1, 2, 3}},
      {cmd::kReadCardState, {0}},
      {cmd::kEndCardLink, {0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send(c.code, c.payload).status, status::kBadPayload)
        << "command " << int(c.code) << " payload " << toHex(c.payload);
}

TEST_F(Iso14443Cards, ActivationGivesTheProtocolStateAndKeepsCidsApart) {
  const Bytes a1 = searchA();
  EXPECT_EQ(activate(a1, 3), parseHex("10 01 03 07 0C"));  // link, number 1, CID 3, FWI 7, 16 - 4
  // A linked card no longer answers a search; its CID goes to no other card.
  const Bytes a2 = searchA();
  EXPECT_EQ(a2, parseHex("10 04B1B2B3B4B5B6"));
  // Bit 0 of the first byte reflects the card's NAD support. The scenario gives a2 neither FWI nor
  // frame size, so the defaults show: FWI 4 and 128 - 4 = 124, which is 7C.
  EXPECT_EQ(activate(a2, 3), parseHex("11 02 00 04 7C")) << "CID 3 is taken: the lowest free one";
  const Bytes b1 = searchB();
  // The first byte adds up from 80 for type B, 10 for the link and 02 for the high bit rates.
  EXPECT_EQ(activate(b1, 14), parseHex("92 03 0E 05 FC"));  // type B, high bit rates, 256 - 4

  // A card without ISO 14443-4, or one that is not the selected one, is not activated.
  const Bytes m1 = searchA();
  Bytes cid1 = m1;
  cid1[0] |= 1;
  EXPECT_EQ(send(cmd::kActivateCard, cid1).status, status::kNotCapable);
  // a1 is linked since its activation above, and the latest search selected m1 instead.
  EXPECT_EQ(send(cmd::kActivateCard, parseHex("11 A1A2A3A4")).status, status::kNothingPresent);
  EXPECT_EQ(send(cmd::kActivateCard, parseHex("61 B5B6B7B8")).status, status::kNothingPresent)
      << "a type B card must have answered a search first";
}

TEST_F(Iso14443Cards, TheLoadedStateDecidesWhichCardAnApduReaches) {
  // Both cards stay linked at once under different CIDs; a1 and b1 script different answers to the
  // same command, so the answer shows which card was reached.
  const Bytes a1State = activate(searchA(), 1);
  const Bytes b1State = activate(searchB(), 2);
  EXPECT_EQ(send(cmd::kReadCardState).data, b1State) << "the last activation is loaded";
  EXPECT_EQ(apdu("00A4000C023F00").data, parseHex("9002"));

  EXPECT_EQ(send(cmd::kLoadCardState, a1State).status, status::kOk);
  EXPECT_EQ(send(cmd::kReadCardState).data, a1State);
  EXPECT_EQ(apdu("00A4000C023F00").data, parseHex("9000"));
  EXPECT_EQ(apdu("00CA000000").data, parseHex("6A82")) << "the default of a1's script";

  // A state whose activation number is stale names no card: it has no answer.
  Bytes stale = a1State;
  // Byte 1 is the activation number. Two activations have taken place, so 7F belongs to neither.
  stale[1] = 0x7F;
  send(cmd::kLoadCardState, stale);
  EXPECT_TRUE(unanswered("00A4000C023F00"));
  // The reader notices the dead link when the command goes unanswered, not when the state is
  // loaded.
  EXPECT_EQ(send(cmd::kReadCardState).data[0], 0x00) << "the link flag is cleared";
}

// The loaded state carries the reader's ISO 14443-4 block number (byte 0, bit 0x20), which
// toggles with each block exchange of the link; a state from before the last exchanges no longer
// matches the card's block number, and the reader ends the link on that protocol error.
TEST_F(Iso14443Cards, TheBlockNumberOfTheLoadedStateMovesWithEachBlockExchange) {
  const Bytes activated = activate(searchA(), 1);
  EXPECT_EQ(activated, parseHex("10 01 01 07 0C"));
  const auto flags = [&] { return send(cmd::kReadCardState).data.at(0); };
  apdu("00A4000C023F00");
  EXPECT_EQ(flags(), 0x30) << "one command block, one answer";
  const Bytes afterOne = send(cmd::kReadCardState).data;
  apdu("00A4000C023F00");
  EXPECT_EQ(flags(), 0x10);
  // 29 bytes: three pieces of at most 12, so three block exchanges.
  const Bytes command = parseHex("0000000018000102030405060708090A0B0C0D0E0F101112131415161718");
  Bytes wire;
  for (std::size_t at = 0; at < command.size(); at += 12) {
    const std::size_t piece = std::min<std::size_t>(12, command.size() - at);
    wire.push_back(at + piece == command.size() ? cmd::kApduPiece
                                                : (cmd::kApduPiece | cmd::kMoreFollows));
    wire.push_back(static_cast<std::uint8_t>(piece));
    wire.insert(wire.end(), command.begin() + at, command.begin() + at + piece);
  }
  test::exchange(*reader, link, wire);
  EXPECT_EQ(flags(), 0x30);
  EXPECT_EQ(send(cmd::kReadCardState).data, afterOne) << "the same parity as after one exchange";

  // The state of activation is stale now: its block number is the card's own.
  send(cmd::kLoadCardState, activated);
  EXPECT_EQ(apdu("00A4000C023F00").status, status::kNoLink);
  EXPECT_EQ(flags(), 0x00) << "the reader ended the link";
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6")) << "a1 is deselected: halted";
}

TEST_F(Iso14443Cards, ChainedPiecesAreReassembledWithinTheCardsFrameSize) {
  // The scenario gives a1 frames of 16 bytes, of which 4 are overhead.
  activate(searchA(), 0);  // a1: 12 command bytes a piece
  const Bytes command = parseHex("0000000018000102030405060708090A0B0C0D0E0F101112131415161718");
  Bytes wire;
  // Cuts the 30 command bytes into pieces of 12, 12 and 6. The first two carry the more-follows
  // bit and are answered with 7F alone; the third completes the command and brings the card's
  // response.
  for (std::size_t at = 0; at < command.size(); at += 12) {
    const std::size_t piece = std::min<std::size_t>(12, command.size() - at);
    const bool last = at + piece == command.size();
    wire.push_back(last ? cmd::kApduPiece : (cmd::kApduPiece | cmd::kMoreFollows));
    wire.push_back(static_cast<std::uint8_t>(piece));
    wire.insert(wire.end(), command.begin() + at, command.begin() + at + piece);
  }
  const auto sent = test::exchange(*reader, link, wire);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].frames, std::vector<Bytes>{parseHex("7F 00")});
  EXPECT_EQ(sent[1].frames, std::vector<Bytes>{parseHex("7F 00")});
  EXPECT_EQ(sent[2].frames, std::vector<Bytes>{parseHex("00 02 6161")});

  // This command is not in a1's script and gets the default answer; what counts is that the reader
  // lets its length through.
  EXPECT_EQ(apdu("00A4000C023F000000000000").status, status::kOk) << "exactly 12 bytes";
  EXPECT_EQ(apdu("00A4000C023F00000000000000").status, status::kBadPayload)
      << "13 bytes pass the card's frame size";
}

TEST(Iso14443Responses, LongResponseComesInPartsThroughGetResponse) {
  const std::string data(300 * 2, 'A');  // 300 bytes of AA
  auto reader = test::readerFrom(R"({"family": "QV7200", "field": [{"type": "iso14443b",
      "uid": "01020304", "apdu": {"responses": {"00B0000000": ")" +
                                 data + R"(9000"}}}]})");
  Bytes record = ask(*reader, cmd::kSearchTypeB, typeBSearch(kRequest)).data;
  ask(*reader, cmd::kActivateCard, record);
  const Reply first = ask(*reader, cmd::kApduPiece, parseHex("00B0000000"));
  ASSERT_EQ(first.data.size(), 256u);
  EXPECT_EQ(Bytes(first.data.end() - 2, first.data.end()), parseHex("61 2E"));  // 46 waiting
  EXPECT_EQ(ask(*reader, cmd::kReadCardState).data[0], 0x90)
      << "the card's 302 bytes came in two blocks: two block exchanges";
  const Reply some = ask(*reader, cmd::kApduPiece, parseHex("00C0000010"));
  EXPECT_EQ(some.data, concat({Bytes(16, 0xAA), parseHex("61 1E")}));
  EXPECT_EQ(ask(*reader, cmd::kReadCardState).data[0], 0x90)
      << "the reader answers GET RESPONSE from what it holds, with no exchange with the card";
  const Reply rest = ask(*reader, cmd::kApduPiece, parseHex("00C0000000"));
  EXPECT_EQ(rest.data, concat({Bytes(30, 0xAA), parseHex("9000")}));
  EXPECT_EQ(ask(*reader, cmd::kApduPiece, parseHex("00C0000000")).data, parseHex("6D00"))
      << "with nothing waiting, GET RESPONSE goes to the card";

  // A reader without the split passes the response on whole, in two frames.
  reader = test::readerFrom(R"({"family": "QV7200", "split_long_responses": false, "field": [
      {"type": "iso14443b", "uid": "01020304", "apdu": {"responses": {"00B0000000": ")" +
                            data + R"(9000"}}}]})");
  record = ask(*reader, cmd::kSearchTypeB, typeBSearch(kRequest)).data;
  ask(*reader, cmd::kActivateCard, record);
  EXPECT_EQ(ask(*reader, cmd::kApduPiece, parseHex("00B0000000")).data,
            concat({Bytes(300, 0xAA), parseHex("9000")}));
}

TEST_F(Iso14443Cards, ACardThatLeavesTheLinkAnswersNoMore) {
  // Four ways for a linked card to fall silent. The last leaves the card in place and uses the
  // command that a1's script maps to null, which means no answer.
  const struct {
    const char* how;
    std::function<void(EmulatedReader&)> leave;
    const char* command;
  } cases[] = {
      {"taken out", [](EmulatedReader& r) { r.remove("a1"); }, "00A4000C023F00"},
      {"field off", [](EmulatedReader& r) { ask(r, cmd::kRfField, {0}); }, "00A4000C023F00"},
      {"power-down", [](EmulatedReader& r) { ask(r, cmd::kPowerDown); }, "00A4000C023F00"},
      {"mute for this command", [](EmulatedReader&) {}, "00B0000000"},
  };
  for (const auto& c : cases) {
    reader = test::readerFrom(kField);
    activate(searchA(), 4);
    c.leave(*reader);
    // Field off and power-down leave the field off. Switching it on again shows that the lost link
    // does not come back with the field.
    ask(*reader, cmd::kRfField, {1});
    EXPECT_TRUE(unanswered(c.command)) << c.how;
    // Number, CID, FWI and size remain from the activation; the first byte alone changes, from 10
    // to 00, as the link flag goes.
    EXPECT_EQ(send(cmd::kReadCardState).data, parseHex("00 01 04 07 0C")) << c.how;
    // With the flag cleared the reader refuses at once instead of waiting for the card a second
    // time.
    EXPECT_EQ(apdu("00A4000C023F00").status, status::kNoLink) << c.how;
  }
}

TEST_F(Iso14443Cards, ACardBroughtBackStartsIdle) {
  activate(searchA(), 4);
  reader->remove("a1");
  reader->add("a1");
  // The link ended when the card was taken out, and bringing it back does not restore it.
  EXPECT_EQ(send(cmd::kReadCardState).data[0], 0x00);
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6")) << "a2 entered the field before a1 came back";
  send(cmd::kHaltTypeA);
  EXPECT_EQ(searchA(), parseHex("11 C1C2C3C4"));
  send(cmd::kHaltTypeA);
  // a1 now stands behind a2 and m1 in the field order, so it turns up after both have been halted.
  EXPECT_EQ(searchA(), parseHex("10 A1A2A3A4"));
}

TEST_F(Iso14443Cards, EndingTheLinkHaltsTheCard) {
  activate(searchA(), 2);
  EXPECT_EQ(send(cmd::kEndCardLink).status, status::kOk);
  EXPECT_EQ(send(cmd::kReadCardState).data[0], 0x00);
  EXPECT_EQ(send(cmd::kEndCardLink).status, status::kNoLink);
  EXPECT_EQ(apdu("00A4000C023F00").status, status::kNoLink);
  EXPECT_EQ(searchA(), parseHex("10 04B1B2B3B4B5B6")) << "a1 is halted";
  EXPECT_EQ(searchA(kWakeUp), parseHex("10 A1A2A3A4"));
  // The same card under the same CID gets activation number 2, so a state saved from its first
  // activation would no longer match.
  EXPECT_EQ(activate(parseHex("10 A1A2A3A4"), 2), parseHex("10 02 02 07 0C"))
      << "its CID is free again; the activation number moves on";
}

TEST(Iso14443Scenario, MalformedCardsAreRefusedWithAMessage) {
  // Each description breaks a rule: a UID of 5 bytes, for example, a frame size ISO 14443-4 does
  // not define, or a port above 65535. The FWI 260 would become 4 if cut to one byte, so it has to
  // be refused before it is narrowed. protocol_info already contains an FWI and cannot be combined
  // with fwi.
  const char* cards[] = {
      R"({"type": "iso14443a", "uid": "0102030405"})",
      R"({"type": "iso14443a", "uid": "01020304", "frame_size": 100})",
      R"({"type": "iso14443a", "uid": "01020304", "fwi": 15})",
      R"({"type": "iso14443a", "uid": "01020304", "fwi": 260})",
      R"({"type": "iso14443a", "uid": "01020304", "sak": "2000"})",
      R"({"type": "iso14443a", "uid": "01020304", "apdu": {"responses": {"00": 5}}})",
      R"({"type": "iso14443a", "uid": "01020304", "apdu": {"relay": "nowhere"}})",
      R"({"type": "iso14443a", "uid": "01020304", "apdu": {"relay": "127.0.0.1:70000"}})",
      R"({"type": "iso14443b", "uid": "010203"})",
      R"({"type": "iso14443b", "uid": "01020304", "protocol_info": "008171", "fwi": 3})",
      R"({"type": "iso14443b", "uid": "01020304", "application_data": "00"})",
  };
  for (const char* card : cards)
    EXPECT_THROW(test::readerFrom(std::string(R"({"family": "QV7200", "field": [)") + card + "]}"),
                 ScenarioError)
        << card;
}

}  // namespace
}  // namespace qvemu

namespace qvemu {
namespace {

// The shipped demo reader has two ISO 14443-4 cards and a Mifare Classic 1K card in its field.
TEST(Iso14443Scenario, DefaultReaderCardsAnswerAsDocumented) {
  Scenario scenario = loadScenarioFile(std::string(QVEMU_SCENARIO_DIR) + "/default.json");
  // The reader takes over the first description by move, so the scenario is not used after this
  // line.
  EmulatedReader reader(std::move(scenario.readers.at(0)), test::quietTrace());
  const Bytes desfire = ask(reader, cmd::kSearchTypeA, {kRequest}).data;
  EXPECT_EQ(desfire, parseHex("10 04A1B2C3D4E5F6"));
  // The last byte gives the frame size of 64 less 4 bytes of overhead: 60, or 3C.
  EXPECT_EQ(ask(reader, cmd::kActivateCard, desfire).data, parseHex("10 01 00 04 3C"));
  EXPECT_EQ(ask(reader, cmd::kApduPiece, parseHex("00A4000C023F00")).data, parseHex("9000"));
  const Bytes transit = ask(reader, cmd::kSearchTypeB, typeBSearch(kRequest)).data;
  EXPECT_EQ(transit, parseHex("60 5A6B7C8D 00112233 00 21 41"));
  // The record asks for CID 0, which the first card holds, so this one gets CID 1. Its protocol
  // info 21 stands for 32-byte frames, and 32 - 4 = 28 is 1C.
  EXPECT_EQ(ask(reader, cmd::kActivateCard, transit).data, parseHex("90 02 01 04 1C"));
  // The first type A card is linked and stays quiet, which lets the search select the Mifare
  // Classic card that the authentication below needs.
  EXPECT_EQ(ask(reader, cmd::kSearchTypeA, {kRequest}).data, parseHex("11 A1B2C3D4"));
  EXPECT_EQ(ask(reader, cmd::kMifareAuthKey, parseHex("60 A1B2C3D4 FFFFFFFFFFFF 04")).status,
            status::kOk);
}

// The type byte's low nibble names the family from the SAK; a card that can be activated keeps
// it 0, for the CID.
TEST(Iso14443CardFamily, RecordTypeByteTellsTheFamilyFromTheSak) {
  // SAK 28 contains the bit 20 for ISO 14443-4, which outweighs its bit 08, so the family stays 0.
  // The other three cards cannot be activated and get families 2, 3 and 4.
  auto reader = test::readerFrom(R"({"family": "QV7200", "field": [
    {"type": "iso14443a", "uid": "01010101", "sak": "28"},
    {"type": "mifare_classic", "uid": "02020202", "size": "4k"},
    {"type": "iso14443a", "uid": "03030303", "sak": "09"},
    {"type": "iso14443a", "uid": "04040404", "sak": "00"}]})");
  // The records come in field order because each pass ends by halting the card it found.
  for (const char* expected : {"10 01010101", "12 02020202", "13 03030303", "14 04040404"}) {
    EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {kRequest}).data, parseHex(expected));
    ask(*reader, cmd::kHaltTypeA, {});
  }
}

}  // namespace
}  // namespace qvemu
