// SPDX-License-Identifier: MIT
#include "reader_records.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "errors.h"
#include "hex.h"
#include "outside_text.h"

namespace qvtool {

// Builds the JSON records that describe an open reader. QueryReaderDetails starts from
// ReaderSummary, merges in the decoded information record and, for a QV8800, nests the decoded
// serial number. The two Decode functions work on structures already read and make no reader
// calls.
Json ReaderSummary(const OpenReader& reader) {
  return {{"path", reader.path()},
          {"transport", TransportOf(reader.path())},
          {"family", FamilyName(reader.family())}};
}

Json DecodeReaderInfo(const ReaderInfo& info) {
  std::uint8_t raw[sizeof info];
  std::memcpy(raw, &info, sizeof info);
  // The firmware version: major in the high byte, minor in the low one, as 0x0107 is 1.7.
  const unsigned version = raw[8] | (raw[9] << 8);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u (0x%04X)", version >> 8, version & 0xFF, version);
  Json record;
  PutOutsideText(record, "model", std::string_view(info.model, sizeof info.model));
  record["version"] = text;
  record["version_code"] = version;
  record["raw"] = ToHex(raw);
  return record;
}

Json DecodeSerialNo(const ReaderSerialNo& serial) {
  Json decoded{{"hex", ToHex(serial.bytes)}};
  const std::string text = PrintableText(serial.bytes);
  // An empty result leaves "text" out, so the hex is the only form shown.
  if (!text.empty()) decoded["text"] = text;
  return decoded;
}

Json QueryReaderDetails(const OpenReader& reader) {
  Json details = ReaderSummary(reader);
  details.update(DecodeReaderInfo(reader->Info()));
  if (reader.family() == Family::kQV8800)
    details["serial_number"] = DecodeSerialNo(reader->GetSerialNo());
  return details;
}

}  // namespace qvtool
