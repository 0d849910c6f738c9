// SPDX-License-Identifier: MIT
// What lies in a reader's RF field: cards and tags as named objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "cards/card.h"

namespace qvemu {

enum class ObjectKind { kIso14443A, kIso14443B, kMifareClassic, kType2, kIso15693, kQtag };

const char* kindName(ObjectKind kind);
std::optional<ObjectKind> kindFromName(const std::string& name);

// One card or tag. ISO 14443 and ISO 15693 objects keep their whole scenario entry in
// `description`, and the cards with behaviour their Card (shared by copies of the object, so
// the card keeps its state wherever the object is moved).
struct FieldObject {
  std::string name;
  ObjectKind kind = ObjectKind::kIso14443A;
  Bytes uid;                            // card UID, or the 4-byte Qtag identifier
  std::uint32_t presence = 0;           // the value of the card-presence notification
  std::uint8_t signal = 200;            // Qtag received signal strength, 0 to 255
  std::map<std::uint8_t, Bytes> bands;  // Qtag data per band
  nlohmann::json description;
  std::shared_ptr<Card> card;

  // Builds an object from its scenario entry; throws std::invalid_argument when it is malformed.
  static FieldObject fromJson(const nlohmann::json& entry, const std::string& defaultName);
};

// The objects a reader knows: those in its field, in the order they entered, and the spares
// that the control channel can bring in.
class Field {
 public:
  void place(FieldObject object);  // put in the field (replaces an object of the same name)
  void keepSpare(FieldObject object);
  // Moves a known object into the field; returns it, or nullptr when the name is unknown.
  const FieldObject* bringIn(const std::string& name);
  // Moves an object out of the field to the spares, where its card has no power; false when
  // it was not in the field.
  bool takeOut(const std::string& name);

  const std::vector<FieldObject>& present() const { return present_; }
  const std::vector<FieldObject>& spares() const { return spares_; }
  bool isPresent(const std::string& name) const;

 private:
  std::vector<FieldObject> present_;
  std::vector<FieldObject> spares_;
};

}  // namespace qvemu
