// SPDX-License-Identifier: MIT
// An ISO 14443 type B card: its PUPI, application data and protocol info, as its answer to a
// request (ATQB) carries them.
//
// Its card record is 12 bytes: the type byte 0x60, the PUPI (4), the application data (4,
// byte 0 the AFI) and the protocol info (3).
#pragma once

#include <array>

#include "cards/iso14443_card.h"

namespace qvemu {

class TypeBCard : public Iso14443Card {
 public:
  static constexpr std::uint8_t kRecordType = 0x60;

  using ProtocolInfo = std::array<std::uint8_t, 3>;

  // The card's frame size, FWI and options are those its protocol info announces.
  TypeBCard(Bytes pupi, Bytes applicationData, ProtocolInfo protocolInfo,
            std::unique_ptr<ApduResponder> responder);
  // From a scenario entry: "uid" (the PUPI, 4 bytes), "application_data" (4 bytes, default
  // 00000000), either the protocol keys or "protocol_info" (3 bytes), and "apdu".
  static std::shared_ptr<TypeBCard> fromJson(const nlohmann::json& entry, const Bytes& pupi);

  bool typeB() const override { return true; }
  Bytes record() const override;
  bool isNamedBy(std::span<const std::uint8_t> record) const override;
  // Protocol type bit 0 of the protocol info.
  bool speaksIso14443_4() const override { return (protocolInfo_[1] & 0x01) != 0; }

  std::uint8_t afi() const { return applicationData_[0]; }
  // Whether a search with this AFI finds the card (0 finds all; a nibble of 0 matches any).
  bool matchesAfi(std::uint8_t afi) const;
  // Bit rates (1), frame size code and protocol type (1), FWI, ADC and options (1).
  const ProtocolInfo& protocolInfo() const { return protocolInfo_; }
  static ProtocolInfo protocolInfoOf(const Iso14443Protocol& protocol);
  static Iso14443Protocol protocolOf(const ProtocolInfo& info);

 private:
  Bytes applicationData_;
  ProtocolInfo protocolInfo_;
};

}  // namespace qvemu
