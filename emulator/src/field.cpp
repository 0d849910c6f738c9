// SPDX-License-Identifier: MIT
#include "field.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "cards/card_factory.h"
#include "checked_numbers.h"

namespace qvemu {

namespace {

// Turns JSON descriptions into field objects and tracks which of them are in the reader's field.
// An entry's type picks the path: a qtag is read here, while the other kinds get a card from
// makeCard(). Field then moves objects by name between two lists, those present and the spares, so
// an object taken out keeps its state and can be brought in again.
struct KindEntry {
  ObjectKind kind;
  const char* name;
};

constexpr std::array<KindEntry, 6> kKinds{{
    {ObjectKind::kIso14443A, "iso14443a"},
    {ObjectKind::kIso14443B, "iso14443b"},
    {ObjectKind::kMifareClassic, "mifare_classic"},
    {ObjectKind::kType2, "type2"},
    {ObjectKind::kIso15693, "iso15693"},
    {ObjectKind::kQtag, "qtag"},
}};

constexpr std::size_t kQtagIdBytes = 4;
constexpr unsigned kBandCount = 16;

Bytes requireHex(const nlohmann::json& entry, const char* key) {
  if (!entry.contains(key) || !entry[key].is_string())
    throw std::invalid_argument(std::string("missing hex string \"") + key + "\"");
  return parseHex(entry[key].get<std::string>());
}

void readQtag(const nlohmann::json& entry, FieldObject& object) {
  object.uid = requireHex(entry, "id");
  if (object.uid.size() != kQtagIdBytes) throw std::invalid_argument("a qtag id has 4 bytes");
  object.signal = static_cast<std::uint8_t>(numberField(entry, "signal", 200, 0xFF));
  // Kept in a named variable because items() only refers to the object; a temporary would be gone
  // before the loop body ran.
  const nlohmann::json bands = entry.value("bands", nlohmann::json::object());
  for (const auto& [band, data] : bands.items()) {
    // JSON keys are text, so the band number is parsed from it, with 15 as the highest band.
    const auto number = parseDecimal(band, kBandCount - 1, "band key");
    object.bands[static_cast<std::uint8_t>(number)] = parseHex(data.get<std::string>());
  }
}

template <typename List>
auto findByName(List& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const FieldObject& o) { return o.name == name; });
}

}  // namespace

const char* kindName(ObjectKind kind) {
  for (const auto& entry : kKinds)
    if (entry.kind == kind) return entry.name;
  return "?";
}

std::optional<ObjectKind> kindFromName(const std::string& name) {
  for (const auto& entry : kKinds)
    if (name == entry.name) return entry.kind;
  return std::nullopt;
}

FieldObject FieldObject::fromJson(const nlohmann::json& entry, const std::string& defaultName) {
  if (!entry.is_object()) throw std::invalid_argument("a card or tag is a JSON object");
  FieldObject object;
  object.name = entry.value("name", defaultName);
  const auto kind = kindFromName(entry.value("type", std::string()));
  if (!kind) throw std::invalid_argument("card \"" + object.name + "\": unknown or missing type");
  object.kind = *kind;
  object.description = entry;
  if (object.kind == ObjectKind::kQtag) {
    readQtag(entry, object);
  } else {
    // A Mifare Classic card or a Type 2 tag may take its UID from its memory image instead.
    const bool uidFromImage =
        !entry.contains("uid") &&
        ((object.kind == ObjectKind::kMifareClassic && entry.contains("image")) ||
         (object.kind == ObjectKind::kType2 &&
          (entry.contains("pages") || entry.contains("image"))));
    if (!uidFromImage) object.uid = requireHex(entry, "uid");
    if (object.uid.size() > 10)
      throw std::invalid_argument("card \"" + object.name + "\": a UID has 1 to 10 bytes");
    try {
      object.card = makeCard(object.kind, entry, object.uid);
    } catch (const std::exception& e) {
      throw std::invalid_argument("card \"" + object.name + "\": " + e.what());
    }
    if (object.uid.empty())
      throw std::invalid_argument("card \"" + object.name + "\": a UID has 1 to 10 bytes");
  }
  // Without a value of its own, a card is announced by a hash of its UID, so the same card
  // always gives the same value.
  object.presence =
      static_cast<std::uint32_t>(numberField(entry, "presence", fnv1a(object.uid), 0xFFFFFFFF));
  return object;
}

// Replaces an object of the same name. If "A" is present, takeOut() powers it down and makes it a
// spare, the next line erases that spare, and the new "A" enters; in the reverse order the old one
// would stay behind as a spare.
void Field::place(FieldObject object) {
  takeOut(object.name);
  if (auto spare = findByName(spares_, object.name); spare != spares_.end()) spares_.erase(spare);
  present_.push_back(std::move(object));
}

// Replaces a spare of the same name but leaves the present objects alone.
void Field::keepSpare(FieldObject object) {
  if (auto spare = findByName(spares_, object.name); spare != spares_.end()) spares_.erase(spare);
  spares_.push_back(std::move(object));
}

// An object already present is returned unchanged, and an unknown name gives nullptr. The pointer
// leads into the list of present objects, so use it before the field changes again.
const FieldObject* Field::bringIn(const std::string& name) {
  if (auto here = findByName(present_, name); here != present_.end()) return &*here;
  auto spare = findByName(spares_, name);
  if (spare == spares_.end()) return nullptr;
  present_.push_back(std::move(*spare));
  spares_.erase(spare);
  return &present_.back();
}

bool Field::takeOut(const std::string& name) {
  auto here = findByName(present_, name);
  if (here == present_.end()) return false;
  // A qtag has no card, hence the check. The power-down comes before the move, which empties this
  // entry's pointer.
  if (here->card) here->card->powerDown();
  spares_.push_back(std::move(*here));
  present_.erase(here);
  return true;
}

// Spares do not count as present.
bool Field::isPresent(const std::string& name) const {
  return std::any_of(present_.begin(), present_.end(),
                     [&](const FieldObject& o) { return o.name == name; });
}

}  // namespace qvemu
