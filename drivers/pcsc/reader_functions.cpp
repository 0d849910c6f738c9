// SPDX-License-Identifier: MIT
#include "reader_functions.h"

#include <cstring>

namespace qvifd {
namespace {

// PC/SC part 10: the feature tag of the TLV properties and the property tag of sFirmwareID.
constexpr std::uint8_t kFeatureGetTlvProperties = 0x12;
constexpr std::uint8_t kPropertyFirmwareId = 0x08;

// Byte by byte: GCC 12 reports a false overflow for a range insert into a vector it can see is
// empty.
void PutFeature(std::vector<std::uint8_t>& out, std::uint8_t feature, std::uint32_t code) {
  out.push_back(feature);
  out.push_back(4);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(code >> shift));
}

}  // namespace

std::string IfdType(const ReaderInfo& info) {
  return std::string(info.model, sizeof info.model);
}

std::uint32_t IfdVersion(const ReaderInfo& info) {
  return static_cast<std::uint32_t>(info.version) << 16;
}

std::string FirmwareId(const ReaderInfo& info) {
  return IfdType(info) + " " + std::to_string(info.version >> 8) + "." +
         std::to_string(info.version & 0xFF);
}

std::vector<std::uint8_t> FeatureList() {
  std::vector<std::uint8_t> out;
  PutFeature(out, kFeatureGetTlvProperties, kControlTlvProperties);
  return out;
}

std::vector<std::uint8_t> TlvProperties(const ReaderInfo& info) {
  const std::string firmware = FirmwareId(info);
  std::vector<std::uint8_t> out(firmware.size() + 2);
  out[0] = kPropertyFirmwareId;
  out[1] = static_cast<std::uint8_t>(firmware.size());
  std::memcpy(out.data() + 2, firmware.data(), firmware.size());
  return out;
}

std::vector<std::uint8_t> StringAttribute(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> NumberAttribute(std::uint32_t value) {
  std::vector<std::uint8_t> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

}  // namespace qvifd
