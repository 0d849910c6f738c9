// SPDX-License-Identifier: MIT
// What the driver tells about the reader beyond cards: the attributes of SCardGetAttrib and the
// reader functions of SCardControl, with the PC/SC part 10 feature list that announces them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qvlib.h"

namespace qvifd {

// Control codes in pcsc-lite's SCARD_CTL_CODE space (0x42000000 + n).
inline constexpr std::uint32_t kControlCode = 0x42000000;
// No input; the reader's 14-byte information record as QV7200_GetReaderInfo gives it.
inline constexpr std::uint32_t kControlReaderInfo = kControlCode + 3600;
// One input byte, 01 field on or 00 field off; no output.
inline constexpr std::uint32_t kControlRfField = kControlCode + 3601;
// No input; the part 10 TLV properties (FEATURE_GET_TLV_PROPERTIES).
inline constexpr std::uint32_t kControlTlvProperties = kControlCode + 3602;

// The model, "QV7200": the six identity characters of the information record.
std::string IfdType(const ReaderInfo& info);
// 0xMMmmbbbb: the firmware version's high byte is the major, its low byte the minor version;
// the reader gives no build number, so bbbb is 0.
std::uint32_t IfdVersion(const ReaderInfo& info);
// The firmware identification of the TLV properties: "QV7200 1.7".
std::string FirmwareId(const ReaderInfo& info);

// The answer to the feature request: a TLV per feature (tag, length 4, control code big-endian).
std::vector<std::uint8_t> FeatureList();
// The TLV properties: the firmware identification (sFirmwareID).
std::vector<std::uint8_t> TlvProperties(const ReaderInfo& info);

// A NUL-terminated string attribute.
std::vector<std::uint8_t> StringAttribute(const std::string& text);
// A DWORD attribute, in the host's byte order as pcsc-lite passes DWORDs.
std::vector<std::uint8_t> NumberAttribute(std::uint32_t value);

}  // namespace qvifd
