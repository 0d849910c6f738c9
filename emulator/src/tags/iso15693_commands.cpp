// SPDX-License-Identifier: MIT
#include "tags/iso15693_commands.h"

#include <algorithm>

#include "link/commands.h"
#include "tags/iso15693_tag.h"

namespace qvemu {

namespace {

namespace cmd = qv::command;
using iso15693::Tag;
using iso15693::TagState;
namespace flag = iso15693::flag;
namespace code = iso15693::code;

constexpr std::size_t kReplyCapacity = 256;

// Tag control answers a select of the tag that is already selected with this status; nothing
// changes, and the library takes it for success.
constexpr std::uint8_t kAlreadySelected = 0x01;

// Every request the reader composes itself goes out at the high data rate.
constexpr std::uint8_t kBaseFlags = flag::kHighDataRate;

enum TagControlOperation : std::uint8_t { kStayQuiet = 0, kSelect = 1, kReset = 2, kDeselect = 3 };
enum DataControlOperation : std::uint8_t {
  kWriteAfi = 0,
  kWriteDsfid = 1,
  kLockAfi = 2,
  kLockBlock = 3,
  kLockDsfid = 4,
  kSystemInformation = 5,
};
enum ReadForm : std::uint8_t {
  kSingle = 0,
  kSingleSecured = 1,
  kMultiple = 2,
  kMultipleSecured = 3
};
enum WriteForm : std::uint8_t { kWriteSingle = 0, kWriteMultiple = 1 };
enum AddressMode : std::uint8_t { kNonAddressed = 0, kSelectedTag = 1, kAddressed = 2 };

// Reads a payload front to back; every read past the end marks it malformed.
class Cursor {
 public:
  explicit Cursor(const Bytes& payload) : payload_(payload) {}
  std::uint8_t byte() {
    if (at_ >= payload_.size()) {
      broken_ = true;
      return 0;
    }
    return payload_[at_++];
  }
  Bytes take(std::size_t count) {
    if (payload_.size() - at_ < count) {
      broken_ = true;
      return {};
    }
    at_ += count;
    return Bytes(payload_.begin() + static_cast<std::ptrdiff_t>(at_ - count),
                 payload_.begin() + static_cast<std::ptrdiff_t>(at_));
  }
  // True when every byte was read and no read went past the end.
  bool complete() const { return !broken_ && at_ == payload_.size(); }

