// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "firmware.h"
#include "link/commands.h"
#include "qvemu/emulator.h"
#include "support.h"

namespace qvemu {
namespace {

using test::ask;

namespace cmd = qv::command;

constexpr std::uint8_t kKeyA = 0x60, kKeyB = 0x61;
constexpr std::uint8_t kIncrement = 0xC1, kDecrement = 0xC0, kRestore = 0xC2;
const Bytes kTransportKey = parseHex("FFFFFFFFFFFF");
const Bytes kSerial = parseHex("C1C2C3C4");

// Refusals of the card (documented in docs/emulator.md).
constexpr std::uint8_t kAuthFailed = 0x10, kNotAuthenticated = 0x11, kDenied = 0x12,
                       kNotValue = 0x13, kNoSuchBlock = 0x14, kOutOfRange = 0x15;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes le32(std::int32_t value) {
  Bytes out;
  appendLe32(out, static_cast<std::uint32_t>(value));
  return out;
}

class MifareClassic : public ::testing::Test {
 public:
  void SetUp() override { select(); }

  void select() { ASSERT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).status, status::kOk); }
  std::uint8_t authenticate(std::uint8_t block, std::uint8_t keyType = kKeyA,
                            const Bytes& key = kTransportKey, const Bytes& serial = kSerial) {
    return ask(*reader, cmd::kMifareAuthKey, concat({{keyType}, serial, key, {block}})).status;
  }
  std::uint8_t authenticateStored(std::uint8_t block, std::uint8_t keyType, std::uint8_t number) {
    return ask(*reader, cmd::kMifareAuthStoredKey, concat({{keyType}, kSerial, {number, block}}))
        .status;
  }
  Reply read(std::uint8_t block) { return ask(*reader, cmd::kMifareRead, {block}); }
  std::uint8_t write(std::uint8_t block, const Bytes& data) {
    return ask(*reader, cmd::kMifareWrite, concat({{block}, data})).status;
  }
  std::uint8_t value(std::uint8_t operation, std::uint8_t block, std::uint8_t to,
                     std::int32_t operand) {
    return ask(*reader, cmd::kMifareValueOperation, concat({{operation, block, to}, le32(operand)}))
        .status;
  }
  std::uint8_t initValue(std::uint8_t block, std::int32_t initial) {
    return ask(*reader, cmd::kMifareInitValue, concat({{block}, le32(initial)})).status;
  }
  // The value a block holds as a value block: bytes 0-3, little-endian.
  std::int32_t valueIn(std::uint8_t block) {
    const Bytes data = read(block).data;
    return static_cast<std::int32_t>(data.at(0) | data.at(1) << 8 | data.at(2) << 16 |
                                     static_cast<std::uint32_t>(data.at(3)) << 24);
  }

  std::unique_ptr<EmulatedReader> reader = test::readerFrom(R"({"family": "QV7200", "field": [
      {"name": "m", "type": "mifare_classic", "uid": "C1C2C3C4"}]})");
};

