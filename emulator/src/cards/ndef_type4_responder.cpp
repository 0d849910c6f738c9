// SPDX-License-Identifier: MIT
#include "cards/ndef_type4_responder.h"

#include <algorithm>
#include <stdexcept>

#include "checked_numbers.h"

namespace qvemu {

namespace {

const Bytes kApplication{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};
constexpr std::uint8_t kContainerId[2] = {0xE1, 0x03};
constexpr std::uint8_t kNdefFileId[2] = {0xE1, 0x04};

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kSelectByName = 0x04;
constexpr std::uint8_t kSelectByFileId = 0x00;

// Status words (ISO 7816-4).
const Bytes kOk{0x90, 0x00};
const Bytes kEndOfFileBeforeLe{0x62, 0x82};
const Bytes kWrongLength{0x67, 0x00};
const Bytes kSecurityNotSatisfied{0x69, 0x82};
const Bytes kNoCurrentFile{0x69, 0x86};
const Bytes kNotFound{0x6A, 0x82};
const Bytes kWrongP1P2{0x6B, 0x00};
const Bytes kInsNotSupported{0x6D, 0x00};
const Bytes kClaNotSupported{0x6E, 0x00};

constexpr std::size_t kDefaultFileBytes = 1024;
constexpr std::size_t kLargestFileBytes = 0x7FFF;  // offsets are 15 bits
constexpr std::size_t kDefaultMaxLength = 255;

Bytes withStatus(Bytes data, const Bytes& status) {
  data.insert(data.end(), status.begin(), status.end());
  return data;
}

std::size_t offsetOf(const Bytes& command) {
  return std::size_t{command[2]} << 8 | command[3];
}

}  // namespace

std::unique_ptr<NdefType4Responder> NdefType4Responder::fromJson(const nlohmann::json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("\"ndef_tag\" is an object");
  auto tag = std::make_unique<NdefType4Responder>();
  const std::size_t size = numberField(entry, "size", kDefaultFileBytes, kLargestFileBytes);
  const Bytes message = parseHex(entry.value("message", std::string()));
  tag->readOnly_ = entry.value("read_only", false);
  tag->mlc_ = numberField(entry, "mlc", kDefaultMaxLength, 0xFFFF);
  tag->mle_ = numberField(entry, "mle", kDefaultMaxLength, 0xFFFF);
  const std::size_t mle = tag->mle_;
  // A mapping 3.0 tag may name its NDEF file by the extended TLV (06): a 4-byte maximum size,
  // and a 4-byte length (ENLEN) first in the file, where the NDEF file control TLV (04) has a
  // 2-byte size and length.
  const bool extended = entry.value("extended", false);
  const std::size_t lengthBytes = extended ? 4 : 2;
  const auto version =
      static_cast<std::uint8_t>(numberField(entry, "version", extended ? 0x30 : 0x20, 0xFF));
  if (tag->mlc_ == 0 || mle < 0x0F)
    throw std::invalid_argument("\"mlc\" 1 or more, \"mle\" 15 or more");
  if (size < lengthBytes || message.size() > size - lengthBytes)
    throw std::invalid_argument("the NDEF message does not fit in a file of " +
                                std::to_string(size) + " bytes");
  tag->ndefFile_.assign(size, 0);
  for (std::size_t i = 0; i < lengthBytes; ++i)
    tag->ndefFile_[i] = static_cast<std::uint8_t>(message.size() >> (8 * (lengthBytes - 1 - i)));
  std::copy(message.begin(), message.end(),
            tag->ndefFile_.begin() + static_cast<std::ptrdiff_t>(lengthBytes));
  // CCLEN, mapping version, MLe, MLc, then the file control TLV: file id, size, read access
  // (always), write access (always, or never).
  const std::size_t ccLength = extended ? 0x11 : 0x0F;
  tag->container_ = {0x00,
                     static_cast<std::uint8_t>(ccLength),
                     version,
                     static_cast<std::uint8_t>(mle >> 8),
                     static_cast<std::uint8_t>(mle),
                     static_cast<std::uint8_t>(tag->mlc_ >> 8),
                     static_cast<std::uint8_t>(tag->mlc_),
                     static_cast<std::uint8_t>(extended ? 0x06 : 0x04),
                     static_cast<std::uint8_t>(extended ? 0x08 : 0x06),
                     kNdefFileId[0],
                     kNdefFileId[1]};
  for (std::size_t i = 0; i < lengthBytes; ++i)
    tag->container_.push_back(static_cast<std::uint8_t>(size >> (8 * (lengthBytes - 1 - i))));
  tag->container_.push_back(0x00);
  tag->container_.push_back(static_cast<std::uint8_t>(tag->readOnly_ ? 0xFF : 0x00));
  return tag;
}

std::optional<Bytes> NdefType4Responder::respond(const Bytes& command) {
  if (command.size() < 4) return kWrongLength;
  if (command[0] != 0x00) return kClaNotSupported;
  switch (command[1]) {
    case kInsSelect:
      return select(command);
    case kInsReadBinary:
      return readBinary(command);
    case kInsUpdateBinary:
      return updateBinary(command);
    default:
      return kInsNotSupported;
  }
}

// By name: the NDEF application (Le optional). By file id, within the application: the
// container or the NDEF file. A failed select leaves nothing selected in its kind.
Bytes NdefType4Responder::select(const Bytes& command) {
  if (command.size() < 5 || command.size() < 5u + command[4]) return kWrongLength;
  const Bytes data(command.begin() + 5, command.begin() + 5 + command[4]);
  if (command[2] == kSelectByName) {
    if (data != kApplication) {
      selected_ = Selected::kNothing;
      return kNotFound;
    }
    selected_ = Selected::kApplication;
    return kOk;
  }
  if (command[2] != kSelectByFileId) return kWrongP1P2;
  if (selected_ == Selected::kNothing || data.size() != 2) return kNotFound;
  if (data[0] == kContainerId[0] && data[1] == kContainerId[1]) {
    selected_ = Selected::kContainer;
  } else if (data[0] == kNdefFileId[0] && data[1] == kNdefFileId[1]) {
    selected_ = Selected::kNdefFile;
  } else {
    selected_ = Selected::kApplication;
    return kNotFound;
  }
  return kOk;
}

const Bytes* NdefType4Responder::currentFile() const {
  if (selected_ == Selected::kContainer) return &container_;
  if (selected_ == Selected::kNdefFile) return &ndefFile_;
  return nullptr;
}

// Answers what the file holds from the offset, Le bytes (00: 256). A read that asks for more
// than MLe is refused as a wrong length; one that runs past the end of the file answers the
// bytes up to the end with the warning "end of file reached before Le bytes".
Bytes NdefType4Responder::readBinary(const Bytes& command) const {
  const Bytes* file = currentFile();
  if (!file) return kNoCurrentFile;
  if (command.size() != 5) return kWrongLength;
  const std::size_t offset = offsetOf(command);
  if (offset > file->size()) return kWrongP1P2;
  const std::size_t wanted = command[4] == 0 ? 256 : command[4];
  if (wanted > mle_) return kWrongLength;
  const std::size_t count = std::min(wanted, file->size() - offset);
  const auto from = file->begin() + static_cast<std::ptrdiff_t>(offset);
  return withStatus(Bytes(from, from + static_cast<std::ptrdiff_t>(count)),
                    count < wanted ? kEndOfFileBeforeLe : kOk);
}

// The container is never written; the NDEF file only when it is not read-only, with no more
// than MLc bytes and none past its end.
Bytes NdefType4Responder::updateBinary(const Bytes& command) {
  const Bytes* file = currentFile();
  if (!file) return kNoCurrentFile;
  if (file == &container_ || readOnly_) return kSecurityNotSatisfied;
  if (command.size() < 5 || command[4] == 0 || command.size() != 5u + command[4] ||
      command[4] > mlc_)
    return kWrongLength;
  const std::size_t offset = offsetOf(command);
  if (offset + command[4] > ndefFile_.size()) return kWrongP1P2;
  std::copy(command.begin() + 5, command.end(),
            ndefFile_.begin() + static_cast<std::ptrdiff_t>(offset));
  return kOk;
}

}  // namespace qvemu
