// SPDX-License-Identifier: MIT
// Type 2 tags served through the reader's block commands: memory as delivered, READ of four
// pages with its roll-over, COMPATIBILITY WRITE, lock bits, the one-time programmable
// capability container, and the firmware choice that turns the service off.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cards/type2_tag.h"
#include "firmware.h"
#include "link/commands.h"
#include "support.h"

namespace qvemu {
namespace {

using test::ask;

namespace cmd = qv::command;

// The tag's NAK, as the reader reports it (docs/emulator.md).
constexpr std::uint8_t kNak = 0x12;

const Bytes kPage = parseHex("11223344");

Bytes sixteen(const Bytes& first4) {
  Bytes data = first4;
  data.resize(16, 0xEE);  // only the first four bytes are written
  return data;
}

class Type2 : public ::testing::Test {
 public:
  void use(const std::string& tag, const std::string& readerKeys = "") {
    reader =
        test::readerFrom(R"({"family": "QV7200", )" + readerKeys + R"("field": [)" + tag + "]}");
    search();
  }
  void search() { ASSERT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).status, status::kOk); }
  Reply read(std::uint8_t page) { return ask(*reader, cmd::kMifareRead, {page}); }
  Bytes readPage(std::uint8_t page) {
    const Bytes data = read(page).data;
    return data.size() < 4 ? data : Bytes(data.begin(), data.begin() + 4);
  }
  std::uint8_t write(std::uint8_t page, const Bytes& first4) {
    Bytes payload{page};
    const Bytes data = sixteen(first4);
    payload.insert(payload.end(), data.begin(), data.end());
    return ask(*reader, cmd::kMifareWrite, payload).status;
  }
  // A write the tag refuses, and the search that finds the tag again after its NAK.
  void expectNak(std::uint8_t page, const Bytes& data) {
    EXPECT_EQ(write(page, data), kNak) << "page " << int(page);
    search();
  }

  std::unique_ptr<EmulatedReader> reader;
};

constexpr const char* kNtag213 =
    R"({"name": "t", "type": "type2", "model": "ntag213", "uid": "04112233445566"})";

TEST_F(Type2, Ntag213IsListedAndReadsAsDelivered) {
  reader = test::readerFrom(std::string(R"({"family": "QV7200", "field": [)") + kNtag213 + "]}");
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).data, parseHex("14 04112233445566"));
  // UID0-2 and BCC0 (88 ^ 04 ^ 11 ^ 22), UID3-6, BCC1 (33 ^ 44 ^ 55 ^ 66), the internal byte,
  // open static lock bytes, the capability container, a Lock Control TLV and an empty NDEF TLV.
  EXPECT_EQ(read(0).data, parseHex("041122BF 33445566 44480000 E1101200"));
  EXPECT_EQ(read(4).data, parseHex("0103A00C 3403 00FE 00000000 00000000"));
  // The dynamic lock bytes, CFG0 and CFG1, then the password and its acknowledge read as zeros.
  EXPECT_EQ(read(40).data, parseHex("000000BD 040000FF 00050000 00000000"));
}

TEST_F(Type2, ReadRollsOverToPageZeroAndRefusesPagesBeyondTheMemory) {
  struct Case {
    const char* model;
    std::uint8_t last;
  };
  for (const Case& c :
       {Case{"ultralight", 15}, Case{"ultralight_ev1_20", 19}, Case{"ultralight_ev1_41", 40},
        Case{"ntag213", 44}, Case{"ntag215", 134}, Case{"ntag216", 230}}) {
    SCOPED_TRACE(c.model);
    use(std::string(R"({"type": "type2", "uid": "04010203040506", "model": ")") + c.model + "\"}");
    const Reply end = read(static_cast<std::uint8_t>(c.last - 1));
    ASSERT_EQ(end.status, status::kOk);
    EXPECT_EQ(Bytes(end.data.begin() + 8, end.data.end()), parseHex("0401028F 03040506"));
    EXPECT_EQ(read(static_cast<std::uint8_t>(c.last + 1)).status, kNak);
    // The NAK sent the tag back to idle: nothing is selected until a search.
    EXPECT_EQ(read(0).status, status::kNothingPresent);
    search();
    EXPECT_EQ(read(0).status, status::kOk);
  }
}

TEST_F(Type2, CompatibilityWriteWritesTheFirstFourBytesOfSixteen) {
  use(kNtag213);
  EXPECT_EQ(write(7, kPage), status::kOk);
  EXPECT_EQ(read(6).data, parseHex("00000000 11223344 00000000 00000000"));
  EXPECT_EQ(write(39, kPage), status::kOk);
  // Pages the tag refuses: the UID, beyond the memory; a payload without 16 bytes is the
  // reader's refusal.
  for (std::uint8_t page : {0, 1, 45, 255}) expectNak(page, kPage);
  EXPECT_EQ(ask(*reader, cmd::kMifareWrite, parseHex("07 11223344")).status, status::kBadPayload);
  EXPECT_EQ(readPage(0), parseHex("041122BF"));
}

