#include "reader_records.h"

#include <cstring>
#include <span>

#include "errors.h"
#include "hex.h"

namespace qvtool {

Json ReaderSummary(const OpenReader& reader) {
  return {{"path", reader.path()},
          {"transport", TransportOf(reader.path())},
          {"family", FamilyName(reader.family())}};
}

Json DecodeReaderInfo(const ReaderInfo& info) {
  std::uint8_t raw[sizeof info];
  std::memcpy(raw, &info, sizeof info);
  const unsigned version = raw[8] | (raw[9] << 8);
  return {{"model", std::string(info.model, sizeof info.model)},
          {"version", version},
          {"raw", ToHex(raw)}};
}

Json DecodeSerialNo(const ReaderSerialNo& serial) {
  Json decoded{{"hex", ToHex(serial.bytes)}};
  const std::string text = PrintableText(serial.bytes);
  if (!text.empty()) decoded["text"] = text;
  return decoded;
}

Json QueryReaderDetails(const OpenReader& reader) {
  ReaderInfo info{};
  Check(reader.exports().getReaderInfo(reader.handle(), &info), reader.ExportName("GetReaderInfo"));
  Json details = ReaderSummary(reader);
  details.update(DecodeReaderInfo(info));
  if (reader.family() == Family::kQV8800) {
    ReaderSerialNo serial{};
    Check(QV8800_GetReaderSerialNo(reader.handle(), &serial), "QV8800_GetReaderSerialNo");
    details["serial_number"] = DecodeSerialNo(serial);
  }
  return details;
}

}  // namespace qvtool
