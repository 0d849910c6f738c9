// SPDX-License-Identifier: MIT
// One connected ISO 14443 card, the moves of its protocol state in and out of the reader, and the
// reader's table of 15 connection slots.
#pragma once

#include <cstdint>

#include "qvlib.h"

namespace qv {

class Reader;

inline constexpr std::uint32_t kCardConnectionTag = 0xA80947DB;
inline constexpr std::uint32_t kDestroyedCardTag = 0xCCCCCCCC;

inline constexpr std::uint8_t kCardRecordSize = 12;
inline constexpr std::uint8_t kProtocolStateSize = 5;

// Bits of the first protocol state byte.
inline constexpr std::uint8_t kLinkOpenFlag = 0x10;  // APDU exchange allowed; deselect at the end
inline constexpr std::uint8_t kTypeBFlag = 0x80;

class CardConnection {
 public:
  // A connection to the card of `record`, registered under a card handle of its own; null when
  // memory or a handle cannot be had. It is not activated yet.
  static CardConnection* Create(Reader& owner, const std::uint8_t* record, std::uint8_t length);

  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;
  // Takes the handle out of the card registry and marks the object dead. Sends nothing and leaves
  // the reader's slots to whoever destroys it.
  virtual ~CardConnection();

  // Reads the loaded protocol state back into this connection (command 8); false when no state
  // of the expected length came back, which leaves the connection's state as it was.
  bool SaveState();
  // Takes `state`, read back from the reader, as this connection's current state, loaded there.
  void TakeLoadedState(const std::uint8_t (&state)[kProtocolStateSize]);
  // Loads this connection's protocol state into the reader (command 7).
  void RestoreState();
  // The protocol state as the reader last reported it: a link that the library closed after a
  // transport failure is still open there, so that the reader can still end it.
  void StateForReader(std::uint8_t (&state)[kProtocolStateSize]) const;
  // Makes this card's state the loaded one and this the reader's active connection, saving the
  // state of the card loaded before.
  void SwitchTo();
  // Activates the card under the CID in `slot`, which then holds the CID the reader assigned.
  std::uint32_t Activate(std::uint8_t& slot);
  // Ends the card's link when it is open, or may still be, and empties its slot; the object stays
  // to be destroyed.
  void Disconnect();
  // Closes the link on the library's side after an exchange failed in transport. The reader and
  // the card may still hold it, so it is still ended at the disconnect.
  void LoseLink();
  std::uint32_t QueryProperties(CardProperties* props) const;
  // 0 when an APDU of these arguments may be sent on this connection, else the code it fails with.
  std::uint32_t CheckTransmit(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                              const std::uint8_t* receiveBuffer,
                              const std::uint32_t* receiveLength) const;
  // Milliseconds until this card's next exchange may be sent: two exchanges with one card are at
  // least 5 ms apart. 0 when it may be sent now.
  std::uint32_t SpacingLeft() const;
  // Sends one command APDU and gathers the response APDU (see transmit.cpp), once CheckTransmit
  // has passed it and SpacingLeft is 0: the caller waits out the spacing without the card lock.
  std::uint32_t Transmit(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                         std::uint8_t* receiveBuffer, std::uint32_t* receiveLength);

  std::uint8_t StateFlags() const { return protocolState[0]; }
  std::uint8_t MaxSegment() const { return protocolState[4]; }

  std::uint32_t typeTag = kCardConnectionTag;
  Reader* reader;
  std::uint8_t cardRecord[kCardRecordSize] = {};
  std::uint8_t recordLength = 0;
  std::uint8_t cid = 0;
  std::uint32_t lastExchange = 0;
  std::uint8_t protocolState[kProtocolStateSize] = {};
  // Set by LoseLink: the link flag was cleared by the library, not reported clear by the reader.
  // A state read back from the reader settles it.
  bool linkInDoubt = false;
  void* handle = nullptr;  // the card handle the application holds

 private:
  CardConnection(Reader& owner, const std::uint8_t* record, std::uint8_t length);
};

// Saves the state of the reader's loaded connection, if any, and leaves none loaded.
void SuspendActiveConnection(Reader& reader);
// Reads the state of the reader's loaded connection back, if any, and leaves it loaded when the
// read-back came: nothing else has been addressed, so the reader still holds that state.
void RefreshActiveConnection(Reader& reader);

// Connects the card of the reader's last successful listing under the CID in `*slot`. On success
// `connected` is the new connection, held in the reader's slot of its CID.
std::uint32_t ConnectCard(Reader& reader, const CardInfo* info, std::uint8_t* slot,
                          CardConnection*& connected);

// Disconnects and destroys the connection.
void DisconnectCard(CardConnection* connection);

}  // namespace qv
