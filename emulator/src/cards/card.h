// SPDX-License-Identifier: MIT
// A card or tag with behaviour of its own, held by the FieldObject that places it in a field.
//
// The interface is what every kind shares: it loses power when it leaves the field or the field
// goes off, and it may keep a memory image that the control channel saves. What a reader says
// to a card lives in the card kind's own class (Iso14443Card, MifareClassicCard, ...); the
// reader's command handlers ask for the kind they talk to with cardAs<T>().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qvemu {

class Card {
 public:
  virtual ~Card() = default;

  // The card loses its power: its volatile state (protocol state, authentication) is gone, and
  // it starts afresh in the field. Memory (EEPROM) stays.
  virtual void powerDown() = 0;
  // Writes the card's memory image to `path`; throws std::runtime_error when the card has no
  // image or the file cannot be written.
  virtual void saveImage(const std::string& path) const;

 protected:
  // Writes `memory` to `path` as a plain binary image; throws std::runtime_error on failure.
  static void writeImageFile(const std::string& path, std::span<const std::uint8_t> memory);
  // The bytes of a memory image file; throws std::invalid_argument when it cannot be read.
  static std::vector<std::uint8_t> readImageFile(const std::string& path);
};

// The card behind `card` as kind T, or nullptr when it is another kind (or there is none).
template <typename T>
T* cardAs(const std::shared_ptr<Card>& card) {
  return dynamic_cast<T*>(card.get());
}

}  // namespace qvemu
