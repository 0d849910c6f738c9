// SPDX-License-Identifier: MIT
#include "tags/iso15693_tag.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qvemu::iso15693 {

namespace {

constexpr unsigned kDefaultBlocks = 28;
// The system information's fields, by the information flag that announces each.
namespace info {
constexpr std::uint8_t kDsfid = 0x01;
constexpr std::uint8_t kAfi = 0x02;
constexpr std::uint8_t kMemorySize = 0x04;
constexpr std::uint8_t kIcReference = 0x08;
constexpr std::uint8_t kEveryField = kDsfid | kAfi | kMemorySize | kIcReference;
}  // namespace info
constexpr unsigned kOneSlotMaskBits = 64;
constexpr unsigned kSixteenSlotMaskBits = 60;  // the slot number takes the next four UID bits

Bytes ok() {
  return Bytes{kResponseOk};
}
Bytes refusal(std::uint8_t errorCode) {
  return Bytes{kResponseError, errorCode};
}

unsigned numberIn(const nlohmann::json& entry, const char* key, unsigned fallback, unsigned max) {
  const int value = entry.value(key, static_cast<int>(fallback));
  if (value < 0 || static_cast<unsigned>(value) > max)
    throw std::invalid_argument(std::string("\"") + key + "\" is 0 to " + std::to_string(max));
  return static_cast<unsigned>(value);
}

std::uint8_t byteIn(const nlohmann::json& entry, const char* key) {
  return static_cast<std::uint8_t>(numberIn(entry, key, 0, 0xFF));
}

// The bytes as one number, the first byte least significant.
std::uint64_t littleEndianValue(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::uint64_t lowBits(std::uint64_t value, unsigned count) {
  return count >= 64 ? value : value & ((std::uint64_t{1} << count) - 1);
}

}  // namespace

bool afiMatches(std::uint8_t requested, std::uint8_t own) {
  if (requested == 0) return true;
  const bool wholeFamily = (requested & 0x0F) == 0 && (requested & 0xF0) != 0;
  if (wholeFamily) return (own & 0xF0) == requested;
  return own == requested;
}

std::shared_ptr<Tag> Tag::fromJson(const nlohmann::json& entry, const Bytes& writtenUid) {
  if (writtenUid.size() != kUidBytes || writtenUid[0] != kUidPrefix)
    throw std::invalid_argument("an ISO 15693 UID has 8 bytes, the first E0");
  auto made = std::make_shared<Tag>();
  Tag& tag = *made;
  tag.uid_.assign(writtenUid.rbegin(), writtenUid.rend());
  tag.dsfid_ = byteIn(entry, "dsfid");
  tag.afi_ = byteIn(entry, "afi");
  tag.dsfidLocked_ = entry.value("dsfid_locked", false);
  tag.afiLocked_ = entry.value("afi_locked", false);
  tag.icReference_ = byteIn(entry, "ic_reference");
  tag.infoFlags_ = static_cast<std::uint8_t>(
      numberIn(entry, "info_flags", info::kEveryField, info::kEveryField));
  tag.readsMultipleBlocks_ = entry.value("read_multiple", true);

  const unsigned blocks = numberIn(entry, "blocks", kDefaultBlocks, kMaxBlocks);
  if (blocks == 0) throw std::invalid_argument("an ISO 15693 tag has 1 to 256 blocks");
  tag.blockBytes_ = numberIn(entry, "block_size", kBlockBytes, kMaxBlockBytes);
  if (tag.blockBytes_ == 0) throw std::invalid_argument("\"block_size\" is 1 to 32");
  tag.memory_ = parseHex(entry.value("memory", std::string()));
  if (tag.memory_.size() > blocks * tag.blockBytes_)
    throw std::invalid_argument("\"memory\" is longer than the tag's blocks");
  tag.memory_.resize(blocks * tag.blockBytes_, 0);
  tag.locked_.assign(blocks, false);
  for (const auto& number : entry.value("locked_blocks", nlohmann::json::array())) {
    const int block = number.get<int>();
    if (block < 0 || static_cast<unsigned>(block) >= blocks)
      throw std::invalid_argument("\"locked_blocks\" names a block the tag does not have");
    tag.locked_[static_cast<unsigned>(block)] = true;
  }
  return made;
}

Bytes Tag::block(unsigned number) const {
  const auto start = memory_.begin() + static_cast<std::ptrdiff_t>(number * blockBytes_);
  return Bytes(start, start + static_cast<std::ptrdiff_t>(blockBytes_));
}

std::optional<Bytes> Tag::hear(std::span<const std::uint8_t> request) {
  if (request.size() < 2) return std::nullopt;  // no command code: nothing to answer
  const std::uint8_t flags = request[0];
  const std::uint8_t command = request[1];
  Params params = request.subspan(2);

  if (flags & flag::kInventory) {
    if (command == code::kInventory) return answerInventory(flags, params);
    if (state_ == TagState::kQuiet) return std::nullopt;
    return refusal(error::kNotRecognised);  // the inventory flag belongs to inventories only
  }
  const bool addressed = flags & flag::kAddress;
  if (addressed) {
    if (params.size() < kUidBytes) return std::nullopt;  // a UID cut short addresses no tag
    if (!std::equal(uid_.begin(), uid_.end(), params.begin())) {
      // A select meant for another tag takes the selected one back to ready, silently.
      if (command == code::kSelect && state_ == TagState::kSelected) state_ = TagState::kReady;
      return std::nullopt;
    }
    params = params.subspan(kUidBytes);
    if (flags & flag::kSelect) return refusal(error::kNotRecognised);  // both modes at once
  } else if (flags & flag::kSelect) {
    if (state_ != TagState::kSelected) return std::nullopt;
  } else if (state_ == TagState::kQuiet) {
    return std::nullopt;  // a quiet tag hears addressed requests only
  }
  // Block numbers are one byte: the two-byte form of the protocol extension is not offered.
  if (flags & flag::kProtocolExtension) return refusal(error::kOptionNotSupported);

  // A tag never answers a stay quiet, not even one it cannot take (not addressed, or with
  // parameters): that one it ignores.
  if (command == code::kStayQuiet) {
    if (addressed && params.empty()) state_ = TagState::kQuiet;
    return std::nullopt;
  }
  return execute(command, flags & flag::kOption, addressed, params);
}

std::optional<Bytes> Tag::answerInventory(std::uint8_t flags, Params params) const {
  // A tag never answers an inventory that it finds malformed; it stays silent.
  if (state_ == TagState::kQuiet) return std::nullopt;
  if (flags & flag::kAfi) {
    if (params.empty() || !afiMatches(params[0], afi_)) return std::nullopt;
    params = params.subspan(1);
  }
  if (params.empty()) return std::nullopt;
  const unsigned maskBits = params[0];
  const Params mask = params.subspan(1);
  if (mask.size() != (maskBits + 7) / 8) return std::nullopt;
  if (!isSlotZeroMatch(flags, params)) return std::nullopt;
  Bytes response{kResponseOk, dsfid_};
  response.insert(response.end(), uid_.begin(), uid_.end());
  return response;
}

// With one slot the tag answers when the low bits of its UID equal the mask. With sixteen, the
// next four UID bits choose its slot; the request itself opens slot 0, and the reader's later
// slot markers are not modelled, so only the tags of slot 0 answer.
bool Tag::isSlotZeroMatch(std::uint8_t flags, Params maskField) const {
  const unsigned maskBits = maskField[0];
  const bool oneSlot = flags & flag::kOneSlot;
  if (maskBits > (oneSlot ? kOneSlotMaskBits : kSixteenSlotMaskBits)) return false;
  const std::uint64_t uid = littleEndianValue(uid_);
  if (lowBits(uid, maskBits) != lowBits(littleEndianValue(maskField.subspan(1)), maskBits))
    return false;
  return oneSlot || ((uid >> maskBits) & 0x0F) == 0;
}

std::optional<Bytes> Tag::execute(std::uint8_t command, bool option, bool addressed,
                                  Params params) {
  switch (command) {
    case code::kReadSingleBlock:
      if (params.size() != 1) return refusal(error::kNotRecognised);
      return readBlocks(params[0], 1, option);
    case code::kWriteSingleBlock:
      if (params.size() != 1 + blockBytes_) return refusal(error::kNotRecognised);
      return writeBlocks(params[0], 1, params.subspan(1));
    case code::kLockBlock:
      return lockBlock(params);
    case code::kReadMultipleBlocks:
      if (!readsMultipleBlocks_) return refusal(error::kNotSupported);
      if (params.size() != 2) return refusal(error::kNotRecognised);
      return readBlocks(params[0], params[1] + 1u, option);
    case code::kWriteMultipleBlocks: {
      if (params.size() < 2) return refusal(error::kNotRecognised);
      const unsigned count = params[1] + 1u;
      if (params.size() != 2 + count * blockBytes_) return refusal(error::kNotRecognised);
      return writeBlocks(params[0], count, params.subspan(2));
    }
    case code::kSelect:
      if (!addressed || !params.empty()) return refusal(error::kNotRecognised);
      state_ = TagState::kSelected;
      return ok();
    case code::kResetToReady:
      if (!params.empty()) return refusal(error::kNotRecognised);
      state_ = TagState::kReady;
      return ok();
    case code::kWriteAfi:
      return writeLockable(afi_, afiLocked_, params);
    case code::kLockAfi:
      return lock(afiLocked_, params);
    case code::kWriteDsfid:
      return writeLockable(dsfid_, dsfidLocked_, params);
    case code::kLockDsfid:
      return lock(dsfidLocked_, params);
    case code::kGetSystemInformation:
      if (!params.empty()) return refusal(error::kNotRecognised);
      return systemInformation();
    case code::kGetBlockSecurityStatus:
      return securityStatus(params);
    case code::kInventory:
      return refusal(error::kNotRecognised);  // an inventory without the inventory flag
    default:
      return refusal(error::kNotSupported);
  }
}

bool Tag::blocksExist(unsigned first, unsigned count) const {
  return first + count <= blockCount();
}

Bytes Tag::readBlocks(unsigned first, unsigned count, bool withSecurity) const {
  if (!blocksExist(first, count)) return refusal(error::kBlockNotAvailable);
  Bytes response = ok();
  for (unsigned number = first; number < first + count; ++number) {
    if (withSecurity) response.push_back(locked_[number] ? 0x01 : 0x00);
    const Bytes data = block(number);
    response.insert(response.end(), data.begin(), data.end());
  }
  return response;
}

// Nothing is written when any block of the range is locked.
Bytes Tag::writeBlocks(unsigned first, unsigned count, Params data) {
  if (!blocksExist(first, count)) return refusal(error::kBlockNotAvailable);
  for (unsigned number = first; number < first + count; ++number)
    if (locked_[number]) return refusal(error::kLocked);
  std::copy(data.begin(), data.end(),
            memory_.begin() + static_cast<std::ptrdiff_t>(first * blockBytes_));
  return ok();
}

Bytes Tag::lockBlock(Params params) {
  if (params.size() != 1) return refusal(error::kNotRecognised);
  if (!blocksExist(params[0], 1)) return refusal(error::kBlockNotAvailable);
  if (locked_[params[0]]) return refusal(error::kAlreadyLocked);
  locked_[params[0]] = true;
  return ok();
}

Bytes Tag::writeLockable(std::uint8_t& value, bool locked, Params params) {
  if (params.size() != 1) return refusal(error::kNotRecognised);
  if (locked) return refusal(error::kLocked);
  value = params[0];
  return ok();
}

Bytes Tag::lock(bool& locked, Params params) {
  if (!params.empty()) return refusal(error::kNotRecognised);
  if (locked) return refusal(error::kAlreadyLocked);
  locked = true;
  return ok();
}

// Flags, info flags, UID, then the fields the info flags announce, in this order: DSFID, AFI,
// block count - 1 and block size - 1, IC reference.
Bytes Tag::systemInformation() const {
  Bytes response{kResponseOk, infoFlags_};
  response.insert(response.end(), uid_.begin(), uid_.end());
  if (infoFlags_ & info::kDsfid) response.push_back(dsfid_);
  if (infoFlags_ & info::kAfi) response.push_back(afi_);
  if (infoFlags_ & info::kMemorySize) {
    response.push_back(static_cast<std::uint8_t>(blockCount() - 1));
    response.push_back(static_cast<std::uint8_t>(blockBytes_ - 1));
  }
  if (infoFlags_ & info::kIcReference) response.push_back(icReference_);
  return response;
}

Bytes Tag::securityStatus(Params params) const {
  if (params.size() != 2) return refusal(error::kNotRecognised);
  const unsigned first = params[0];
  const unsigned count = params[1] + 1u;
  if (!blocksExist(first, count)) return refusal(error::kBlockNotAvailable);
  Bytes response = ok();
  for (unsigned number = first; number < first + count; ++number)
    response.push_back(locked_[number] ? 0x01 : 0x00);
  return response;
}

}  // namespace qvemu::iso15693
