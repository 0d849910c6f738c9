// SPDX-License-Identifier: MIT
// The firmware model: a reader's state and its table of command handlers.
//
// Each family builds its own table (qv7200_firmware.cpp, qv8800_firmware.cpp) from the handlers
// the families share and its own; a new command is one handler and one line in a table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "card_reader_state.h"
#include "field.h"
#include "frame_codec.h"

namespace qvemu {

enum class Family { kQV7200, kQV8800 };

const char* familyName(Family family);

// Refusal statuses of the emulated firmware (0 is "accepted", 127 "send the next frame").
namespace status {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kUnknownCommand = 0x01;
inline constexpr std::uint8_t kBadPayload = 0x02;
inline constexpr std::uint8_t kNotSupported = 0x03;    // a command of the other family
inline constexpr std::uint8_t kNothingPresent = 0x04;  // RF field off, or no card or tag in it
inline constexpr std::uint8_t kNotCapable = 0x05;      // the card lacks what the command needs
inline constexpr std::uint8_t kNoLink = 0x06;     // no protocol state loaded, or its link closed
inline constexpr std::uint8_t kNoFreeCid = 0x07;  // 15 cards hold links already
inline constexpr std::uint8_t kCollision = 0x08;  // several tags answered one request at once
inline constexpr std::uint8_t kTagError = 0x09;   // the tag answered with an error response
}  // namespace status

// A card-presence notification as the USB driver delivers it.
struct Notification {
  std::uint8_t code = 13;
  std::uint32_t value = 0;
  Bytes record() const;  // the 10-byte record: code, value LE, five zero bytes
};

inline constexpr std::uint8_t kCardPresenceCode = 13;

// Everything the firmware remembers between commands.
struct ReaderState {
  Family family = Family::kQV7200;
  Bytes identity;      // the 13-byte answer to command 0
  Bytes serialNumber;  // the 16-byte answer to command 12
  Field field;
  bool rfOn = true;
  bool scanning = false;
  bool poweredDown = false;
  Bytes scanArguments;  // the payload of the last accepted start-scanning command
  Iso14443Reader iso14443;
  MifareKeyStore mifareKeys;
  std::size_t longestFrame = 0;   // payload bytes of the longest frame of the current request
  std::size_t requestFrames = 0;  // the frames of the current request

  // Called for every notification the reader raises (the USB driver forwards them).
  std::function<void(const Notification&)> notify;

  // True when this reader's radio can see the object at all (13.56 MHz cards, or 2.4 GHz tags).
  bool canSee(const FieldObject& object) const;
  // Objects in the field that the reader detects now: none while the field is off.
  std::vector<const FieldObject*> visible() const;
  // Cards already in the field are detected as the field comes on; they lose power as it
  // goes off.
  void switchField(bool on);
  // The reader starts afresh, as after its host connection dropped and the device came back:
  // cards in the field lose power and their links, the reader forgets the card it selected and
  // the protocol state it held, and stops scanning. The field comes back as `fieldOn` says.
  void restart(bool fieldOn);
  // Announces a card that has just become visible, when the reader is scanning.
  void announce(const FieldObject& object);
  void announceAllVisible();
};

inline Reply refuse(std::uint8_t code) {
  return Reply{code, {}};
}
inline Reply accept(Bytes data = {}) {
  return Reply{status::kOk, std::move(data)};
}

using Handler = std::function<Reply(ReaderState&, const Bytes& payload)>;

class CommandTable {
 public:
  void define(std::uint8_t code, Handler handler) { handlers_[code & 0x7F] = std::move(handler); }
  const Handler* find(std::uint8_t code) const;

 private:
  std::array<Handler, 128> handlers_;
};

// The shared commands: synchronisation, reader information, power-down, RF field, stop scanning.
void defineCommonCommands(CommandTable& table);
// Starts scanning with an already checked payload; cards in the field are detected at once.
Reply beginScanning(ReaderState& state, const Bytes& payload);
// Answers a command of the other family's set with kNotSupported.
void defineUnsupported(CommandTable& table, std::initializer_list<std::uint8_t> codes);

// The ISO 14443 card commands (7, 8, 16 to 22) and the Mifare Classic commands (23 to 29).
void defineIso14443Commands(CommandTable& table);
void defineMifareCommands(CommandTable& table);

CommandTable qv7200Commands();
CommandTable qv8800Commands();

class Firmware {
 public:
  explicit Firmware(ReaderState state);

  Reply handle(const Request& request);
  ReaderState& state() { return state_; }
  const ReaderState& state() const { return state_; }

 private:
  ReaderState state_;
  CommandTable table_;
};

}  // namespace qvemu