TEST_F(MifareClassic, TransportConfigurationReadsAndWritesButHidesKeyA) {
  EXPECT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(read(4).data, Bytes(16, 0));
  const Bytes data = parseHex("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(write(5, data), status::kOk);
  EXPECT_EQ(read(5).data, data);
  EXPECT_EQ(read(7).data, parseHex("000000000000 FF078069 FFFFFFFFFFFF"));
  EXPECT_EQ(write(6, Bytes(15, 0)), status::kBadPayload);

  EXPECT_EQ(authenticate(0), status::kOk);
  EXPECT_EQ(read(0).data, parseHex("C1C2C3C4 04 08 0400 0000000000000000"));  // UID BCC SAK ATQA
  EXPECT_EQ(write(0, Bytes(16, 0)), kDenied);
  EXPECT_EQ(read(1).status, status::kNothingPresent) << "a refusal ends the card's selection";
  EXPECT_EQ(authenticate(1), status::kOk) << "the reader selects the card by its serial again";
  EXPECT_EQ(read(4).status, kNotAuthenticated) << "another sector";
}

TEST(MifareClassicAuthentication, RefusedWithTheRightCode) {
  const struct {
    const char* what;
    std::uint8_t command;
    Bytes payload;
    std::uint8_t status;
  } cases[] = {
      {"wrong key", cmd::kMifareAuthKey, parseHex("60 C1C2C3C4 FFFFFFFFFFFE 04"), kAuthFailed},
      {"serial of no card", cmd::kMifareAuthKey, parseHex("60 C1C2C3C5 FFFFFFFFFFFF 04"),
       status::kNothingPresent},
      {"wrong key B", cmd::kMifareAuthKey, parseHex("61 C1C2C3C4 FFFFFFFFFFFE 04"), kAuthFailed},
      {"unknown key type", cmd::kMifareAuthKey, parseHex("62 C1C2C3C4 FFFFFFFFFFFF 04"),
       status::kBadPayload},
      {"block beyond 1K", cmd::kMifareAuthKey, parseHex("60 C1C2C3C4 FFFFFFFFFFFF 40"),
       kNoSuchBlock},
      {"short", cmd::kMifareAuthKey, parseHex("60 C1C2C3C4 FFFFFFFFFFFF"), status::kBadPayload},
      {"stored key 31", cmd::kMifareAuthStoredKey, parseHex("60 C1C2C3C4 1F 04"), status::kOk},
      {"stored key 32", cmd::kMifareAuthStoredKey, parseHex("60 C1C2C3C4 20 04"),
       status::kBadPayload},
      {"store key 32", cmd::kMifareSaveKey, parseHex("60 20 FFFFFFFFFFFF"), status::kBadPayload},
      {"store key type 0", cmd::kMifareSaveKey, parseHex("00 00 FFFFFFFFFFFF"),
       status::kBadPayload},
  };
  for (const auto& c : cases) {
    auto reader = test::readerFrom(R"({"family": "QV7200", "field": [
        {"type": "mifare_classic", "uid": "C1C2C3C4"}]})");
    ask(*reader, cmd::kSearchTypeA, {0});
    EXPECT_EQ(ask(*reader, c.command, c.payload).status, c.status) << c.what;
  }
}

constexpr const char* kIsoAndMifare = R"({"family": "QV7200", %s "field": [
    {"name": "iso", "type": "iso14443a", "uid": "01020304"},
    {"name": "m", "type": "mifare_classic", "uid": "C1C2C3C4"}]})";

std::unique_ptr<EmulatedReader> isoAndMifare(bool authenticationSelects) {
  char scenario[512];
  std::snprintf(scenario, sizeof scenario, kIsoAndMifare,
                authenticationSelects ? "" : R"("mifare_auth_selects": false,)");
  return test::readerFrom(scenario);
}

// The strict firmware: Mifare commands reach only the card that the last search selected.
TEST(MifareClassicSelection, StrictReaderNeedsTheSearchedMifareCard) {
  auto reader = isoAndMifare(false);
  const Bytes auth = parseHex("60 C1C2C3C4 FFFFFFFFFFFF 04");
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNothingPresent);
  ask(*reader, cmd::kSearchTypeA, {0});
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNotCapable);
  ask(*reader, cmd::kHaltTypeA);
  ask(*reader, cmd::kSearchTypeA, {0});
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk);
  ask(*reader, cmd::kSearchTypeA, {0});  // m again (iso is halted): a new session
  EXPECT_EQ(ask(*reader, cmd::kMifareRead, {4}).status, kNotAuthenticated);
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNothingPresent)
      << "the card's refusal ended its selection";
  ask(*reader, cmd::kSearchTypeA, {0});
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, parseHex("60 C1C2C3C5 FFFFFFFFFFFF 04")).status,
            kAuthFailed)
      << "the serial goes into the authentication as given";
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNothingPresent)
      << "the failure sent the card back to idle: it must be searched again";
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).data, parseHex("11 C1C2C3C4"));
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk);
  ask(*reader, cmd::kHaltTypeA);
  EXPECT_EQ(ask(*reader, cmd::kMifareRead, {4}).status, status::kNothingPresent);
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNothingPresent);
}

