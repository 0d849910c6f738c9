// SPDX-License-Identifier: MIT
// Calls on one reader from several threads: a thread that loops calls (APDUs back to back, a
// polling GetReaderInfo) never keeps a call on another thread waiting for more than its own call
// in flight, and two threads connecting cards into one slot get handles or codes, never memory
// freed under them (the suite also runs under ASan and TSan).
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],
   "field": [
     {"name": "alpha", "type": "iso14443a", "uid": "04A1A2A3A4A5A6",
      "apdu": {"responses": {"00B0000004": "A1A1A1A19000"}, "default": "6A82"}},
     {"name": "beta", "type": "iso14443a", "uid": "08B1B2B3", "frame_size": 16,
      "apdu": {"responses": {"00B0000004": "B2B2B2B29000"}, "default": "6A82"}},
     {"name": "m1k", "type": "mifare_classic", "size": "1k", "uid": "A1B2C3D4"},
     {"name": "label", "type": "iso15693", "uid": "E004010012345678", "blocks": 28}
   ]}
]})";

const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x04};
// Far more than any call takes on a healthy link, however loaded the machine: a call that waits
// for a busy thread's next calls too never gets its turn at all.
constexpr auto kTurnBound = std::chrono::seconds(5);

bool Transmit(QVCardHandle card) {
  std::uint8_t response[64];
  std::uint32_t length = sizeof response;
  return QV7200_TransmitAPDU(card, kReadBinary.data(),
                             static_cast<std::uint32_t>(kReadBinary.size()), response,
                             &length) == 1;
}

class BusyReaderE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  BusyReaderE2eTest() : EmulatorTest(kScenario) {}

  // Opens the reader with its field on: the close before switched it off, which resets the cards.
  QVReaderHandle Open() {
    QVReaderHandle reader = OpenReader("r7200", GetParam());
    if (reader != nullptr) {
      EXPECT_EQ(QV7200_SwitchRFField(reader, 1), 1u) << QVLIB_GetLastError();
    }
    return reader;
  }

  // Lists the next type A card with `mode` (1: a wake-up, which halted cards answer too) and
  // connects it under `slot`.
  static QVCardHandle ListAndConnect(QVReaderHandle reader, std::uint8_t slot,
                                     std::uint32_t mode = 0) {
    CardInfo info{};
    if (QV7200_ListCard(reader, 1, &info, mode) != 1) return nullptr;
    return QV7200_ConnectCard(reader, &info, &slot);
  }
};

// What the busy thread loops, and the call made on the main thread meanwhile. A busy call that
// fails ends the loop: the waiting call may have ended its card or reader.
struct Busy {
  const char* name;
  std::function<bool(QVReaderHandle, QVCardHandle)> call;
};
struct Waiting {
  const char* name;
  std::function<void(QVReaderHandle, QVCardHandle&)> call;
};

const Busy kBusyLoops[] = {
    {"APDUs", [](QVReaderHandle, QVCardHandle card) { return Transmit(card); }},
    {"reader information",
     [](QVReaderHandle reader, QVCardHandle) {
       ReaderInfo info;
       return QV7200_GetReaderInfo(reader, &info) == 1;
     }},
};

const Waiting kWaitingCalls[] = {
    {"disconnect of the busy card",
     [](QVReaderHandle, QVCardHandle& card) {
       EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
       card = nullptr;
     }},
    {"connect into the busy card's slot",
     [](QVReaderHandle reader, QVCardHandle& card) {
       CardInfo info{};
       ASSERT_EQ(QV7200_ListCard(reader, 1, &info, 0), 1u) << QVLIB_GetLastError();
       std::uint8_t slot = 0;
       QVCardHandle next = QV7200_ConnectCard(reader, &info, &slot);
       EXPECT_NE(next, nullptr) << QVLIB_GetLastError();
       card = next;
     }},
    {"listing",
     [](QVReaderHandle reader, QVCardHandle&) {
       CardInfo info{};
       QV7200_ListCard(reader, 3, &info, 0);
     }},
    {"halt",
     [](QVReaderHandle reader, QVCardHandle&) {
       const CardInfo info{0x10, {0x08, 0xB1, 0xB2, 0xB3}, 4};
       QV7200_HaltCard(reader, &info);
     }},
    {"Mifare read",
     [](QVReaderHandle reader, QVCardHandle&) {
       std::uint8_t block[16];
       std::uint8_t length = sizeof block;
       QV7200_MifareRead(reader, 4, block, &length);
     }},
    {"ISO 15693 inventory",
     [](QVReaderHandle reader, QVCardHandle&) {
       void* tags = nullptr;
       std::uint32_t count = 0;
       if (QV7200_ListISO15693Tag(reader, 0, &tags, &count) == 1) QV7200_FreeMemory(tags);
     }},
    {"reader information",
     [](QVReaderHandle reader, QVCardHandle&) {
       ReaderInfo info;
       EXPECT_EQ(QV7200_GetReaderInfo(reader, &info), 1u) << QVLIB_GetLastError();
     }},
    {"scan start and stop",
     [](QVReaderHandle reader, QVCardHandle&) {
       if (QV7200_ScanCard(reader, 1, 2, [](void*, std::uint32_t) {}) == 1) {
         EXPECT_EQ(QV7200_StopScanCard(reader), 1u) << QVLIB_GetLastError();
       }
     }},
    {"close",
     [](QVReaderHandle reader, QVCardHandle&) { EXPECT_EQ(QV7200_CloseReader(reader), 1u); }},
};

