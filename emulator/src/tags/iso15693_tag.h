// SPDX-License-Identifier: MIT
// One ISO 15693 vicinity tag: its UID, DSFID and AFI, a memory of blocks (4 bytes each unless
// the scenario says otherwise) with a lock bit each, and the ready / quiet / selected states.
// Which optional commands and system information fields it has is the scenario's: tags in use
// differ there.
//
// The tag hears request frames as they go over the air (flags, command code, UID when the
// address flag is set, parameters; the CRC is the reader's business and is not carried) and
// answers as the tag would, or stays silent. Whether several tags answering collide is the
// reader's affair: the tag only decides for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "cards/card.h"

namespace qvemu::iso15693 {

inline constexpr std::size_t kUidBytes = 8;
inline constexpr std::size_t kBlockBytes = 4;      // the blocks of most tags, and of every write
inline constexpr std::size_t kMaxBlockBytes = 32;  // the system information's 5-bit block size
inline constexpr std::uint8_t kUidPrefix = 0xE0;   // the most significant UID byte of every tag
inline constexpr unsigned kMaxBlocks = 256;        // block numbers are one byte

// Request flags. The upper four bits mean one thing with the inventory flag and another without.
namespace flag {
inline constexpr std::uint8_t kSubcarrier = 0x01;
inline constexpr std::uint8_t kHighDataRate = 0x02;
inline constexpr std::uint8_t kInventory = 0x04;
inline constexpr std::uint8_t kProtocolExtension = 0x08;
inline constexpr std::uint8_t kSelect = 0x10;  // without the inventory flag
inline constexpr std::uint8_t kAddress = 0x20;
inline constexpr std::uint8_t kOption = 0x40;
inline constexpr std::uint8_t kAfi = 0x10;      // with the inventory flag
inline constexpr std::uint8_t kOneSlot = 0x20;  // with the inventory flag
}  // namespace flag

// Response flags: 00, or 01 followed by an error code.
inline constexpr std::uint8_t kResponseOk = 0x00;
inline constexpr std::uint8_t kResponseError = 0x01;

namespace code {
inline constexpr std::uint8_t kInventory = 0x01;
inline constexpr std::uint8_t kStayQuiet = 0x02;
inline constexpr std::uint8_t kReadSingleBlock = 0x20;
inline constexpr std::uint8_t kWriteSingleBlock = 0x21;
inline constexpr std::uint8_t kLockBlock = 0x22;
inline constexpr std::uint8_t kReadMultipleBlocks = 0x23;
inline constexpr std::uint8_t kWriteMultipleBlocks = 0x24;
inline constexpr std::uint8_t kSelect = 0x25;
inline constexpr std::uint8_t kResetToReady = 0x26;
inline constexpr std::uint8_t kWriteAfi = 0x27;
inline constexpr std::uint8_t kLockAfi = 0x28;
inline constexpr std::uint8_t kWriteDsfid = 0x29;
inline constexpr std::uint8_t kLockDsfid = 0x2A;
inline constexpr std::uint8_t kGetSystemInformation = 0x2B;
inline constexpr std::uint8_t kGetBlockSecurityStatus = 0x2C;
}  // namespace code

namespace error {
inline constexpr std::uint8_t kNotSupported = 0x01;   // command code not known
inline constexpr std::uint8_t kNotRecognised = 0x02;  // format error
inline constexpr std::uint8_t kOptionNotSupported = 0x03;
inline constexpr std::uint8_t kBlockNotAvailable = 0x10;
inline constexpr std::uint8_t kAlreadyLocked = 0x11;
inline constexpr std::uint8_t kLocked = 0x12;  // locked: its content cannot change
}  // namespace error

enum class TagState { kReady, kQuiet, kSelected };

class Tag : public Card {
 public:
  // Builds a tag from its scenario entry (keys in docs/emulator.md). `writtenUid` is the UID as
  // the scenario writes it, most significant byte (E0) first. Throws std::invalid_argument.
  static std::shared_ptr<Tag> fromJson(const nlohmann::json& entry, const Bytes& writtenUid);

  // The UID as it travels: least significant byte first, E0 last.
  const Bytes& uid() const { return uid_; }
  TagState state() const { return state_; }
  std::uint8_t dsfid() const { return dsfid_; }
  std::uint8_t afi() const { return afi_; }
  unsigned blockCount() const { return static_cast<unsigned>(locked_.size()); }
  std::size_t blockBytes() const { return blockBytes_; }
  Bytes block(unsigned number) const;
  bool blockLocked(unsigned number) const { return locked_.at(number); }

  // Without power the tag forgets its state; it is ready when it next hears the reader. Its
  // memory and lock bits stay.
  void powerDown() override { state_ = TagState::kReady; }

  // The tag's answer to one request frame, or nullopt when it stays silent.
  std::optional<Bytes> hear(std::span<const std::uint8_t> request);

 private:
  using Params = std::span<const std::uint8_t>;

  std::optional<Bytes> answerInventory(std::uint8_t flags, Params params) const;
  bool isSlotZeroMatch(std::uint8_t flags, Params maskField) const;
  std::optional<Bytes> execute(std::uint8_t code, bool option, bool addressed, Params params);

  Bytes readBlocks(unsigned first, unsigned count, bool withSecurity) const;
  Bytes writeBlocks(unsigned first, unsigned count, Params data);
  Bytes lockBlock(Params params);
  Bytes writeLockable(std::uint8_t& value, bool locked, Params params);
  Bytes lock(bool& locked, Params params);
  Bytes systemInformation() const;
  Bytes securityStatus(Params params) const;
  bool blocksExist(unsigned first, unsigned count) const;

  Bytes uid_;
  std::uint8_t dsfid_ = 0;
  std::uint8_t afi_ = 0;
  bool dsfidLocked_ = false;
  bool afiLocked_ = false;
  std::uint8_t icReference_ = 0;
  std::uint8_t infoFlags_ = 0;  // the system information fields the tag sends
  std::size_t blockBytes_ = kBlockBytes;
  bool readsMultipleBlocks_ = true;
  Bytes memory_;
  std::vector<bool> locked_;
  TagState state_ = TagState::kReady;
};

// Whether a tag with AFI `own` answers an inventory that asks for AFI `requested`: 00 asks for
// every tag, X0 for every subfamily of family X, XY and 0Y for exactly that value.
bool afiMatches(std::uint8_t requested, std::uint8_t own);

}  // namespace qvemu::iso15693