// The default firmware: an authentication selects the card its serial names, by a wake-up and
// the select of that card alone.
TEST(MifareClassicSelection, AuthenticationSelectsTheCardOfItsSerial) {
  auto reader = isoAndMifare(true);
  const Bytes auth = parseHex("60 C1C2C3C4 FFFFFFFFFFFF 04");
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk) << "no search before";
  EXPECT_EQ(ask(*reader, cmd::kMifareRead, {4}).status, status::kOk);
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).data, parseHex("10 01020304"));
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, parseHex("60 01020304 FFFFFFFFFFFF 04")).status,
            status::kNotCapable);
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk) << "iso selected before";
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, parseHex("60 C1C2C3C4 000000000000 04")).status,
            kAuthFailed);
  EXPECT_EQ(ask(*reader, cmd::kMifareRead, {4}).status, status::kNothingPresent);
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk) << "after a failure";
  ask(*reader, cmd::kHaltTypeA);
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kOk) << "a halted card";
  reader->remove("m");
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, auth).status, status::kNothingPresent);
}

// A failed authentication ends the card's selection: from ACTIVE back to IDLE, where a request
// finds it, and from ACTIVE* (woken from halt) back to HALT, where only a wake-up does.
TEST(MifareClassicSelection, FailedAuthenticationReturnsTheCardToIdleOrHalt) {
  auto reader = test::readerFrom(R"({"family": "QV7200", "mifare_auth_selects": false,
      "field": [{"type": "mifare_classic", "uid": "C1C2C3C4"}]})");
  const Bytes wrong = parseHex("60 C1C2C3C4 000000000000 04");
  ask(*reader, cmd::kSearchTypeA, {0});
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, wrong).status, kAuthFailed);
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).status, status::kOk) << "idle";
  ask(*reader, cmd::kHaltTypeA);
  ask(*reader, cmd::kSearchTypeA, {1});
  EXPECT_EQ(ask(*reader, cmd::kMifareAuthKey, wrong).status, kAuthFailed);
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {0}).status, status::kNothingPresent) << "halted";
  EXPECT_EQ(ask(*reader, cmd::kSearchTypeA, {1}).status, status::kOk);
}

// Key B that the access conditions make readable (the transport configuration among them) is
// data: the authentication with it succeeds, and the card refuses every memory access after it.
TEST_F(MifareClassic, ReadableKeyBAuthenticatesButOpensNoMemory) {
  const struct {
    const char* what;
    std::function<std::uint8_t(MifareClassic&)> access;
  } accesses[] = {
      {"read", [](MifareClassic& t) { return t.read(4).status; }},
      {"write", [](MifareClassic& t) { return t.write(5, Bytes(16, 0x55)); }},
      {"trailer read", [](MifareClassic& t) { return t.read(7).status; }},
      {"trailer write",
       [](MifareClassic& t) { return t.write(7, parseHex("FFFFFFFFFFFF FF078069 FFFFFFFFFFFF")); }},
      {"init value", [](MifareClassic& t) { return t.initValue(6, 1); }},
  };
  for (const auto& a : accesses) {
    ASSERT_EQ(authenticate(4, kKeyB), status::kOk) << a.what;
    EXPECT_EQ(a.access(*this), kDenied) << a.what;
  }
  ASSERT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(read(5).data, Bytes(16, 0)) << "nothing was written";
}

