// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "firmware.h"
#include "support.h"

namespace qvemu {
namespace {

using test::ask;
using test::readerFrom;

// Checks what emulated readers of two families answer to single commands, starting from JSON
// scenarios that list the cards or tags in the field and spares that can be brought in later. Many
// tests ask a fresh reader and compare status or data byte for byte. The scanning tests instead
// keep one reader and collect the values its listener reports, so their steps depend on order:
// field and scan state carry over between commands. The last tests feed the scenario parser input
// it must refuse and files it must load.
constexpr const char* kQv7200 = R"({"family": "QV7200", "version": 263,
  "field": [{"name": "a", "type": "iso14443a", "uid": "04A1B2C3D4E5F6"},
            {"name": "b", "type": "iso14443b", "uid": "1A2B3C4D", "presence": 4660}],
  "spares": [{"name": "c", "type": "iso14443a", "uid": "A1B2C3D4"}]})";

// The tags differ in which bands they hold, so a reply that mixed up tags, band numbers or lengths
// would show. The spare t3 gives neither signal nor bands and so brings out the defaults.
constexpr const char* kQv8800 = R"({"family": "QV8800", "serial_number": "QV8800-12345",
  "field": [{"name": "t1", "type": "qtag", "id": "0A0B0C0D", "signal": 212,
             "bands": {"0": "01020304", "3": "DEAD"}},
            {"name": "t2", "type": "qtag", "id": "11223344", "signal": 140, "bands": {"1": "B0"}}],
  "spares": [{"name": "t3", "type": "qtag", "id": "CAFEF00D"}]})";

TEST(Firmware, IdentityRecordCarriesModelAndVersion) {
  for (const char* scenario : {kQv7200, kQv8800}) {
    auto reader = readerFrom(scenario);
    const Reply reply = ask(*reader, 0);
    ASSERT_EQ(reply.status, status::kOk);
    ASSERT_EQ(reply.data.size(), 13u);
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.begin() + 6),
              familyName(reader->family()));
    // The version sits in bytes 8 and 9, low byte first. The QV8800 scenario sets none, so for
    // that family this checks the default.
    EXPECT_GE(reply.data[8] | reply.data[9] << 8, 7);
  }
  EXPECT_EQ(ask(*readerFrom(kQv7200), 0).data[8], 0x07);  // version 263 = 0x0107, little-endian
  EXPECT_EQ(ask(*readerFrom(kQv7200), 0).data[9], 0x01);
}

TEST(Firmware, InfoOverrideReplacesTheWholeIdentityRecord) {
  // The override has the full 13 bytes of an identity record; a 2-byte one is among the inputs the
  // parser must refuse.
  auto reader =
      readerFrom(R"({"family": "QV7200", "info": "51 56 37 32 30 30 00 00 06 00 00 00 00"})");
  EXPECT_EQ(ask(*reader, 0).data, parseHex("51 56 37 32 30 30 00 00 06 00 00 00 00"));
}

// One row of the status table. The scenario selects the family, because the same code and payload
// can be valid for one family and refused by the other.
struct CommandCase {
  const char* scenario;
  std::uint8_t code;
  Bytes payload;
  std::uint8_t status;
};

// Command 0x03 shows the difference between families: the two bytes 12 34 are accepted by the
// QV7200 and refused by the QV8800, which takes three bytes and wants 08 rather than 07 in front.
TEST(Firmware, StatusOfEachCommandAndPayload) {
  const std::vector<CommandCase> cases{
      {kQv7200, 0x55, {0xAA}, status::kOk},
      {kQv7200, 0x55, {0xAB}, status::kBadPayload},
      {kQv7200, 0x00, {0x01}, status::kBadPayload},
      {kQv7200, 0x01, {}, status::kOk},
      {kQv7200, 0x02, {0x01}, status::kOk},
      {kQv7200, 0x02, {0x02}, status::kBadPayload},
      {kQv7200, 0x02, {}, status::kBadPayload},
      {kQv7200, 0x03, {0x12, 0x34}, status::kOk},
      {kQv7200, 0x03, {0x08, 0x34, 0x12}, status::kBadPayload},
      {kQv7200, 0x04, {}, status::kOk},
      {kQv7200, 0x0C, {}, status::kNotSupported},
      {kQv7200, 0x40, {0x00}, status::kNotSupported},
      {kQv7200, 0x7E, {}, status::kUnknownCommand},
      {kQv8800, 0x03, {0x08, 0x34, 0x12}, status::kOk},
      {kQv8800, 0x03, {0x12, 0x34}, status::kBadPayload},
      {kQv8800, 0x03, {0x07, 0x34, 0x12}, status::kBadPayload},
      {kQv8800, 0x0C, {}, status::kOk},
      {kQv8800, 0x10, {0x26}, status::kNotSupported},
      {kQv8800, 0x40, {0x10}, status::kBadPayload},
      {kQv8800, 0x40, {}, status::kBadPayload},
      {kQv8800, 0x41, {0x00}, status::kBadPayload},
      {kQv8800, 0x33, {}, status::kNotSupported},
  };
  for (const CommandCase& c : cases) {
    // A new reader per row keeps a power-down or a started scan from changing the outcome of later
    // rows.
    auto reader = readerFrom(c.scenario);
    EXPECT_EQ(ask(*reader, c.code, c.payload).status, c.status)
        << familyName(reader->family()) << " command " << int(c.code) << " payload "
        << toHex(c.payload);
  }
}

