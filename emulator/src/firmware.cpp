// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <algorithm>

#include "link/commands.h"

namespace qvemu {

namespace cmd = qv::command;

const char* familyName(Family family) {
  return family == Family::kQV7200 ? "QV7200" : "QV8800";
}

// The code takes one byte and the value four, so the resize pads with five zeros: value 0x0102
// gives 0D 02 01 00 00, then 00 five times.
Bytes Notification::record() const {
  Bytes out{code};
  appendLe32(out, value);
  out.resize(10, 0);
  return out;
}

// Comparing the two booleans covers both families: a QV8800 sees Qtags and nothing else, a QV7200
// every kind but Qtags.
bool ReaderState::canSee(const FieldObject& object) const {
  const bool isTag24 = object.kind == ObjectKind::kQtag;
  return isTag24 == (family == Family::kQV8800);
}

// The pointers lead into the field's own vector, so they must not be kept across a change to the
// field.
std::vector<const FieldObject*> ReaderState::visible() const {
  std::vector<const FieldObject*> out;
  if (!rfOn) return out;
  for (const auto& object : field.present())
    if (canSee(object)) out.push_back(&object);
  return out;
}

// Only a real change acts; switching on a field that is already on announces nothing again. rfOn
// is set first because visible() and announce() both test it. The power-down loop walks present()
// because visible() is already empty by then.
void ReaderState::switchField(bool on) {
  const bool wasOn = rfOn;
  rfOn = on;
  if (on && !wasOn) announceAllVisible();
  if (!on && wasOn)
    for (const auto& object : field.present())
      if (object.card) object.card->powerDown();
}

// Going off first makes the cards lose power even when the field is to come back on. Scanning is
// cleared before the field returns, so the restart raises no card notifications. The field's
// objects, the Mifare keys and the activation counter are kept.
void ReaderState::restart(bool fieldOn) {
  switchField(false);
  scanning = false;
  poweredDown = false;
  iso14443.selected.reset();
  iso14443.loaded.reset();
  iso14443.pendingResponse.clear();
  iso14443.pendingFor.reset();
  switchField(fieldOn);
}

void ReaderState::announce(const FieldObject& object) {
  if (scanning && rfOn && canSee(object) && notify) notify({kCardPresenceCode, object.presence});
}

void ReaderState::announceAllVisible() {
  for (const FieldObject* object : visible()) announce(*object);
}

// The mask keeps the index within the 128 slots. A code that was never defined holds an empty
// std::function, which tests false.
const Handler* CommandTable::find(std::uint8_t code) const {
  const Handler& handler = handlers_[code & 0x7F];
  return handler ? &handler : nullptr;
}

namespace {

Reply synchronise(ReaderState&, const Bytes& payload) {
  if (payload.size() != 1 || payload[0] != cmd::kSyncPayload) return refuse(status::kBadPayload);
  return accept();
}

Reply readerInfo(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  return accept(state.identity);
}

// Power-down switches the field off and ends scanning; the next command wakes the reader up.
Reply powerDown(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  // handle() clears this flag before it runs a handler, so it stays set until the next request
  // arrives.
  state.poweredDown = true;
  state.switchField(false);
  state.scanning = false;
  return accept();
}

Reply rfField(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1 || payload[0] > 1) return refuse(status::kBadPayload);
  state.switchField(payload[0] == 1);
  return accept();
}

Reply stopScan(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  state.scanning = false;
  return accept();
}

}  // namespace

Reply beginScanning(ReaderState& state, const Bytes& payload) {
  // Must be set before the announcements, since announce() drops them while scanning is false.
  state.scanning = true;
  state.scanArguments = payload;
  state.announceAllVisible();
  return accept();
}

void defineCommonCommands(CommandTable& table) {
  table.define(cmd::kSynchronise, synchronise);
  table.define(cmd::kReaderInfo, readerInfo);
  table.define(cmd::kPowerDown, powerDown);
  table.define(cmd::kRfField, rfField);
  table.define(cmd::kStopScan, stopScan);
}

void defineUnsupported(CommandTable& table, std::initializer_list<std::uint8_t> codes) {
  for (std::uint8_t code : codes)
    table.define(code, [](ReaderState&, const Bytes&) { return refuse(status::kNotSupported); });
}

// state_ is declared before table_ and so is initialised first; the family is read from the member
// because the parameter has been moved from.
Firmware::Firmware(ReaderState state)
    : state_(std::move(state)),
      table_(state_.family == Family::kQV7200 ? qv7200Commands() : qv8800Commands()) {}

Reply Firmware::handle(const Request& request) {
  state_.poweredDown = false;
  state_.longestFrame = request.longestFrame;
  state_.requestFrames = request.frames;
  const Handler* handler = table_.find(request.command);
  if (!handler) return refuse(status::kUnknownCommand);
  return (*handler)(state_, request.payload);
}

}  // namespace qvemu
