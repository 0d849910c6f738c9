// SPDX-License-Identifier: MIT
#include "checked_numbers.h"

#include <stdexcept>

namespace qvemu {

namespace {

// Reads unsigned whole numbers from JSON fields and from strings of decimal digits. A refusal from
// either reader throws std::invalid_argument, and both word the accepted range through one shared
// helper.
std::string rangeText(std::uint64_t most) {
  return "a whole number from 0 to " + std::to_string(most);
}

}  // namespace

std::uint64_t numberField(const nlohmann::json& entry, const char* key, std::uint64_t fallback,
                          std::uint64_t most) {
  // The test has to come first, because operator[] on a const json must not be asked for a missing
  // key. The fallback is returned without being checked against `most`, while a key holding null
  // goes on to the throw.
  if (!entry.contains(key)) return fallback;
  const nlohmann::json& value = entry[key];
  // Negative whole numbers parse as signed, fractions as floating point: neither is taken.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= most)
    return value.get<std::uint64_t>();
  throw std::invalid_argument("\"" + std::string(key) + "\" is " + value.dump() + "; it takes " +
                              rangeText(most));
}

std::uint64_t parseDecimal(std::string_view text, std::uint64_t most, std::string_view what) {
  std::uint64_t value = 0;
  // Empty text never enters the loop and would otherwise pass as 0.
  bool fits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9' || value > (most - static_cast<unsigned>(c - '0')) / 10) {
      fits = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!fits)
    throw std::invalid_argument(std::string(what) + " \"" + std::string(text) + "\" is not " +
                                rangeText(most));
  return value;
}

}  // namespace qvemu
