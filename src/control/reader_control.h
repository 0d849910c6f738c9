// SPDX-License-Identifier: MIT
// Reader information, power-down, RF field and serial number: one exchange each.
#pragma once

#include <cstdint>

#include "qvlib.h"

namespace qv {

class Reader;

// Each returns 0 or an error code. A record is written only when the whole operation succeeds.
std::uint32_t GetReaderInfo(Reader& reader, ReaderInfo* info);
std::uint32_t GetReaderSerialNo(Reader& reader, ReaderSerialNo* serial);
std::uint32_t EnterPowerDown(Reader& reader);
// Mode 1 switches the field on; every other value switches it off.
std::uint32_t SwitchRFField(Reader& reader, std::uint32_t mode);

}  // namespace qv
