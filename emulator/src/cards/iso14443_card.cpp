// SPDX-License-Identifier: MIT
#include "cards/iso14443_card.h"

#include <array>
#include <stdexcept>

namespace qvemu {

namespace {

// The frame sizes of the codes 0 to 8.
constexpr std::array<unsigned, 9> kFrameSizes{16, 24, 32, 40, 48, 64, 96, 128, 256};
constexpr std::uint8_t kMaxFwi = 14;

}  // namespace

// The inverse of frameSizeOf: the code is the index in the table, so 64 gives 5. A size outside
// the table gives 0, the same as 16, which is why fromJson admits table sizes only.
std::uint8_t Iso14443Protocol::frameSizeCode() const {
  for (std::size_t code = 0; code < kFrameSizes.size(); ++code)
    if (kFrameSizes[code] == frameSize) return static_cast<std::uint8_t>(code);
  return 0;
}

unsigned Iso14443Protocol::frameSizeOf(std::uint8_t code) {
  return code < kFrameSizes.size() ? kFrameSizes[code] : 0;
}

Iso14443Protocol Iso14443Protocol::fromJson(const nlohmann::json& entry) {
  Iso14443Protocol protocol;
  protocol.frameSize = entry.value("frame_size", protocol.frameSize);
  if (std::find(kFrameSizes.begin(), kFrameSizes.end(), protocol.frameSize) == kFrameSizes.end())
    throw std::invalid_argument("\"frame_size\" is 16, 24, 32, 40, 48, 64, 96, 128 or 256");
  // Read as int so that the range check sees the value before it narrows to a byte: 256 would
  // otherwise become 0 and pass.
  const int fwi = entry.value("fwi", int{protocol.fwi});
  if (fwi < 0 || fwi > kMaxFwi) throw std::invalid_argument("\"fwi\" is 0 to 14");
  protocol.fwi = static_cast<std::uint8_t>(fwi);
  protocol.nad = entry.value("nad", protocol.nad);
  protocol.highBitRates = entry.value("high_bit_rates", protocol.highBitRates);
  return protocol;
}

Iso14443Card::Iso14443Card(Bytes uid, Iso14443Protocol protocol,
                           std::unique_ptr<ApduResponder> responder)
    : uid_(std::move(uid)), protocol_(protocol), responder_(std::move(responder)) {}

void Iso14443Card::select() {
  // Must come before setState replaces the state; endSelection uses it to send the card back to
  // halt or idle.
  wokenFromHalt_ = state_ == State::kHalt;
  setState(State::kActive);
}

void Iso14443Card::endSelection() {
  setState(wokenFromHalt_ ? State::kHalt : State::kIdle);
  wokenFromHalt_ = false;
}

void Iso14443Card::link(std::uint8_t cid, std::uint8_t activationNumber) {
  setState(State::kActive);
  linked_ = true;
  cid_ = cid;
  activationNumber_ = activationNumber;
  blockNumber_ = true;
}

void Iso14443Card::deselect() {
  // Unlike endSelection, this ends in halt whatever state the card was selected from.
  linked_ = false;
  if (responder_) responder_->powerDown();
  setState(State::kHalt);
}

std::optional<Bytes> Iso14443Card::exchange(const Bytes& command) {
  if (!linked_ || !responder_) return std::nullopt;
  return responder_->respond(command);
}

void Iso14443Card::powerDown() {
  // Only a linked card's responder is told: deselect has already reset it when it ended the link,
  // so a later power loss does not repeat that.
  if (linked_ && responder_) responder_->powerDown();
  linked_ = false;
  wokenFromHalt_ = false;
  setState(State::kIdle);
}

}  // namespace qvemu
