// SPDX-License-Identifier: MIT
// Mifare Classic cards against the emulator, over both transports: keys and authentication, data
// blocks, access conditions, value blocks, 1K and 4K cards, and a whole card image.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator_fixture.h"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],
   "field": [{"name": "m1k", "type": "mifare_classic", "size": "1k", "uid": "A1B2C3D4"}],
   "spares": [{"name": "m4k", "type": "mifare_classic", "size": "4k", "uid": "B2C3D4E5"}]},
  {"family": "QV7200", "name": "strict", "transports": ["usb", "serial"],
   "mifare_auth_selects": false,
   "field": [{"name": "m1k", "type": "mifare_classic", "size": "1k", "uid": "A1B2C3D4"}]}
]})";

constexpr std::uint32_t kKeyA = 0x60;
constexpr std::uint32_t kKeyB = 0x61;
constexpr std::uint32_t kIncrement = 0xC1;
constexpr std::uint32_t kDecrement = 0xC0;
constexpr std::uint32_t kRestore = 0xC2;

const Bytes kTransportKey(6, 0xFF);
const Bytes kSerial1k = {0xA1, 0xB2, 0xC3, 0xD4};
const Bytes kSerial4k = {0xB2, 0xC3, 0xD4, 0xE5};
// A trailer in the transport configuration, as it reads with key A: key A hidden, access bits
// FF 07 80, user byte 69, key B readable.
const Bytes kTransportTrailer = {0,    0,    0,    0,    0,    0,    0xFF, 0x07,
                                 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes Block(std::uint8_t first) {
  Bytes block(16);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(first + i);
  return block;
}

class MifareE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  MifareE2eTest() : EmulatorTest(kScenario) {}
  void SetUp() override {
    EmulatorTest::SetUp();
    reader_ = OpenReader("r7200", GetParam());
    ASSERT_EQ(SelectCard(), kSerial1k);
  }
  void TearDown() override {
    EXPECT_EQ(QV7200_CloseReader(reader_), 1u);
    EmulatorTest::TearDown();
  }

  // The Mifare commands address the card that the last type A listing selected; each scenario
  // here keeps one type A card in the field. Returns its UID.
  Bytes SelectCard() {
    CardInfo info{};
    EXPECT_EQ(QV7200_ListCard(reader_, 1, &info, 1), 1u) << QVLIB_GetLastError();
    return Bytes(info.uid, info.uid + info.uidLength);
  }

  std::uint32_t Authenticate(std::uint32_t block, const Bytes& key = kTransportKey,
                             const Bytes& serial = kSerial1k) {
    return QV7200_MifareAuthKey(reader_, kKeyA, key.data(), block, serial.data());
  }
  // The block's 16 bytes; empty on failure.
  Bytes Read(std::uint32_t block) {
    std::uint8_t data[16];
    std::uint8_t length = sizeof data;
    if (QV7200_MifareRead(reader_, block, data, &length) == 0) return {};
    return Bytes(data, data + length);
  }
  std::uint32_t Write(std::uint32_t block, const Bytes& data) {
    return QV7200_MifareWrite(reader_, block, data.data(), static_cast<std::uint32_t>(data.size()));
  }

  QVReaderHandle reader_ = nullptr;
};

