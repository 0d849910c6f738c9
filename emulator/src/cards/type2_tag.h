// SPDX-License-Identifier: MIT
// An NFC Forum Type 2 tag (MIFARE Ultralight, Ultralight EV1, NTAG213/215/216): a type A card
// with SAK 00 and no ISO 14443-4, whose memory of 4-byte pages is read four pages at a time
// (READ) and written one page at a time (WRITE, or COMPATIBILITY WRITE with 16 bytes of which
// the first four are written). Models and layouts in type2_models.h.
//
// The lock bits really make pages read-only: the static lock bytes in page 2 each lock one of
// pages 3 (the capability container) to 15, the dynamic lock bytes a group of later pages, and
// block-locking bits freeze lock bits as they are. Lock bytes and the capability container are
// one-time programmable: a write sets bits, never clears them. A refusal is the tag's NAK,
// which sends it back to IDLE (to HALT when it was woken from there), so it must be found
// by a search again.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "cards/type2_models.h"
#include "cards/type_a_card.h"

namespace qvemu {

class Type2Tag : public TypeACard {
 public:
  static constexpr std::uint16_t kAtqa = 0x0044;
  static constexpr std::uint8_t kSak = 0x00;
  static constexpr std::size_t kUidBytes = 7;
  using ReadBlock = std::array<std::uint8_t, type2::kReadBytes>;

  // A tag with `memory` (all of the model's pages); its UID comes from pages 0 and 1.
  Type2Tag(const type2::Model& model, Bytes memory);
  // The memory of a tag of `model` as delivered: the UID and its check bytes, the model's
  // factory content.
  static Bytes deliveredMemory(const type2::Model& model, const Bytes& uid);
  // From a scenario entry: "model", "uid", the whole memory as "pages" (hex) or "image" (a
  // binary dump file), "ndef", "locked"; `uid` is set from the memory.
  static std::shared_ptr<Type2Tag> fromJson(const nlohmann::json& entry, Bytes& uid);

  const type2::Model& model() const { return model_; }
  const Bytes& memory() const { return memory_; }
  void saveImage(const std::string& path) const override;

  // READ: the four pages from `page`, the page after the last being page 0 again; the
  // password pages read as zeros. nullopt is the NAK, for a page beyond the memory.
  std::optional<ReadBlock> read(std::uint8_t page);
  // WRITE of one page; false is the NAK: a page beyond the memory, a UID page, a locked page.
  bool write(std::uint8_t page, std::span<const std::uint8_t, type2::kPageBytes> data);
  // COMPATIBILITY WRITE: 16 bytes, of which the first four are written as WRITE does.
  bool compatibilityWrite(std::uint8_t page, std::span<const std::uint8_t, type2::kReadBytes> data);

  // True when the lock bits or the configuration lock make `page` read-only.
  bool locked(unsigned page) const;

 private:
  std::uint8_t* pageAt(unsigned page) { return memory_.data() + page * type2::kPageBytes; }
  const std::uint8_t* pageAt(unsigned page) const {
    return memory_.data() + page * type2::kPageBytes;
  }
  // The memory that "pages" (hex) or "image" (a file) gives, checked.
  static Bytes givenMemory(const type2::Model& model, const nlohmann::json& entry, const char* key);
  bool nak();  // the tag leaves its selection
  // Read-only for good, as an NFC Forum reader makes a tag: every lock and block-locking bit
  // set, and an NDEF tag's capability container says read-only access (0F).
  void lockAll();
  void setStaticLockBits(std::uint8_t byte0, std::uint8_t byte1);
  void setDynamicLockBits(std::span<const std::uint8_t, type2::kPageBytes> data);
  bool dynamicLockBit(unsigned bit) const;
  bool blockLockBit(unsigned bit) const;

  const type2::Model& model_;
  Bytes memory_;
};

}  // namespace qvemu
