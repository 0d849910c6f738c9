// SPDX-License-Identifier: MIT
#include "cards/type_b_card.h"

#include <algorithm>
#include <stdexcept>

#include "cards/type_a_card.h"
#include "tags/iso15693_tag.h"

namespace qvemu {

namespace {

constexpr std::uint8_t kHighBitRates = 0x33;  // 212 and 424 kbit/s both ways
constexpr std::uint8_t kProtocolTypeIso14443_4 = 0x01;
constexpr std::uint8_t kOptionNad = 0x02;
constexpr std::uint8_t kOptionCid = 0x01;

}  // namespace

TypeBCard::TypeBCard(Bytes pupi, Bytes applicationData, ProtocolInfo protocolInfo,
                     std::unique_ptr<ApduResponder> responder)
    : Iso14443Card(std::move(pupi), protocolOf(protocolInfo), std::move(responder)),
      applicationData_(std::move(applicationData)),
      protocolInfo_(protocolInfo) {}

std::shared_ptr<TypeBCard> TypeBCard::fromJson(const nlohmann::json& entry, const Bytes& pupi) {
  if (pupi.size() != 4) throw std::invalid_argument("a type B card's PUPI (\"uid\") has 4 bytes");
  ProtocolInfo info = protocolInfoOf(Iso14443Protocol::fromJson(entry));
  if (const auto given = optionalHex(entry, "protocol_info", 3)) {
    for (const char* key : {"frame_size", "fwi", "nad", "high_bit_rates"})
      if (entry.contains(key))
        throw std::invalid_argument(std::string("give \"protocol_info\" or \"") + key +
                                    "\", not both");
    std::copy(given->begin(), given->end(), info.begin());
    if (info[2] >> 4 == 15) throw std::invalid_argument("\"protocol_info\": FWI 15 is reserved");
  }
  return std::make_shared<TypeBCard>(
      pupi, optionalHex(entry, "application_data", 4).value_or(Bytes(4, 0)), info,
      makeApduResponder(entry.value("apdu", nlohmann::json())));
}

TypeBCard::ProtocolInfo TypeBCard::protocolInfoOf(const Iso14443Protocol& p) {
  return {static_cast<std::uint8_t>(p.highBitRates ? kHighBitRates : 0),
          static_cast<std::uint8_t>(p.frameSizeCode() << 4 | kProtocolTypeIso14443_4),
          static_cast<std::uint8_t>(p.fwi << 4 | (p.nad ? kOptionNad : 0) | kOptionCid)};
}

Iso14443Protocol TypeBCard::protocolOf(const ProtocolInfo& info) {
  Iso14443Protocol protocol;
  // Codes above 8 are read as 256 bytes, as the standard tells a reader to.
  protocol.frameSize = Iso14443Protocol::frameSizeOf(std::min<std::uint8_t>(info[1] >> 4, 8));
  protocol.fwi = static_cast<std::uint8_t>(info[2] >> 4);
  protocol.nad = (info[2] & kOptionNad) != 0;
  protocol.highBitRates = info[0] != 0;
  return protocol;
}

Bytes TypeBCard::record() const {
  Bytes out(12, kRecordType);
  std::copy(uid().begin(), uid().end(), out.begin() + 1);
  std::copy(applicationData_.begin(), applicationData_.end(), out.begin() + 5);
  std::copy(protocolInfo_.begin(), protocolInfo_.end(), out.begin() + 9);
  return out;
}

bool TypeBCard::isNamedBy(std::span<const std::uint8_t> record) const {
  return record.size() >= 5 && std::equal(uid().begin(), uid().end(), record.begin() + 1);
}

// ISO 14443-3 codes the AFI of a type B request as ISO 15693 codes an inventory's: 00 every card,
// X0 every sub-family of family X, XY and 0Y that value alone.
bool TypeBCard::matchesAfi(std::uint8_t afi) const {
  return iso15693::afiMatches(afi, this->afi());
}

}  // namespace qvemu
