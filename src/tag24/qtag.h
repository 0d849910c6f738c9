// SPDX-License-Identifier: MIT
// The QV8800's Qtag band queries and scan result: one exchange each, the reply handed on whole.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

// Each fills `data` with the reply, `*length` holding its capacity on entry and the bytes stored
// on return: 0 and nothing stored when the query fails or finds nothing (SCARD_E_NO_SMARTCARD);
// the first `*length` bytes with SCARD_E_INSUFFICIENT_BUFFER when the reply is longer.
std::uint32_t GetQtagFullBand(Reader& reader, std::uint8_t* data, std::uint32_t* length);
std::uint32_t GetQtagSingleBand(Reader& reader, std::uint32_t band, std::uint8_t* data,
                                std::uint32_t* length);
std::uint32_t GetScanResult(Reader& reader, std::uint8_t* data, std::uint32_t* length);

}  // namespace qv