TEST_F(Type2, StaticLockBitsMakePagesReadOnlyAndBlockLockingBitsFreezeThem) {
  use(kNtag213);
  // Bytes 0-1 of page 2 stay; lock byte 0 bit 4 locks page 4, lock byte 1 bit 7 page 15.
  EXPECT_EQ(write(2, parseHex("FFFF1080")), status::kOk);
  EXPECT_EQ(readPage(2), parseHex("44481080"));
  expectNak(4, kPage);
  expectNak(15, kPage);
  EXPECT_EQ(write(5, kPage), status::kOk);
  // Bits are only set: a write of zeros unlocks nothing.
  EXPECT_EQ(write(2, parseHex("00000000")), status::kOk);
  EXPECT_EQ(readPage(2), parseHex("44481080"));
  // BL 9-4 freezes the lock bits of pages 4 to 9: page 5's bit cannot be set any more, page
  // 10's still can.
  EXPECT_EQ(write(2, parseHex("00000200")), status::kOk);
  EXPECT_EQ(write(2, parseHex("00002004")), status::kOk);
  EXPECT_EQ(readPage(2), parseHex("44481284"));
  EXPECT_EQ(write(5, kPage), status::kOk);
  expectNak(10, kPage);
}

TEST_F(Type2, CapabilityContainerIsOneTimeProgrammable) {
  use(R"({"type": "type2", "model": "ultralight", "uid": "04010203040506"})");
  EXPECT_EQ(readPage(3), parseHex("00000000"));
  EXPECT_EQ(write(3, parseHex("E1100600")), status::kOk);
  EXPECT_EQ(write(3, parseHex("0000000F")), status::kOk);
  EXPECT_EQ(write(3, parseHex("00000000")), status::kOk);
  EXPECT_EQ(readPage(3), parseHex("E110060F"));
  // Lock bit L-CC makes it read-only.
  EXPECT_EQ(write(2, parseHex("00000800")), status::kOk);
  expectNak(3, parseHex("00000010"));
  EXPECT_EQ(readPage(3), parseHex("E110060F"));
}

TEST_F(Type2, DynamicLockBitsLockGroupsOfPagesAsEachModelCodesThem) {
  struct Case {
    const char* model;
    std::uint8_t lockPage;
    std::uint8_t lastLocked;  // by lock bit 0, from page 16
  };
  for (const Case& c : {Case{"ultralight_ev1_41", 36, 17}, Case{"ntag213", 40, 17},
                        Case{"ntag215", 130, 31}, Case{"ntag216", 226, 31}}) {
    SCOPED_TRACE(c.model);
    use(std::string(R"({"type": "type2", "uid": "04010203040506", "model": ")") + c.model + "\"}");
    EXPECT_EQ(write(c.lockPage, parseHex("01000000")), status::kOk);
    expectNak(16, kPage);
    expectNak(c.lastLocked, kPage);
    EXPECT_EQ(write(static_cast<std::uint8_t>(c.lastLocked + 1), kPage), status::kOk);
    // Block-locking bit 0 freezes lock bit 1 (the pages after lock bit 0's), which stays clear.
    EXPECT_EQ(write(c.lockPage, parseHex("00000100")), status::kOk);
    EXPECT_EQ(write(c.lockPage, parseHex("02000000")), status::kOk);
    EXPECT_EQ(write(static_cast<std::uint8_t>(c.lastLocked + 1), kPage), status::kOk);
    EXPECT_EQ(readPage(c.lockPage).at(0), 0x01);
  }
}

TEST_F(Type2, ConfigurationLockKeepsCfgPagesAndThePasswordReadsAsZeros) {
  use(kNtag213);
  EXPECT_EQ(write(43, parseHex("12345678")), status::kOk);
  EXPECT_EQ(readPage(43), parseHex("00000000"));
  EXPECT_EQ(write(41, parseHex("040000FF")), status::kOk);
  EXPECT_EQ(write(42, parseHex("40050000")), status::kOk);  // CFGLCK
  expectNak(41, parseHex("04000004"));
  expectNak(42, parseHex("00050000"));
  EXPECT_EQ(write(43, parseHex("12345678")), status::kOk);
}