TEST_P(MifareE2eTest, AuthenticationWithAGivenAndAStoredKey) {
  ASSERT_EQ(Authenticate(4), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Read(4), Bytes(16, 0));
  // One sector opens at a time.
  EXPECT_EQ(Read(8), Bytes());
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);

  const Bytes wrongKey = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Authenticate(4, wrongKey), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  EXPECT_EQ(Read(4), Bytes()) << "a refused authentication leaves the sector closed";
  EXPECT_EQ(Authenticate(4, kTransportKey, kSerial4k), 0u) << "another card's serial";

  ASSERT_EQ(QV7200_MifareSaveKeyE2(reader_, kKeyA, 3, kTransportKey.data()), 1u);
  ASSERT_EQ(QV7200_MifareSaveKeyE2(reader_, kKeyA, 4, wrongKey.data()), 1u);
  ASSERT_EQ(QV7200_MifareAuthKeyE2(reader_, kKeyA, 3, 8, kSerial1k.data()), 1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(Read(8), Bytes(16, 0));
  EXPECT_EQ(QV7200_MifareAuthKeyE2(reader_, kKeyA, 4, 8, kSerial1k.data()), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  // Key B is readable in the transport configuration: it authenticates, and opens nothing.
  EXPECT_EQ(QV7200_MifareAuthKey(reader_, kKeyB, kTransportKey.data(), 8, kSerial1k.data()), 1u);
  EXPECT_EQ(Read(8), Bytes());
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
}

// A failed authentication sends the card back to idle. A reader whose authentication selects
// the card by its serial takes the next one at once; a strict one only after a new listing.
TEST_P(MifareE2eTest, AfterAFailedAuthenticationTheCardIsSelectedOrListedAgain) {
  const Bytes wrongKey = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Authenticate(4, wrongKey), 0u);
  ASSERT_EQ(Authenticate(4), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Read(4), Bytes(16, 0));

  QVReaderHandle strict = OpenReader("strict", GetParam());
  CardInfo info{};
  ASSERT_EQ(QV7200_ListCard(strict, 1, &info, 0), 1u);
  EXPECT_EQ(QV7200_MifareAuthKey(strict, kKeyA, wrongKey.data(), 4, kSerial1k.data()), 0u);
  EXPECT_EQ(QV7200_MifareAuthKey(strict, kKeyA, kTransportKey.data(), 4, kSerial1k.data()), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  ASSERT_EQ(QV7200_ListCard(strict, 1, &info, 0), 1u) << "the failure left the card idle";
  EXPECT_EQ(QV7200_MifareAuthKey(strict, kKeyA, kTransportKey.data(), 4, kSerial1k.data()), 1u);
  EXPECT_EQ(QV7200_CloseReader(strict), 1u);
}

TEST_P(MifareE2eTest, DataBlocksAreWrittenAndReadBack) {
  ASSERT_EQ(Authenticate(4), 1u);
  ASSERT_EQ(Write(5, Block(0x50)), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Read(5), Block(0x50));
  EXPECT_EQ(Read(7), kTransportTrailer);
  std::uint8_t head[4];
  std::uint8_t length = sizeof head;
  ASSERT_EQ(QV7200_MifareRead(reader_, 5, head, &length), 1u);
  EXPECT_EQ(Bytes(head, head + length), Bytes({0x50, 0x51, 0x52, 0x53}));

  // The manufacturer block reads, but never takes a write.
  ASSERT_EQ(Authenticate(0), 1u);
  const Bytes block0 = Read(0);
  ASSERT_EQ(block0.size(), 16u);
  EXPECT_EQ(Bytes(block0.begin(), block0.begin() + 5), Bytes({0xA1, 0xB2, 0xC3, 0xD4, 0x04}));
  EXPECT_EQ(Write(0, Block(0)), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);

  // A 1K card ends at block 63.
  ASSERT_EQ(Authenticate(60), 1u);
  EXPECT_EQ(Read(64), Bytes());
}

TEST_P(MifareE2eTest, BlockMadeReadOnlyRefusesWrites) {
  ASSERT_EQ(Authenticate(8), 1u);
  ASSERT_EQ(Write(8, Block(0x80)), 1u);
  // Access bits EF 07 81: block 0 of the sector readable with either key, never written.
  const Bytes trailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x07,
                         0x81, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(Write(11, trailer), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Write(8, Block(0)), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  ASSERT_EQ(Authenticate(8), 1u);
  EXPECT_EQ(Read(8), Block(0x80));
  EXPECT_EQ(Write(9, Block(0x90)), 1u) << "the other blocks are as before";
}

TEST_P(MifareE2eTest, ValueBlocksChangeAndReadBack) {
  ASSERT_EQ(Authenticate(12), 1u);
  std::int32_t value = 100;
  ASSERT_EQ(QV7200_MifareInitValue(reader_, 12, &value), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(value, 100);
  EXPECT_EQ(Read(12),
            Bytes({100, 0, 0, 0, 0x9B, 0xFF, 0xFF, 0xFF, 100, 0, 0, 0, 12, 0xF3, 12, 0xF3}));

  value = 25;
  ASSERT_EQ(QV7200_MifareValueOper(reader_, kIncrement, 12, 12, &value), 1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(value, 125);
  value = 50;
  ASSERT_EQ(QV7200_MifareValueOper(reader_, kDecrement, 12, 13, &value), 1u);
  EXPECT_EQ(value, 75) << "the transfer block's new value";
  value = 0;
  ASSERT_EQ(QV7200_MifareGetValue(reader_, 12, &value), 1u);
  EXPECT_EQ(value, 125) << "the source is unchanged";
  value = 0;
  ASSERT_EQ(QV7200_MifareValueOper(reader_, kRestore, 12, 14, &value), 1u);
  EXPECT_EQ(value, 125);

  value = -1000;
  ASSERT_EQ(QV7200_MifareInitValue(reader_, 13, &value), 1u);
  EXPECT_EQ(value, -1000);

  // A data block is no value block: the library will not read one from it, the card will not
  // change it, and the caller's value stays.
  ASSERT_EQ(Write(14, Block(0)), 1u);
  value = 7;
  EXPECT_EQ(QV7200_MifareGetValue(reader_, 14, &value), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_DATA);
  EXPECT_EQ(QV7200_MifareValueOper(reader_, kIncrement, 14, 14, &value), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  EXPECT_EQ(value, 7);
}

TEST_P(MifareE2eTest, FourKCardHasItsLargeSectors) {
  emulator_.remove("r7200", "m1k");
  emulator_.add("r7200", "m4k");
  ASSERT_EQ(SelectCard(), kSerial4k);
  // Block 200 lies in the sector of blocks 192 to 207.
  ASSERT_EQ(Authenticate(200, kTransportKey, kSerial4k), 1u) << QVLIB_GetLastError();
  ASSERT_EQ(Write(200, Block(0xC8)), 1u);
  EXPECT_EQ(Read(200), Block(0xC8));
  EXPECT_EQ(Read(207), kTransportTrailer);
  std::int32_t value = 4096;
  ASSERT_EQ(QV7200_MifareInitValue(reader_, 201, &value), 1u);
  EXPECT_EQ(value, 4096);
  EXPECT_EQ(Read(208), Bytes()) << "the next sector is not open";
}

// A card loaded from a raw dump reads as the dump, sector by sector, and what the library writes
// is in the dump the emulator saves.
TEST_P(MifareE2eTest, CardImageRoundTrip) {
  const Bytes keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const Bytes serial = {0x11, 0x22, 0x33, 0x44};
  Bytes image(1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes block0 = {0x11, 0x22, 0x33, 0x44, 0x44, 0x08, 0x04, 0x00};
  std::copy(block0.begin(), block0.end(), image.begin());
  const Bytes trailerTail = {0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  for (std::size_t sector = 0; sector < 16; ++sector) {
    auto trailer = image.begin() + static_cast<long>(sector * 64 + 48);
    std::copy(keyA.begin(), keyA.end(), trailer);
    std::copy(trailerTail.begin(), trailerTail.end(), trailer + 6);
  }
  const std::string loadPath = directory_ + "/card.mfd";
  const std::string savePath = directory_ + "/saved.mfd";
  std::ofstream(loadPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));

  emulator_.remove("r7200", "m1k");
  emulator_.add("r7200",
                R"({"name": "dump", "type": "mifare_classic", "image": ")" + loadPath + R"("})");
  ASSERT_EQ(SelectCard(), serial) << "the UID comes from block 0 of the image";
  for (std::uint32_t block = 0; block < 64; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    if (block % 4 == 0) {
      ASSERT_EQ(Authenticate(block, keyA, serial), 1u) << QVLIB_GetLastError();
    }
    Bytes expected(image.begin() + block * 16, image.begin() + block * 16 + 16);
    if (block % 4 == 3) std::fill(expected.begin(), expected.begin() + 6, 0);  // key A hidden
    EXPECT_EQ(Read(block), expected);
  }

  ASSERT_EQ(Authenticate(1, keyA, serial), 1u);
  ASSERT_EQ(Write(1, Block(0x10)), 1u);
  ASSERT_EQ(Authenticate(62, keyA, serial), 1u);
  ASSERT_EQ(Write(62, Block(0xE0)), 1u);
  std::int32_t value = 321;
  ASSERT_EQ(QV7200_MifareInitValue(reader_, 61, &value), 1u);
  const Bytes valueBlock = Read(61);

  EXPECT_EQ(emulator_.command("@r7200 save dump " + savePath).rfind("ok", 0), 0u);
  std::ifstream saved(savePath, std::ios::binary);
  const Bytes dump((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  Bytes expected = image;
  const Bytes written1 = Block(0x10), written62 = Block(0xE0);
  std::copy(written1.begin(), written1.end(), expected.begin() + 16);
  std::copy(written62.begin(), written62.end(), expected.begin() + 62 * 16);
  std::copy(valueBlock.begin(), valueBlock.end(), expected.begin() + 61 * 16);
  EXPECT_EQ(dump, expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, MifareE2eTest, BothTransports(), TransportName);

}  // namespace
}  // namespace e2e