TEST_F(MifareClassic, StoredKeysAndAccessConditionsDecideWhatEachKeyMayDo) {
  ASSERT_EQ(ask(*reader, cmd::kMifareSaveKey, parseHex("60 05 112233445566")).status, 0);
  ASSERT_EQ(ask(*reader, cmd::kMifareSaveKey, parseHex("61 05 A1A2A3A4A5A6")).status, 0);
  // Sector 1: block 4 read AB / write B (100), block 5 transport (000), block 6 value (110),
  // trailer: key B not readable, everything written with key B (011).
  const Bytes trailer = parseHex("112233445566 3A578C69 A1A2A3A4A5A6");
  ASSERT_EQ(authenticate(7), status::kOk);
  ASSERT_EQ(write(7, trailer), status::kOk);
  EXPECT_EQ(authenticate(4), kAuthFailed) << "the transport key is gone";

  EXPECT_EQ(authenticateStored(4, kKeyA, 5), status::kOk);
  EXPECT_EQ(read(4).status, status::kOk);
  EXPECT_EQ(read(7).data, parseHex("000000000000 3A578C69 000000000000"));
  EXPECT_EQ(write(4, Bytes(16, 0x44)), kDenied);
  ASSERT_EQ(authenticateStored(4, kKeyA, 5), status::kOk);
  EXPECT_EQ(write(5, Bytes(16, 0x55)), status::kOk);
  EXPECT_EQ(write(7, trailer), kDenied) << "key A writes nothing of this trailer";

  EXPECT_EQ(authenticateStored(4, kKeyB, 5), status::kOk) << "key B is hidden, so it serves";
  EXPECT_EQ(write(4, Bytes(16, 0x44)), status::kOk);
  EXPECT_EQ(read(4).data, Bytes(16, 0x44));
  // Trailer 101: the access bits are written with key B only, the keys no more.
  ASSERT_EQ(write(7, parseHex("112233445566 B2D78469 A1A2A3A4A5A6")), status::kOk);
  ASSERT_EQ(authenticateStored(4, kKeyB, 5), status::kOk);
  EXPECT_EQ(write(7, parseHex("FFFFFFFFFFFF 3A578C69 000000000000")), status::kOk);
  EXPECT_EQ(authenticateStored(4, kKeyB, 5), status::kOk) << "key B was kept";
  EXPECT_EQ(read(7).data, parseHex("000000000000 3A578C69 000000000000"));
  EXPECT_EQ(authenticateStored(4, kKeyA, 5), status::kOk) << "key A was kept";
}

// The card takes access bits that contradict their inverted copies as it takes any others, and
// they lock the sector for good: every key still authenticates, but no block opens again.
TEST_F(MifareClassic, InconsistentAccessBitsAreWrittenAndLockTheSector) {
  ASSERT_EQ(authenticate(4), status::kOk);
  ASSERT_EQ(write(5, Bytes(16, 0x55)), status::kOk);
  EXPECT_EQ(write(7, parseHex("FFFFFFFFFFFF 00000069 FFFFFFFFFFFF")), status::kOk);
  for (const std::uint8_t keyType : {kKeyA, kKeyB}) {
    for (const std::uint8_t block : {4, 5, 6}) {
      ASSERT_EQ(authenticate(block, keyType), status::kOk);
      EXPECT_EQ(read(block).status, kDenied) << "block " << int(block);
    }
    ASSERT_EQ(authenticate(7, keyType), status::kOk);
    EXPECT_EQ(write(7, parseHex("FFFFFFFFFFFF FF078069 FFFFFFFFFFFF")), kDenied)
        << "no key writes the trailer again";
  }
  ASSERT_EQ(authenticate(8), status::kOk) << "the next sector is untouched";
  EXPECT_EQ(read(8).status, status::kOk);
}