TEST_F(Type2, ScenarioNdefAndLockedTags) {
  use(R"({"type": "type2", "model": "ntag215", "uid": "04010203040506",
          "ndef": {"message": "D1010355046162"}, "locked": true})");
  EXPECT_EQ(read(3).data, parseHex("E1103E0F 0307D101 03550461 62FE0000"));
  EXPECT_EQ(readPage(2), parseHex("0448FFFF"));
  EXPECT_EQ(readPage(130), parseHex("FF00 0F BD"));
  for (std::uint8_t page : {3, 4, 15, 16, 129}) expectNak(page, kPage);
}

TEST_F(Type2, FirmwareWithoutTheServiceRefusesTheTagAsToday) {
  use(kNtag213, R"("type2_block_commands": false, )");
  EXPECT_EQ(read(0).status, status::kNotCapable);
  EXPECT_EQ(write(4, kPage), status::kNotCapable);
  // The value commands never serve a Type 2 tag.
  use(kNtag213);
  EXPECT_EQ(ask(*reader, cmd::kMifareInitValue, parseHex("04 00000000")).status,
            status::kNotCapable);
}

TEST_F(Type2, PagesImageGivesTheUidAndIsSaved) {
  Bytes image = parseHex("041122BF 33445566 44480000 E1100600");
  image.resize(16 * 4, 0x5A);
  use(R"({"type": "type2", "model": "ultralight", "pages": ")" + toHex(image, false) + "\"}");
  EXPECT_EQ(ask(*reader, cmd::kHaltTypeA, {}).status, status::kOk);
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {1}).data, parseHex("14 04112233445566"));
  EXPECT_EQ(write(4, kPage), status::kOk);
  test::TempDirectory directory;
  const std::string path = directory.path() + "/tag.bin";
  reader->state().field.present().at(0).card->saveImage(path);
  std::ifstream in(path, std::ios::binary);
  const Bytes saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  image[16] = 0x11, image[17] = 0x22, image[18] = 0x33, image[19] = 0x44;
  EXPECT_EQ(saved, image);
  // The saved dump loads as an "image".
  use(R"({"type": "type2", "model": "ultralight", "image": ")" + path + "\"}");
  EXPECT_EQ(read(4).data, Bytes(image.begin() + 16, image.begin() + 32));
}

TEST(Type2Scenario, MalformedTagsAreRefused) {
  Bytes badCheck(16 * 4, 0);
  const std::vector<std::string> tags{
      R"({"type": "type2", "model": "ntag214", "uid": "04010203040506"})",
      R"({"type": "type2", "uid": "01020304"})",
      R"({"type": "type2", "model": "ultralight", "pages": "00"})",
      R"({"type": "type2", "model": "ultralight", "pages": ")" + toHex(badCheck, false) + "\"}",
      R"({"type": "type2", "model": "ultralight", "uid": "04010203040506",
               "ndef": {"message": ")" +
          std::string(2 * 46, 'A') + "\"}}",
  };
  for (const std::string& tag : tags)
    EXPECT_THROW(test::readerFrom(R"({"family": "QV7200", "field": [)" + tag + "]}"), ScenarioError)
        << tag;
}

// The demo reader's Type 2 tags: a blank NTAG213, an NTAG215 with a URI, a read-only tag.
TEST(Type2Scenario, DefaultReaderHoldsBlankNdefAndLockedTags) {
  Scenario scenario = parseScenario(defaultScenarioJson());
  EmulatedReader reader(std::move(scenario.readers.at(0)), test::quietTrace());
  const auto& present = reader.state().field.present();
  auto tag = [&](const char* name) {
    for (const FieldObject& object : present)
      if (object.name == name) return object.card;
    return std::shared_ptr<Card>();
  };
  auto* blank = cardAs<Type2Tag>(tag("blank-tag"));
  auto* uri = cardAs<Type2Tag>(tag("uri-tag"));
  auto* locked = cardAs<Type2Tag>(tag("locked-tag"));
  ASSERT_TRUE(blank && uri && locked);
  EXPECT_EQ(Bytes(blank->memory().begin() + 12, blank->memory().begin() + 24),
            parseHex("E1101200 0103A00C 340300FE"));
  EXPECT_EQ(Bytes(uri->memory().begin() + 12, uri->memory().begin() + 19),
            parseHex("E1103E00 0316D1"));
  EXPECT_EQ(locked->memory().at(15), 0x0F);
  // The message replaced the NTAG213's Lock Control TLV and empty message.
  EXPECT_EQ(Bytes(locked->memory().begin() + 16, locked->memory().begin() + 19),
            parseHex("0317D1"));
  EXPECT_EQ(Bytes(locked->memory().begin() + 41, locked->memory().begin() + 48),
            parseHex("FE000000000000"));
  for (unsigned page = 3; page < 40; ++page) EXPECT_TRUE(locked->locked(page)) << page;
}

}  // namespace
}  // namespace qvemu