 private:
  const Bytes& payload_;
  std::size_t at_ = 0;
  bool broken_ = false;
};

std::vector<Tag*> tagsInField(ReaderState& state) {
  std::vector<Tag*> tags;
  if (!state.rfOn) return tags;
  for (const FieldObject& object : state.field.present())
    if (Tag* tag = cardAs<Tag>(object.card)) tags.push_back(tag);
  return tags;
}

Tag* findTag(ReaderState& state, const Bytes& uid) {
  for (Tag* tag : tagsInField(state))
    if (tag->uid() == uid) return tag;
  return nullptr;
}

// One request frame over the air: every tag in the field hears it, and the reader hears one
// answer (status 0 and the answer), none (kNothingPresent) or several at once (kCollision).
Reply broadcast(ReaderState& state, const Bytes& request) {
  std::vector<Bytes> answers;
  for (Tag* tag : tagsInField(state))
    if (auto answer = tag->hear(request)) answers.push_back(std::move(*answer));
  if (answers.empty()) return refuse(status::kNothingPresent);
  if (answers.size() > 1) return refuse(status::kCollision);
  return accept(std::move(answers.front()));
}

// The reader holds no more than 256 reply bytes; a longer answer is refused.
Reply fitted(Reply reply) {
  if (reply.data.size() > kReplyCapacity) return refuse(status::kBadPayload);
  return reply;
}

// The answer of a structured command: the tag's answer without its flags byte, or the flags
// byte 00 alone when the answer carries nothing more. An error answer (01, code) is refused
// with kTagError and carried as the reply's data.
Reply structuredReply(Reply heard) {
  if (heard.status != status::kOk) return heard;
  if (heard.data.at(0) & iso15693::kResponseError) return Reply{status::kTagError, heard.data};
  if (heard.data.size() == 1) return heard;
  return fitted(accept(Bytes(heard.data.begin() + 1, heard.data.end())));
}

// How a structured command reaches its tag: the request flags, and the UID when addressed.
struct Addressing {
  std::uint8_t flags = kBaseFlags;
  Bytes uid;
};

std::optional<Addressing> readAddressing(Cursor& cursor) {
  switch (cursor.byte()) {
    case kNonAddressed:
      return Addressing{kBaseFlags, {}};
    case kSelectedTag:
      return Addressing{kBaseFlags | flag::kSelect, {}};
    case kAddressed:
      return Addressing{kBaseFlags | flag::kAddress, cursor.take(iso15693::kUidBytes)};
    default:
      return std::nullopt;
  }
}

Bytes frame(const Addressing& to, std::uint8_t command, const Bytes& params = {},
            bool option = false) {
  Bytes request{static_cast<std::uint8_t>(to.flags | (option ? flag::kOption : 0)), command};
  request.insert(request.end(), to.uid.begin(), to.uid.end());
  request.insert(request.end(), params.begin(), params.end());
  return request;
}

Addressing addressedTo(const Bytes& uid) {
  return Addressing{kBaseFlags | flag::kAddress, uid};
}

// Payload: the request frame. The reply is the answering tag's, flags byte first.
Reply rawExchange(ReaderState& state, const Bytes& payload) {
  if (payload.size() < 2) return refuse(status::kBadPayload);
  // The reader passes on what it heard: a stay quiet, which no tag answers, gets "no tag
  // answered" as any other frame without an answer does.
  return fitted(broadcast(state, payload));
}

// Payload: the AFI asked for (0: every tag), the slot count (1 or 16). The reader resolves
// collisions itself, so every tag in the field that is not quiet answers, in field order. The
// reply lists them all, in as many frames as it takes: the reader does not cut its list to what
// the host can take in one reply, the host learns of the rest from the reply's length.
Reply inventory(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 2 || (payload[1] != 1 && payload[1] != 16))
    return refuse(status::kBadPayload);
  Bytes request{kBaseFlags | flag::kInventory | flag::kOneSlot, code::kInventory};
  if (payload[0] != 0) {
    request[0] |= flag::kAfi;
    request.push_back(payload[0]);
  }
  request.push_back(0);  // no mask
  Bytes entries;
  std::size_t count = 0;
  for (Tag* tag : tagsInField(state)) {
    if (auto answer = tag->hear(request)) {
      entries.insert(entries.end(), answer->begin(), answer->end());
      ++count;
    }
  }
  if (count == 0) return refuse(status::kNothingPresent);
  return accept(std::move(entries));
}

// The reader sends the stay quiet and, as no tag ever answers one, reports it sent: it cannot
// tell whether a tag heard it. Only a field that is off is refused.
Reply stayQuiet(ReaderState& state, const Bytes& uid) {
  if (!state.rfOn) return refuse(status::kNothingPresent);
  broadcast(state, frame(addressedTo(uid), code::kStayQuiet));
  return accept({iso15693::kResponseOk});
}

Reply select(ReaderState& state, const Bytes& uid) {
  const Tag* tag = findTag(state, uid);
  if (!tag) return refuse(status::kNothingPresent);
  if (tag->state() == TagState::kSelected) return refuse(kAlreadySelected);
  return structuredReply(broadcast(state, frame(addressedTo(uid), code::kSelect)));
}

// Without a UID the reader resets its field: every tag, quiet ones too, comes back ready.
Reply resetToReady(ReaderState& state, const std::optional<Bytes>& uid) {
  if (uid) return structuredReply(broadcast(state, frame(addressedTo(*uid), code::kResetToReady)));
  const auto tags = tagsInField(state);
  if (tags.empty()) return refuse(status::kNothingPresent);
  for (Tag* tag : tags) tag->powerDown();  // and up again: ready
  return accept({iso15693::kResponseOk});
}

// The selected tag back to ready; a UID, when given, must be the selected tag's.
Reply deselect(ReaderState& state, const std::optional<Bytes>& uid) {
  if (uid) {
    const Tag* tag = findTag(state, *uid);
    if (!tag || tag->state() != TagState::kSelected) return refuse(status::kNothingPresent);
  }
  const Addressing selected{kBaseFlags | flag::kSelect, {}};
  return structuredReply(broadcast(state, frame(selected, code::kResetToReady)));
}

// Payload: operation [, UID].
Reply tagControl(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1 && payload.size() != 1 + iso15693::kUidBytes)
    return refuse(status::kBadPayload);
  std::optional<Bytes> uid;
  if (payload.size() > 1) uid = Bytes(payload.begin() + 1, payload.end());
  switch (payload[0]) {
    case kStayQuiet:
      return uid ? stayQuiet(state, *uid) : refuse(status::kBadPayload);
    case kSelect:
      return uid ? select(state, *uid) : refuse(status::kBadPayload);
    case kReset:
      return resetToReady(state, uid);
    case kDeselect:
      return deselect(state, uid);
    default:
      return refuse(status::kBadPayload);
  }
}