TEST_F(MifareClassic, ValueBlocksIncrementDecrementRestoreAndTransfer) {
  ASSERT_EQ(authenticate(4), status::kOk);
  ASSERT_EQ(initValue(4, 100), status::kOk);
  EXPECT_EQ(read(4).data, parseHex("64000000 9BFFFFFF 64000000 04FB04FB"));
  EXPECT_EQ(value(kIncrement, 4, 4, 5), status::kOk);
  EXPECT_EQ(valueIn(4), 105);
  EXPECT_EQ(value(kDecrement, 4, 5, 10), status::kOk);
  EXPECT_EQ(read(5).data, parseHex("5F000000 A0FFFFFF 5F000000 04FB04FB"))
      << "95, with the address byte of the source";
  EXPECT_EQ(valueIn(4), 105) << "the source is unchanged";
  EXPECT_EQ(value(kRestore, 5, 6, 12345), status::kOk);
  EXPECT_EQ(valueIn(6), 95);
  ASSERT_EQ(initValue(6, -7), status::kOk);
  EXPECT_EQ(value(kDecrement, 6, 6, 3), status::kOk);
  EXPECT_EQ(valueIn(6), -10);

  const struct {
    const char* what;
    std::function<void(MifareClassic&)> prepare;
    std::uint8_t operation, block, to;
    std::int32_t operand;
    std::uint8_t status;
  } refusals[] = {
      {"not a value block", [](MifareClassic& t) { t.write(5, Bytes(16, 0x5F)); }, kDecrement, 5, 5,
       1, kNotValue},
      {"value copies differ",
       [](MifareClassic& t) { t.write(5, parseHex("5F000000 A0FFFFFF 5E000000 04FB04FB")); },
       kDecrement, 5, 5, 1, kNotValue},
      {"overflow", [](MifareClassic& t) { t.initValue(5, INT32_MAX - 1); }, kIncrement, 5, 5, 2,
       kOutOfRange},
      {"underflow", [](MifareClassic& t) { t.initValue(5, INT32_MIN + 1); }, kDecrement, 5, 5, 2,
       kOutOfRange},
      {"negative amount", [](MifareClassic&) {}, kIncrement, 4, 4, -1, kOutOfRange},
      {"unknown operation", [](MifareClassic&) {}, 0xC3, 4, 4, 1, status::kBadPayload},
      {"transfer to a trailer", [](MifareClassic&) {}, kRestore, 4, 7, 0, kDenied},
      {"transfer to another sector", [](MifareClassic&) {}, kRestore, 4, 8, 0, kNotAuthenticated},
  };
  for (const auto& r : refusals) {
    ASSERT_EQ(authenticate(4), status::kOk);
    r.prepare(*this);
    EXPECT_EQ(value(r.operation, r.block, r.to, r.operand), r.status) << r.what;
  }
  ASSERT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(valueIn(4), 105) << "no refusal changed a block";
}

TEST_F(MifareClassic, AccessConditionsGovernValueOperations) {
  ASSERT_EQ(authenticate(4), status::kOk);
  ASSERT_EQ(initValue(4, 50), status::kOk);
  // Block 4 (group 0) 001: read and decrement only; the rest of the sector as shipped.
  ASSERT_EQ(write(7, parseHex("FFFFFFFFFFFF FF069069 FFFFFFFFFFFF")), status::kOk);
  ASSERT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(value(kIncrement, 4, 4, 1), kDenied);
  ASSERT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(initValue(4, 1000), kDenied);
  ASSERT_EQ(authenticate(4), status::kOk);
  EXPECT_EQ(value(kDecrement, 4, 4, 20), status::kOk);
  EXPECT_EQ(valueIn(4), 30);
  EXPECT_EQ(value(kRestore, 5, 4, 0), kNotValue) << "block 5 holds zeros";
}

