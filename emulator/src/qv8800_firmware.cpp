// SPDX-License-Identifier: MIT
// The 2.4 GHz reader: Qtag tags, band queries and its serial number.
#include "firmware.h"
#include "link/commands.h"
#include "qtag_records.h"

namespace qvemu {

namespace {

namespace cmd = qv::command;

constexpr std::uint8_t kScanMarker = 8;

// Payload: the fixed byte 8, then the second and the first scan argument.
Reply startScan(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 3 || payload[0] != kScanMarker) return refuse(status::kBadPayload);
  return beginScanning(state, payload);
}

Reply serialNumber(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  return accept(state.serialNumber);
}

// Answers a tag query with records built from the visible tags, or kNothingPresent.
template <typename Build>
Reply answerTagQuery(const ReaderState& state, Build build) {
  const auto tags = state.visible();
  if (tags.empty()) return refuse(status::kNothingPresent);
  return accept(build(tags));
}

Reply singleBand(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1 || payload[0] >= kQtagBandCount) return refuse(status::kBadPayload);
  return answerTagQuery(state,
                        [&](const auto& tags) { return singleBandRecords(tags, payload[0]); });
}

Reply fullBand(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  return answerTagQuery(state, fullBandRecords);
}

Reply scanResult(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  return answerTagQuery(state, scanResultRecords);
}

}  // namespace

CommandTable qv8800Commands() {
  CommandTable table;
  defineCommonCommands(table);
  table.define(cmd::kStartScan, startScan);
  table.define(cmd::kSerialNumber, serialNumber);
  table.define(cmd::kQtagSingleBand, singleBand);
  table.define(cmd::kQtagFullBand, fullBand);
  table.define(cmd::kScanResult, scanResult);
  // The 13.56 MHz card commands exist in the command set but not in this reader.
  defineUnsupported(
      table, {cmd::kLoadCardState,       cmd::kReadCardState,       cmd::kSearchTypeA,
              cmd::kHaltTypeA,           cmd::kSearchTypeB,         cmd::kHaltTypeB,
              cmd::kActivateCard,        cmd::kApduPiece,           cmd::kEndCardLink,
              cmd::kMifareSaveKey,       cmd::kMifareAuthStoredKey, cmd::kMifareAuthKey,
              cmd::kMifareRead,          cmd::kMifareWrite,         cmd::kMifareValueOperation,
              cmd::kMifareInitValue,     cmd::kIso15693Inventory,   cmd::kIso15693TagControl,
              cmd::kIso15693DataControl, cmd::kIso15693Read,        cmd::kIso15693Write,
              cmd::kIso15693FreeWrite,   cmd::kIso15693FreeRead});
  return table;
}

}  // namespace qvemu