TEST(Firmware, SerialNumberIsSixteenBytesPaddedWithZeros) {
  const Reply reply = ask(*readerFrom(kQv8800), 12);
  ASSERT_EQ(reply.data.size(), 16u);
  // The length 16 must be given, or the string would end at the first zero: 12 characters of
  // serial number and 4 bytes of padding.
  EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()),
            std::string("QV8800-12345\0\0\0\0", 16));
}

TEST(Qtags, RecordsOfTheThreeQueries) {
  auto reader = readerFrom(kQv8800);
  // Per tag: four id bytes, the signal (212 is D4, 140 is 8C), then length and content of the
  // requested band 0. t2 has no band 0 and reports length 0.
  EXPECT_EQ(ask(*reader, 64, {0x00}).data, parseHex("0A0B0C0D D4 04 01020304  11223344 8C 00"));
  // Here a band count follows the signal, then number, length and content per band: t1 has 02
  // bands, 00 with 4 bytes and 03 with 2.
  EXPECT_EQ(ask(*reader, 65).data,
            parseHex("0A0B0C0D D4 02 00 04 01020304 03 02 DEAD  11223344 8C 01 01 01 B0"));
  // A tag count comes first, and each tag ends in a two-byte band mask, low byte first. Bands 0
  // and 3 give 1 + 8 = 9, sent as 09 00; band 1 gives 02 00.
  EXPECT_EQ(ask(*reader, 66).data, parseHex("02  0A0B0C0D D4 0900  11223344 8C 0200"));
}

TEST(Qtags, RepliesLongerThanOneFrameAreSplit) {
  std::string tags;
  for (int i = 0; i < 12; ++i) {
    // Eight hex digits and the terminating zero.
    char id[9];
    std::snprintf(id, sizeof id, "%08X", i);
    tags += std::string(i ? "," : "") + R"({"type": "qtag", "id": ")" + id +
            R"(", "bands": {"0": "000102030405060708090A0B0C0D0E0F"}})";
  }
  auto reader = readerFrom(R"({"family": "QV8800", "field": [)" + tags + "]}");
  RequestAssembler link;
  const auto sent = test::exchange(*reader, link, Bytes{65, 0});
  ASSERT_EQ(sent.size(), 1u);
  // A tag takes 4 id bytes, signal, band count, band number, length and 16 content bytes, which is
  // 24. The 288 bytes split into 255 and 33.
  ASSERT_EQ(sent[0].frames.size(), 2u);  // 12 tags x 24 bytes = 288 data bytes
  EXPECT_EQ(sent[0].frames[0][0], 0x80);
  EXPECT_EQ(sent[0].frames[1][0], 0x00);
  EXPECT_EQ(test::gather(sent).data.size(), 288u);
}

TEST(Qtags, FieldOffOrEmptyFieldRefusesTheQueries) {
  auto reader = readerFrom(kQv8800);
  ASSERT_EQ(ask(*reader, 2, {0x00}).status, status::kOk);
  // Query 64 needs its band number; without it the status would report a bad payload instead of an
  // empty field.
  for (std::uint8_t code : {64, 65, 66})
    EXPECT_EQ(ask(*reader, code, code == 64 ? Bytes{0} : Bytes{}).status, status::kNothingPresent);
  ASSERT_EQ(ask(*reader, 2, {0x01}).status, status::kOk);
  EXPECT_EQ(ask(*reader, 65).status, status::kOk);

  reader->remove("t1");
  reader->remove("t2");
  EXPECT_EQ(ask(*reader, 66).status, status::kNothingPresent);
  reader->add("t3");
  // t3 had no signal in the scenario and reports the default C8, which is 200, with an empty band
  // mask.
  EXPECT_EQ(ask(*reader, 66).data, parseHex("01 CAFEF00D C8 0000"));
}