// The tag command of a data-control operation, and whether it takes the payload's data byte.
struct DataCommand {
  std::uint8_t code;
  bool takesByte;
};

std::optional<DataCommand> dataCommand(std::uint8_t operation) {
  switch (operation) {
    case kWriteAfi:
      return DataCommand{code::kWriteAfi, true};
    case kWriteDsfid:
      return DataCommand{code::kWriteDsfid, true};
    case kLockAfi:
      return DataCommand{code::kLockAfi, false};
    case kLockBlock:
      return DataCommand{code::kLockBlock, true};
    case kLockDsfid:
      return DataCommand{code::kLockDsfid, false};
    case kSystemInformation:
      return DataCommand{code::kGetSystemInformation, false};
    default:
      return std::nullopt;
  }
}

// Payload: operation, addressMode [, UID] [, the data byte of operations 0, 1 and 3].
Reply dataControl(ReaderState& state, const Bytes& payload) {
  Cursor cursor(payload);
  const auto command = dataCommand(cursor.byte());
  const auto to = readAddressing(cursor);
  if (!command || !to) return refuse(status::kBadPayload);
  const Bytes params = command->takesByte ? cursor.take(1) : Bytes{};
  if (!cursor.complete()) return refuse(status::kBadPayload);
  return structuredReply(broadcast(state, frame(*to, command->code, params)));
}

// Payload: form, addressMode [, UID], first block [, block count - 1 unless form 0].
Reply readBlocks(ReaderState& state, const Bytes& payload) {
  Cursor cursor(payload);
  const std::uint8_t form = cursor.byte();
  const auto to = readAddressing(cursor);
  const std::uint8_t first = cursor.byte();
  const std::uint8_t countLess1 = form == kSingle ? 0 : cursor.byte();
  if (!to || !cursor.complete()) return refuse(status::kBadPayload);
  const bool secured = form == kSingleSecured || form == kMultipleSecured;
  switch (form) {
    case kSingle:
    case kSingleSecured:
      if (countLess1 != 0) return refuse(status::kBadPayload);
      return structuredReply(
          broadcast(state, frame(*to, code::kReadSingleBlock, {first}, secured)));
    case kMultiple:
    case kMultipleSecured:
      return structuredReply(
          broadcast(state, frame(*to, code::kReadMultipleBlocks, {first, countLess1}, secured)));
    default:
      return refuse(status::kBadPayload);
  }
}

// Payload: form, addressMode [, UID], first block [, block count - 1 for form 1], the data.
Reply writeBlocks(ReaderState& state, const Bytes& payload) {
  Cursor cursor(payload);
  const std::uint8_t form = cursor.byte();
  const auto to = readAddressing(cursor);
  const std::uint8_t first = cursor.byte();
  if (!to || (form != kWriteSingle && form != kWriteMultiple)) return refuse(status::kBadPayload);
  const std::uint8_t countLess1 = form == kWriteMultiple ? cursor.byte() : 0;
  Bytes params = form == kWriteMultiple ? Bytes{first, countLess1} : Bytes{first};
  const Bytes data = cursor.take((countLess1 + 1u) * iso15693::kBlockBytes);
  if (!cursor.complete()) return refuse(status::kBadPayload);
  params.insert(params.end(), data.begin(), data.end());
  const std::uint8_t command =
      form == kWriteMultiple ? code::kWriteMultipleBlocks : code::kWriteSingleBlock;
  return structuredReply(broadcast(state, frame(*to, command, params)));
}

}  // namespace

void defineIso15693Commands(CommandTable& table) {
  table.define(cmd::kIso15693Inventory, inventory);
  table.define(cmd::kIso15693TagControl, tagControl);
  table.define(cmd::kIso15693DataControl, dataControl);
  table.define(cmd::kIso15693Read, readBlocks);
  table.define(cmd::kIso15693Write, writeBlocks);
  table.define(cmd::kIso15693FreeWrite, rawExchange);
  table.define(cmd::kIso15693FreeRead, rawExchange);
}

}  // namespace qvemu
