// SPDX-License-Identifier: MIT
// A Mifare Classic 1K or 4K card: a type A card with sector memory, per-sector keys and
// access conditions, and value blocks.
//
// Sectors as mifare_sectors.h lays them out; the last block of each sector is its trailer
// (key A, access bits and a user byte, key B); block 0
// holds the UID, its check byte (4-byte UIDs), SAK and ATQA and cannot be written. Every block
// operation needs an authentication of the block's sector first; a refusal (the card's NAK)
// ends the authentication and the card's selection, so it has to be selected and authenticated
// again.
#pragma once

#include <array>
#include <string>

#include "cards/mifare_access.h"
#include "cards/mifare_sectors.h"
#include "cards/type_a_card.h"

namespace qvemu {

// Why a Mifare Classic operation was refused; each is a reply status of the reader.
enum class MifareResult : std::uint8_t {
  kOk = 0x00,
  kBadRequest = 0x02,  // unknown key type or operation, wrong data length
  kAuthenticationFailed = 0x10,
  kNotAuthenticated = 0x11,  // the block's sector is not the authenticated one
  kAccessDenied = 0x12,      // the access conditions (or block 0) forbid it
  kNotValueBlock = 0x13,
  kNoSuchBlock = 0x14,
  kValueOutOfRange = 0x15,  // a result outside the signed 32-bit range, a negative operand
};

class MifareClassicCard : public TypeACard {
 public:
  static constexpr std::size_t kBlockBytes = mifare::kBlockBytes;
  static constexpr std::size_t k1kBytes = mifare::k1kBytes;
  static constexpr std::size_t k4kBytes = mifare::k4kBytes;
  static constexpr std::uint8_t kKeyTypeA = 0x60;
  static constexpr std::uint8_t kKeyTypeB = 0x61;
  static constexpr std::uint8_t kIncrement = 0xC1;
  static constexpr std::uint8_t kDecrement = 0xC0;
  static constexpr std::uint8_t kRestore = 0xC2;

  using Key = std::array<std::uint8_t, 6>;
  using Block = std::array<std::uint8_t, kBlockBytes>;

  // A fresh card: block 0 from the UID, empty data blocks, every trailer in the transport
  // configuration (keys FF FF FF FF FF FF, access bits FF 07 80, user byte 69).
  MifareClassicCard(Bytes uid, std::uint16_t atqa, std::uint8_t sak, std::size_t memoryBytes);
  // A card from a raw image of 1024 or 4096 bytes; UID, SAK and ATQA come from block 0.
  MifareClassicCard(Bytes image, std::size_t uidLength);
  // The UID length that block 0 of an image shows: 4 when byte 4 is the check byte of bytes
  // 0-3 and the ATQA after the SAK says single size, else 7.
  static std::size_t uidLengthOf(const Bytes& image);
  // From a scenario entry: "image" (a raw .mfd dump) or "uid" with "size" ("1k" or "4k"),
  // "atqa" and "sak"; a "uid" given beside an image must be the image's (and tells its length).
  static std::shared_ptr<MifareClassicCard> fromJson(const nlohmann::json& entry, Bytes& uid);

  void setState(State state) override;
  void powerDown() override;
  void saveImage(const std::string& path) const override;

  const Bytes& image() const { return memory_; }
  std::size_t blockCount() const { return memory_.size() / kBlockBytes; }

  MifareResult authenticate(std::uint8_t keyType, const Key& key, std::uint8_t block,
                            std::span<const std::uint8_t, 4> serial);
  MifareResult read(std::uint8_t block, Block& out);
  MifareResult write(std::uint8_t block, std::span<const std::uint8_t> data);
  // Increment, decrement or restore `block` into the transfer buffer, then transfer it.
  MifareResult valueOperation(std::uint8_t operation, std::uint8_t block,
                              std::uint8_t transferBlock, std::int32_t operand);
  MifareResult initValue(std::uint8_t block, std::int32_t value);

  // The 16 bytes of a value block holding `value`, with `address` in bytes 12 to 15.
  static Block valueBlock(std::int32_t value, std::uint8_t address);
  // The value of a well-formed value block, or nullopt.
  static std::optional<std::int32_t> valueOf(std::span<const std::uint8_t, kBlockBytes> block);

 private:
  struct Position {
    unsigned sector;
    unsigned group;  // the access group of the block: 0 to 2 for data, 3 for the trailer
  };
  Position locate(std::uint8_t block) const;
  std::uint8_t* blockAt(unsigned block) { return memory_.data() + block * kBlockBytes; }
  std::array<mifare::Condition, 4> conditions(const Position& at) const;
  // Authenticated for the block's sector, and the conditions allow it; else the refusal.
  MifareResult checkData(std::uint8_t block, mifare::DataOperation operation) const;
  // The sector is the authenticated one and the session allows memory access at all.
  MifareResult checkSession(const Position& at) const;
  MifareResult refuse(MifareResult result);  // a refusal ends the authentication and selection
  MifareResult writeTrailer(const Position& at, std::span<const std::uint8_t> data);
  std::span<const std::uint8_t, 4> authenticationSerial() const;

  Bytes memory_;
  std::optional<unsigned> authenticatedSector_;
  mifare::Key authenticatedKey_ = mifare::Key::kA;
  bool accessRefused_ = false;  // authenticated with a key B that the conditions make readable
};

}  // namespace qvemu
