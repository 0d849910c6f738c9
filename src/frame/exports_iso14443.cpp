// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): ISO 14443 cards of the QV7200: listing, halt,
// card connections and APDU exchange.
#include "frame/export_helpers.h"
#include "iso14443/card_connection.h"
#include "iso14443/card_listing.h"
#include "iso14443/card_registry.h"

namespace qv {
namespace {

// Runs `operation` on the live connection behind `card`, inside a call on its reader that is
// validated as every reader call is and holds the reader's card lock. A handle that is not live
// fails with SCARD_E_INVALID_HANDLE.
template <typename Operation>
std::uint32_t RunOnCard(const void* card, Operation&& operation) {
  const void* reader = CardRegistry::Instance().ReaderOf(card);
  if (reader == nullptr) return ExportResult(QV_SCARD_E_INVALID_HANDLE);
  return RunOnReaderCards(reader, [&](Reader&) {
    // Looked up again, with the connections held: it may have gone before they were reached.
    CardConnection* connection = CardRegistry::Instance().Find(card);
    return connection == nullptr ? QV_SCARD_E_INVALID_HANDLE : operation(*connection);
  });
}

}  // namespace
}  // namespace qv

using qv::CardConnection;
using qv::Reader;

extern "C" {

uint32_t QVAPI QV7200_ListCard(QVReaderHandle reader, uint32_t searchFlags, CardInfo* info,
                               uint32_t requestMode) {
  return qv::RunOnReaderCards(
      reader, [&](Reader& r) { return qv::ListCard(r, searchFlags, info, requestMode); });
}

uint32_t QVAPI QV7200_HaltCard(QVReaderHandle reader, const CardInfo* info) {
  return qv::RunOnReaderCards(reader, [&](Reader& r) { return qv::HaltCard(r, info); });
}

QVCardHandle QVAPI QV7200_ConnectCard(QVReaderHandle reader, const CardInfo* info, uint8_t* slot) {
  QVCardHandle handle = nullptr;
  std::uint32_t error = 0;
  // The reader is validated as for every reader call; the connect's own code is set below. The
  // new connection's handle is taken while the card lock is held: once it is released, another
  // thread's connect into the same slot, or a disconnect, may destroy the connection.
  const auto connect = [&](Reader& r) {
    CardConnection* connection = nullptr;
    error = qv::ConnectCard(r, info, slot, connection);
    if (error == 0) handle = connection->handle;
    return 0u;
  };
  if (qv::RunOnReaderCards(reader, connect) == 0) return nullptr;
  // The last-error code is set on every path, to 0 on success.
  qv::platform::SetLastError(error);
  return handle;
}

uint32_t QVAPI QV7200_TransmitAPDU(QVCardHandle card, const uint8_t* sendBuffer,
                                   uint32_t sendLength, uint8_t* receiveBuffer,
                                   uint32_t* receiveLength) {
  // The spacing between two exchanges with one card is waited out with the card lock released,
  // so that a call waiting for the lock (a disconnect behind a loop of APDUs) gets its turn; the
  // connection is looked up and the spacing tested again once the lock is held.
  for (;;) {
    std::uint32_t spacingLeft = 0;
    const std::uint32_t result = qv::RunOnCard(card, [&](CardConnection& c) {
      const std::uint32_t refused =
          c.CheckTransmit(sendBuffer, sendLength, receiveBuffer, receiveLength);
      if (refused != 0) return refused;
      spacingLeft = c.SpacingLeft();
      if (spacingLeft != 0) return 0u;
      return c.Transmit(sendBuffer, sendLength, receiveBuffer, receiveLength);
    });
    if (spacingLeft == 0) return result;
    qv::platform::Sleep(spacingLeft);
  }
}

uint32_t QVAPI QV7200_QueryCardProperties(QVCardHandle card, CardProperties* props) {
  return qv::RunOnCard(card, [&](CardConnection& c) { return c.QueryProperties(props); });
}

uint32_t QVAPI QV7200_DisconnectCard(QVCardHandle card) {
  // A handle that is not live is ignored: nothing is sent, nothing is read through it, and the
  // last-error code stays as it was.
  const std::uint32_t lastError = qv::platform::GetLastError();
  qv::RunOnCard(card, [](CardConnection& c) {
    qv::DisconnectCard(&c);
    return 0u;
  });
  qv::platform::SetLastError(lastError);
  return 1;
}

}  // extern "C"