TEST_P(BusyReaderE2eTest, CallsGetTheirTurnBehindAThreadThatLoopsCalls) {
  for (const Busy& busy : kBusyLoops) {
    for (const Waiting& waiting : kWaitingCalls) {
      SCOPED_TRACE(std::string(busy.name) + " looped, " + waiting.name + " waiting");
      QVReaderHandle reader = Open();
      ASSERT_NE(reader, nullptr);
      QVCardHandle card = ListAndConnect(reader, 0);
      ASSERT_NE(card, nullptr) << QVLIB_GetLastError();
      const QVCardHandle busyCard = card;

      std::atomic<bool> stop{false};
      std::atomic<int> calls{0};
      // The loop gives up in the end, so that a waiting call that never gets its turn fails the
      // test rather than hangs it.
      const auto givesUp = Clock::now() + 2 * kTurnBound;
      std::thread loop([&] {
        while (!stop && Clock::now() < givesUp && busy.call(reader, busyCard)) ++calls;
      });
      while (calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto started = Clock::now();
      QVCardHandle current = card;
      waiting.call(reader, current);
      const auto waited = Clock::now() - started;
      stop = true;
      loop.join();
      EXPECT_LT(waited, kTurnBound);

      if (std::string(waiting.name) == "close") continue;
      if (current != busyCard) {
        // The busy card was ended: its handle is dead for every later call.
        EXPECT_FALSE(Transmit(busyCard));
        EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
      }
      QV7200_DisconnectCard(current);
      EXPECT_EQ(QV7200_CloseReader(reader), 1u);
    }
  }
}

// Two threads that each list a card and connect it into slot 0, over and over: each connect
// replaces the other thread's card, whose handle dies at once (and connects the card of the
// reader's last listing, which may be the other thread's). Every call ends in a handle or a code,
// and every APDU on a handle either works or fails as on a dead handle.
TEST_P(BusyReaderE2eTest, TwoThreadsConnectingIntoOneSlotGetHandlesOrCodes) {
  QVReaderHandle reader = Open();
  ASSERT_NE(reader, nullptr);
  std::atomic<int> connected{0};
  const auto connectLoop = [&] {
    for (int round = 0; round < 40; ++round) {
      QVCardHandle card = ListAndConnect(reader, 0, 1);
      if (card == nullptr) continue;
      ++connected;
      if (!Transmit(card)) {
        const std::uint32_t error = QVLIB_GetLastError();
        EXPECT_TRUE(error == QV_SCARD_E_INVALID_HANDLE || error == QV_SCARD_W_REMOVED_CARD)
            << error;
      }
      QV7200_DisconnectCard(card);
    }
  };
  std::thread other(connectLoop);
  connectLoop();
  other.join();
  EXPECT_GT(connected, 0) << "no round connected a card: the test raced nothing";
  // The reader still works, and a card still connects.
  QVCardHandle card = nullptr;
  for (int attempt = 0; attempt < 3 && card == nullptr; ++attempt) {
    CardInfo info{};
    QV7200_ListCard(reader, 1, &info, 1);  // a wake-up: a disconnect may have halted the cards
    std::uint8_t slot = 0;
    card = QV7200_ConnectCard(reader, &info, &slot);
  }
  ASSERT_NE(card, nullptr) << QVLIB_GetLastError();
  EXPECT_TRUE(Transmit(card)) << QVLIB_GetLastError();
  QV7200_DisconnectCard(card);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, BusyReaderE2eTest, e2e::BothTransports(), e2e::TransportName);

}  // namespace
}  // namespace e2e