// Records what the reader announces. The field is switched off in the set-up so that a test
// decides itself when the cards become visible.
class Scanning : public ::testing::Test {
 protected:
  void SetUp() override {
    reader = readerFrom(kQv7200);
    reader->addListener([this](const Notification& n) { values.push_back(n.value); });
    ask(*reader, 2, {0x00});  // field off: nothing is detected at scan start
  }
  std::unique_ptr<EmulatedReader> reader;
  std::vector<std::uint32_t> values;
};

TEST_F(Scanning, CardsEnteringAreAnnouncedOnlyBetweenStartAndStop) {
  ask(*reader, 2, {0x01});
  // The spare is taken out again so that it is absent when scanning starts and can enter as a new
  // card afterwards.
  reader->add("c");  // not scanning yet
  reader->remove("c");
  EXPECT_TRUE(values.empty());

  ask(*reader, 3, {0x12, 0x34});
  values.clear();  // the cards already present were detected at the start
  reader->add("c");
  // A card without a presence value in the scenario is announced by the hash of its UID.
  const std::uint32_t expected = fnv1a(parseHex("A1B2C3D4"));
  EXPECT_EQ(values, std::vector<std::uint32_t>{expected});

  ask(*reader, 4);
  reader->remove("c");
  reader->add("c");
  EXPECT_EQ(values.size(), 1u);
}

TEST_F(Scanning, StartAndFieldSwitchDetectCardsAlreadyPresent) {
  ask(*reader, 3, {0x00, 0x00});
  EXPECT_TRUE(values.empty()) << "field off hides the cards";
  ask(*reader, 2, {0x01});
  // Both cards are reported in field order: a by the hash of its UID, b by the presence value 4660
  // its scenario sets.
  EXPECT_EQ(values, (std::vector<std::uint32_t>{fnv1a(parseHex("04A1B2C3D4E5F6")), 4660}));
}

TEST_F(Scanning, PowerDownEndsScanningAndSwitchesTheFieldOff) {
  ask(*reader, 2, {0x01});
  ask(*reader, 3, {0x00, 0x00});
  ASSERT_EQ(ask(*reader, 1).status, status::kOk);
  EXPECT_FALSE(reader->state().scanning);
  EXPECT_FALSE(reader->state().rfOn);
  // Starting the scan with the field on has already announced the cards present; they must not
  // count as announcements after power-down.
  values.clear();
  reader->add("c");
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(ask(*reader, 0).status, status::kOk) << "the next command wakes the reader";
}

// The inputs break different rules, among them a tag on a card reader, a tag id of 2 bytes instead
// of 4, a space in a name and a name used twice. Band 16 is one past what the 16-bit band mask can
// show.
TEST(Scenario, MistakesAreReportedNotServed) {
  for (
      const char* bad : {
          R"({"readers": []})",
          R"({"readers": [{"family": "QV9999"}]})",
          R"({"readers": [{"family": "QV7200", "field": [{"type": "qtag", "id": "01020304"}]}]})",
          R"({"readers": [{"family": "QV8800", "field": [{"type": "qtag", "id": "0102"}]}]})",
          R"({"readers": [{"family": "QV8800", "field": [{"type": "qtag", "id": "01020304", "bands": {"16": "00"}}]}]})",
          R"({"readers": [{"family": "QV7200", "field": [{"type": "iso14443a", "uid": "XYZ"}]}]})",
          R"({"readers": [{"family": "QV7200", "name": "a b"}]})",
          R"({"readers": [{"family": "QV7200", "name": "x"}, {"family": "QV8800", "name": "x"}]})",
          R"({"readers": [{"family": "QV7200", "transports": ["bluetooth"]}]})",
          R"({"readers": [{"family": "QV7200", "info": "0102"}]})",
          "not json",
      })
    EXPECT_THROW(parseScenario(bad), ScenarioError) << bad;
}

TEST(Scenario, ShippedScenariosLoad) {
  for (const char* file : {"default.json", "qv7200-usb.json", "qv8800-qtags.json", "empty.json"})
    EXPECT_NO_THROW(loadScenarioFile(std::string(QVEMU_SCENARIO_DIR) + "/" + file)) << file;
}

}  // namespace
}  // namespace qvemu
