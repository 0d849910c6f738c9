// SPDX-License-Identifier: MIT
// The NDEF application of an NFC Forum Type 4 tag, as the card's built-in APDU responder: the
// application select by name, the capability container file (E103) and one NDEF file, read
// with READ BINARY and written with UPDATE BINARY (ISO 7816-4 short APDUs).
#pragma once

#include <array>
#include <memory>

#include "cards/apdu_responder.h"

namespace qvemu {

class NdefType4Responder : public ApduResponder {
 public:
  // From {"size": file bytes, "message": hex, "read_only": bool, "version": byte,
  // "mle": n, "mlc": n}; throws std::invalid_argument (keys in docs/emulator.md).
  static std::unique_ptr<NdefType4Responder> fromJson(const nlohmann::json& entry);

  std::optional<Bytes> respond(const Bytes& command) override;
  // A reset card has no application or file selected; its files keep their content.
  void powerDown() override { selected_ = Selected::kNothing; }

 private:
  enum class Selected { kNothing, kApplication, kContainer, kNdefFile };

  Bytes select(const Bytes& command);
  Bytes readBinary(const Bytes& command) const;
  Bytes updateBinary(const Bytes& command);
  const Bytes* currentFile() const;

  Bytes container_;
  Bytes ndefFile_;
  bool readOnly_ = false;
  std::size_t mle_ = 0;
  std::size_t mlc_ = 0;
  Selected selected_ = Selected::kNothing;
};

}  // namespace qvemu
