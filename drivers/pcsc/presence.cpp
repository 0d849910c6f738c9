// SPDX-License-Identifier: MIT
// Presence means this card: once the powered card is gone it is reported absent and forgotten,
// and the next poll looks for a card afresh. An idle poll that finds another card than the one it
// last reported gives a removal first and the new card at the poll after, so that an application
// never keeps the answer to reset of a card that has left.
#include "channel.h"

namespace qvifd {
namespace {

constexpr std::uint32_t kSearchBothTypes = 0x03;
constexpr std::uint32_t kWakeUp = 1;
constexpr std::uint32_t kNoSearch = 0;

// A storage card that answered a command this recently is taken as present without asking the
// field again: a new search would end its authentication.
constexpr auto kStorageCardQuiet = std::chrono::seconds(2);

}  // namespace

// ISO 14443 cards come first (type A before type B, with a wake-up request, so that a card left
// halted is found too); an ISO 15693 tag is the card of an otherwise empty field.
std::optional<FieldCard> Channel::LookForCard() {
  CardInfo info{};
  if (QV7200_ListCard(reader_, kSearchBothTypes, &info, kWakeUp) != 0) return ListedCard(info);
  return FindTag(reader_);
}

Outcome Channel::Presence() {
  std::lock_guard lock(mutex_);
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (std::holds_alternative<slot::Lost>(slot_)) {
    slot_ = slot::Empty{};
    return Outcome::kNoCard;
  }
  if (!FieldOn()) return CheckReader(Outcome::kNoCard);
  auto* powered = std::get_if<slot::Powered>(&slot_);
  if (powered == nullptr) return IdlePresence();
  if (!ReaderAnswers()) {
    LoseReader();
    return Outcome::kCommunication;
  }
  if (PoweredCardPresent(*powered)) return Outcome::kOk;
  Forget();
  slot_ = slot::Empty{};
  return Outcome::kNoCard;
}

Outcome Channel::IdlePresence() {
  const std::optional<FieldCard> found = LookForCard();
  if (!found) {
    slot_ = slot::Empty{};
    return CheckReader(Outcome::kNoCard);
  }
  // Halted, the card is found again by the next wake-up (the power-up).
  if (!found->IsTag()) QV7200_HaltCard(reader_, &found->info);
  const auto* reported = std::get_if<slot::Present>(&slot_);
  if (reported != nullptr && !SameCard(reported->card, *found)) {
    slot_ = slot::Empty{};
    return Outcome::kNoCard;
  }
  slot_ = slot::Present{*found};
  return Outcome::kOk;
}

bool Channel::PoweredCardPresent(slot::Powered& powered) {
  return powered.StorageCard() ? StorageCardPresent(powered)
                               : ConnectedCardPresent(powered.connection);
}

// An active card does not answer a search, and an exchange with it could change its state; the
// reader follows its link instead. The listing that searches nothing reads the connected card's
// protocol state back from the reader, whose link flag is cleared once the card has left. An
// exchange with a too-short command then tells, without traffic, whether the link is open
// (refused as a bad argument) or closed: the library checks the link before the arguments.
bool Channel::ConnectedCardPresent(QVCardHandle connection) {
  CardInfo ignored{};
  QV7200_ListCard(reader_, kNoSearch, &ignored, 0);
  std::uint8_t probe[2] = {};
  std::uint32_t probeLength = sizeof probe;
  if (QV7200_TransmitAPDU(connection, probe, 0, probe, &probeLength) != 0) return true;
  return QVLIB_GetLastError() == QV_ERROR_INVALID_PARAMETER;
}

bool Channel::StorageCardPresent(slot::Powered& powered) {
  if (slot::Clock::now() - powered.lastAnswer < kStorageCardQuiet) return true;
  if (powered.card.IsTag()) {
    // Addressed by its UID, only this tag answers.
    if (!TagAnswers(reader_, powered.card)) return false;
  } else {
    QV7200_HaltCard(reader_, &powered.card.info);
    const std::optional<FieldCard> found = LookForCard();
    if (!found || !SameCard(*found, powered.card)) return false;
    // The new search ended any authentication: the application authenticates again.
  }
  powered.lastAnswer = slot::Clock::now();
  return true;
}

}  // namespace qvifd
