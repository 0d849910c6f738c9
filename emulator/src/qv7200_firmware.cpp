// SPDX-License-Identifier: MIT
// The 13.56 MHz reader: ISO 14443 and ISO 15693 cards.
#include "firmware.h"
#include "link/commands.h"
#include "tags/iso15693_commands.h"

namespace qvemu {

namespace {

namespace cmd = qv::command;

// Payload: the two scan arguments, first and second.
Reply startScan(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 2) return refuse(status::kBadPayload);
  return beginScanning(state, payload);
}

}  // namespace

CommandTable qv7200Commands() {
  CommandTable table;
  defineCommonCommands(table);
  table.define(cmd::kStartScan, startScan);
  defineIso14443Commands(table);
  defineMifareCommands(table);
  defineIso15693Commands(table);
  defineUnsupported(
      table, {cmd::kSerialNumber, cmd::kQtagSingleBand, cmd::kQtagFullBand, cmd::kScanResult});
  return table;
}

}  // namespace qvemu
