// SPDX-License-Identifier: MIT
// Feeds arbitrary replies to a whole ISO 14443 session, over both transports: listing, connecting
// two cards, APDU exchanges that switch between them, properties, disconnects and the close.
// Records must describe at most the bytes their fields hold, and an APDU's reply must stay inside
// the caller's buffer (allocated to the exact capacity, so ASan sees a byte past it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scripted_reader.h"

namespace {

using qv::fuzz::Require;

struct Session {
  std::uint8_t searchFlags;
  std::uint8_t slot;
  std::uint32_t apduLength;  // 4 to 259: one piece or several of the card's segment size
  std::uint32_t capacity;    // 2 to 259: past a whole 258-byte response too
};

QVCardHandle ListAndConnect(QVReaderHandle reader, const Session& session, std::uint8_t slot) {
  CardInfo info{};
  if (QV7200_ListCard(reader, session.searchFlags, &info, session.slot & 1) == 1) {
    Require(info.uidLength <= sizeof info.uid);
  }
  QVCardHandle card = QV7200_ConnectCard(reader, &info, &slot);
  if (card != nullptr) Require(slot < 15);
  return card;
}

void Exchange(QVCardHandle card, const Session& session) {
  auto command = std::make_unique<std::uint8_t[]>(session.apduLength);
  for (std::uint32_t i = 0; i < session.apduLength; ++i) command[i] = static_cast<std::uint8_t>(i);
  auto reply = std::make_unique<std::uint8_t[]>(session.capacity);
  std::uint32_t length = session.capacity;
  const std::uint32_t result =
      QV7200_TransmitAPDU(card, command.get(), session.apduLength, reply.get(), &length);
  if (result == 1) Require(length >= 2 && length <= session.capacity);
}

void CheckProperties(QVCardHandle card) {
  CardProperties properties{};
  if (QV7200_QueryCardProperties(card, &properties) == 1) {
    Require(properties.uidLength <= sizeof properties.uid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const bool usb = flags & 1;
  Session session;
  session.searchFlags = (flags >> 1) & 3;
  session.slot = input.Byte() % 16;  // 15 is out of range
  session.apduLength = 4 + input.Byte();
  session.capacity = 2 + input.Byte() + ((flags >> 3) & 1) * 2;
  QVReaderHandle reader =
      qv::fuzz::OpenScriptedReader("QV7200", usb, qv::fuzz::RepliesOf(usb, input));
  if (reader == nullptr) return 0;

  QVCardHandle first = ListAndConnect(reader, session, session.slot);
  Exchange(first, session);
  // A second card: the first one's state is suspended, then switched back for its next APDU.
  QVCardHandle second = ListAndConnect(reader, session, (session.slot + 1) % 16);
  Exchange(first, session);
  Exchange(second, session);
  CheckProperties(first);
  CheckProperties(second);
  Require(QV7200_DisconnectCard(second) == 1);
  Require(QV7200_DisconnectCard(second) == 1);  // a second time: the handle is dead, ignored
  QV7200_CloseReader(reader);                   // drops the first card with the reader
  Require(QV7200_TransmitAPDU(first, nullptr, 0, nullptr, nullptr) == 0);
  return 0;
}