TEST(MifareClassic4k, LargeSectorsShareConditionsAmongFiveBlocksAndImagesRoundTrip) {
  const std::string card =
      R"({"name": "big", "type": "mifare_classic", "size": "4k", "uid": "04D1D2D3D4D5D6")";
  Emulator emulator = Emulator::fromJson(R"({"readers": [{"name": "r", "family": "QV7200",
      "field": [)" + card + "}]}]}");
  auto command = [&](std::uint8_t code, const Bytes& payload) {
    Bytes wire{code, static_cast<std::uint8_t>(payload.size())};
    wire.insert(wire.end(), payload.begin(), payload.end());
    return emulator.exchange("r", wire);
  };
  const Bytes ok{0x00, 0x00};
  EXPECT_EQ(command(cmd::kSearchTypeA, {0}), parseHex("00 08 12 04D1D2D3D4D5D6"));
  // A 7-byte UID authenticates with its last four bytes.
  EXPECT_EQ(command(cmd::kMifareAuthKey, parseHex("60 04D1D2D3 FFFFFFFFFFFF 8F")),
            parseHex("04 00"))
      << "the first four bytes name no card";
  ASSERT_EQ(command(cmd::kMifareAuthKey, parseHex("60 D3D4D5D6 FFFFFFFFFFFF 8F")), ok);
  // Sector 32 (blocks 128-143): group 2 (blocks 138-142) read only (010).
  ASSERT_EQ(command(cmd::kMifareWrite, parseHex("8F FFFFFFFFFFFF BF078469 FFFFFFFFFFFF")), ok);
  ASSERT_EQ(command(cmd::kMifareAuthKey, parseHex("60 D3D4D5D6 FFFFFFFFFFFF 80")), ok);
  EXPECT_EQ(command(cmd::kMifareWrite, concat({{137}, Bytes(16, 0x37)})), ok);
  EXPECT_EQ(command(cmd::kMifareWrite, concat({{138}, Bytes(16, 0x38)})), parseHex("12 00"));
  ASSERT_EQ(command(cmd::kMifareAuthKey, parseHex("60 D3D4D5D6 FFFFFFFFFFFF FF")), ok);
  EXPECT_EQ(command(cmd::kMifareWrite, concat({{254}, Bytes(16, 0xFE)})), ok);

  test::TempDirectory directory;
  const std::string path = directory.path() + "/big.mfd";
  EXPECT_EQ(emulator.command("save big " + path), "ok saved big to " + path);
  std::ifstream in(path, std::ios::binary);
  const Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(image.size(), 4096u);
  EXPECT_EQ(Bytes(image.begin() + 137 * 16, image.begin() + 138 * 16), Bytes(16, 0x37));
  EXPECT_EQ(Bytes(image.begin() + 254 * 16, image.begin() + 255 * 16), Bytes(16, 0xFE));
  EXPECT_EQ(Bytes(image.begin() + 143 * 16 + 6, image.begin() + 143 * 16 + 10),
            parseHex("BF078469"));

  // Loaded again, the card has its UID (7 bytes, told by block 0), memory and conditions.
  Emulator again = Emulator::fromJson(R"({"readers": [{"name": "r", "family": "QV7200",
      "field": [{"name": "big", "type": "mifare_classic", "image": ")" +
                                      path + R"("}]}]})");
  auto ask2 = [&](std::uint8_t code, const Bytes& payload) {
    Bytes wire{code, static_cast<std::uint8_t>(payload.size())};
    wire.insert(wire.end(), payload.begin(), payload.end());
    return again.exchange("r", wire);
  };
  EXPECT_EQ(ask2(cmd::kSearchTypeA, {0}), parseHex("00 08 12 04D1D2D3D4D5D6"));
  ASSERT_EQ(ask2(cmd::kMifareAuthKey, parseHex("60 D3D4D5D6 FFFFFFFFFFFF 89")), ok);
  EXPECT_EQ(ask2(cmd::kMifareRead, {137}), concat({{0x00, 0x10}, Bytes(16, 0x37)}));
  EXPECT_EQ(ask2(cmd::kMifareWrite, concat({{140}, Bytes(16, 0)})), parseHex("12 00"));
  EXPECT_EQ(again.command("save big"), "ok saved big to " + path) << "to its own image";
  EXPECT_NE(again.command("save nobody " + path).rfind("error", 0), std::string::npos);
}

TEST(MifareClassicScenario, MalformedCardsAreRefusedWithAMessage) {
  test::TempDirectory directory;
  const std::string shortImage = directory.path() + "/short.mfd";
  std::ofstream(shortImage, std::ios::binary) << std::string(1000, '\0');
  const std::string cards[] = {
      R"({"type": "mifare_classic", "uid": "01020304050607080910"})",
      R"({"type": "mifare_classic", "uid": "01020304", "size": "2k"})",
      R"({"type": "mifare_classic", "image": ")" + shortImage + R"("})",
      R"({"type": "mifare_classic", "image": "/nonexistent/card.mfd"})",
      R"({"type": "mifare_classic"})",
  };
  for (const std::string& card : cards)
    EXPECT_THROW(test::readerFrom(R"({"family": "QV7200", "field": [)" + card + "]}"),
                 ScenarioError)
        << card;
}

}  // namespace
}  // namespace qvemu
