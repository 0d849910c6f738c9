// SPDX-License-Identifier: MIT
// An ISO 14443 proximity card: its ISO 14443-3 state (idle, ready, active, halt) and, once a
// reader has activated it under a CID, its ISO 14443-4 link that carries APDUs.
//
// A type A card woken from HALT by a wake-up is in ISO 14443-3's READY* and ACTIVE* states:
// kReady or kActive with wokenFromHalt(). When such a card's selection ends without a halt or an
// activation (another search, an error), it returns to HALT, not to IDLE.
//
// The type A and type B cards (type_a_card.h, type_b_card.h) add what a search reports of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "cards/apdu_responder.h"
#include "cards/card.h"

namespace qvemu {

// What a card announces for its ISO 14443-4 link (from the scenario: "frame_size", "fwi",
// "nad", "high_bit_rates").
struct Iso14443Protocol {
  unsigned frameSize = 128;   // FSC: the longest frame the card takes, 16 to 256 bytes
  std::uint8_t fwi = 4;       // frame waiting time integer, 0 to 14
  bool nad = false;           // the card takes node addresses
  bool highBitRates = false;  // the card takes bit rates above 106 kbit/s

  // Command bytes in one frame: the frame less its PCB, CID and two CRC bytes.
  std::uint8_t maxSegment() const { return static_cast<std::uint8_t>(frameSize - 4); }
  std::uint8_t frameSizeCode() const;              // FSCI, 0 to 8
  static unsigned frameSizeOf(std::uint8_t code);  // 0 for a code without a frame size

  // Reads the keys of a card entry; throws std::invalid_argument on a value out of range.
  static Iso14443Protocol fromJson(const nlohmann::json& entry);
};

class Iso14443Card : public Card {
 public:
  enum class State { kIdle, kReady, kActive, kHalt };

  Iso14443Card(Bytes uid, Iso14443Protocol protocol, std::unique_ptr<ApduResponder> responder);

  virtual bool typeB() const = 0;
  // The card record that a search reports for this card (type byte, then the identifier and
  // what the card kind adds).
  virtual Bytes record() const = 0;
  // True when `record` (a card record, its type byte aside) names this card.
  virtual bool isNamedBy(std::span<const std::uint8_t> record) const = 0;
  // False for a card that has no ISO 14443-4 layer and so cannot be activated.
  virtual bool speaksIso14443_4() const { return true; }

  const Bytes& uid() const { return uid_; }
  const Iso14443Protocol& protocol() const { return protocol_; }

  State state() const { return state_; }
  virtual void setState(State state) { state_ = state; }
  // Selected by a search: ACTIVE, or ACTIVE* when the card was halted (reached by a wake-up).
  void select();
  // The selection ends without a halt: an unexpected command or an error in the ACTIVE state.
  // The card returns to IDLE, or to HALT from ACTIVE*.
  void endSelection();
  bool wokenFromHalt() const { return wokenFromHalt_; }
  // Whether a search finds the card: a request finds it unless it is halted, a wake-up
  // finds it halted too; a card with an open link answers neither.
  bool answersSearch(bool wakeUp) const { return !linked_ && (state_ != State::kHalt || wakeUp); }

  // The ISO 14443-4 link. `number` is the reader's number of this activation.
  bool linked() const { return linked_; }
  std::uint8_t cid() const { return cid_; }
  std::uint8_t activationNumber() const { return activationNumber_; }
  void link(std::uint8_t cid, std::uint8_t activationNumber);
  // The card's ISO 14443-4 block number: 1 at activation; the card toggles it with each block
  // it receives, before it answers.
  bool blockNumber() const { return blockNumber_; }
  void toggleBlockNumber(std::size_t times) { blockNumber_ ^= (times % 2) != 0; }
  // Deselection ends the link and leaves the card halted.
  void deselect();
  // The response to one whole command APDU, or nullopt when the card does not answer.
  std::optional<Bytes> exchange(const Bytes& command);

  void powerDown() override;

 private:
  Bytes uid_;
  Iso14443Protocol protocol_;
  std::unique_ptr<ApduResponder> responder_;
  State state_ = State::kIdle;
  bool wokenFromHalt_ = false;
  bool linked_ = false;
  std::uint8_t cid_ = 0;
  std::uint8_t activationNumber_ = 0;
  bool blockNumber_ = true;
};

}  // namespace qvemu
