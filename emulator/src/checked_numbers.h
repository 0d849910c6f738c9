// SPDX-License-Identifier: MIT
// Whole numbers from scenario files and control lines, refused when they do not fit the field
// they fill, so that no value is silently cut to its low bits.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qvemu {

// entry[key] as a whole number from 0 to `most`, or `fallback` when the key is missing; throws
// std::invalid_argument naming the key, the value and the range otherwise.
std::uint64_t numberField(const nlohmann::json& entry, const char* key, std::uint64_t fallback,
                          std::uint64_t most);

// Decimal digits as a number from 0 to `most`; throws std::invalid_argument naming `what`, the
// text and the range for anything else (a sign, other characters, a number too large).
std::uint64_t parseDecimal(std::string_view text, std::uint64_t most, std::string_view what);

}  // namespace qvemu
