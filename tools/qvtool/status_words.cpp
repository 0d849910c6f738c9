// SPDX-License-Identifier: MIT
#include "status_words.h"

#include <array>
#include <cstdio>

namespace qvtool {
namespace {

struct Meaning {
  std::uint16_t statusWord;
  const char* text;
};

// Status words with a fixed meaning.
constexpr std::array kExact{
    Meaning{0x9000, "normal processing"},
    Meaning{0x6200, "warning, memory unchanged: no information given"},
    Meaning{0x6281, "warning, memory unchanged: part of the returned data may be corrupted"},
    Meaning{0x6282, "warning, memory unchanged: end of file or record reached before Ne bytes"},
    Meaning{0x6283, "warning, memory unchanged: selected file deactivated"},
    Meaning{0x6284, "warning, memory unchanged: file control information not formatted"},
    Meaning{0x6285, "warning, memory unchanged: selected file in termination state"},
    Meaning{0x6286, "warning, memory unchanged: no input data available from a sensor"},
    Meaning{0x6300, "warning, memory changed: no information given"},
    Meaning{0x6381, "warning, memory changed: file filled up by the last write"},
    Meaning{0x6400, "execution error, memory unchanged"},
    Meaning{0x6401, "execution error: immediate response required by the card"},
    Meaning{0x6500, "execution error, memory changed: no information given"},
    Meaning{0x6581, "execution error, memory changed: memory failure"},
    Meaning{0x6600, "security-related issue"},
    Meaning{0x6700, "wrong length"},
    Meaning{0x6800, "function in CLA not supported"},
    Meaning{0x6881, "function in CLA not supported: logical channel not supported"},
    Meaning{0x6882, "function in CLA not supported: secure messaging not supported"},
    Meaning{0x6883, "function in CLA not supported: last command of the chain expected"},
    Meaning{0x6884, "function in CLA not supported: command chaining not supported"},
    Meaning{0x6900, "command not allowed: no information given"},
    Meaning{0x6981, "command not allowed: command incompatible with file structure"},
    Meaning{0x6982, "command not allowed: security status not satisfied"},
    Meaning{0x6983, "command not allowed: authentication method blocked"},
    Meaning{0x6984, "command not allowed: reference data not usable"},
    Meaning{0x6985, "command not allowed: conditions of use not satisfied"},
    Meaning{0x6986, "command not allowed: no current EF"},
    Meaning{0x6987, "command not allowed: expected secure messaging data objects missing"},
    Meaning{0x6988, "command not allowed: incorrect secure messaging data objects"},
    Meaning{0x6A00, "wrong parameters P1-P2: no information given"},
    Meaning{0x6A80, "wrong parameters: incorrect parameters in the command data field"},
    Meaning{0x6A81, "wrong parameters: function not supported"},
    Meaning{0x6A82, "wrong parameters: file or application not found"},
    Meaning{0x6A83, "wrong parameters: record not found"},
    Meaning{0x6A84, "wrong parameters: not enough memory space in the file"},
    Meaning{0x6A85, "wrong parameters: Nc inconsistent with TLV structure"},
    Meaning{0x6A86, "wrong parameters: incorrect parameters P1-P2"},
    Meaning{0x6A87, "wrong parameters: Nc inconsistent with parameters P1-P2"},
    Meaning{0x6A88, "wrong parameters: referenced data or reference data not found"},
    Meaning{0x6A89, "wrong parameters: file already exists"},
    Meaning{0x6A8A, "wrong parameters: DF name already exists"},
    Meaning{0x6B00, "wrong parameters P1-P2"},
    Meaning{0x6D00, "instruction code not supported or invalid"},
    Meaning{0x6E00, "class not supported"},
    Meaning{0x6F00, "no precise diagnosis"},
};

// The same count of bytes as Le writes it: 00 stands for 256.
unsigned Count(std::uint8_t sw2) {
  return sw2 == 0 ? 256 : sw2;
}

// `format` with the count of bytes that SW2 gives and SW2 in hex.
std::string WithCount(const char* format, std::uint8_t sw2) {
  char text[160];
  std::snprintf(text, sizeof text, format, Count(sw2), unsigned{sw2});
  return text;
}

// `format` with one number.
std::string WithNumber(const char* format, unsigned number) {
  char text[160];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

}  // namespace

std::string DescribeStatusWord(std::uint16_t statusWord) {
  for (const Meaning& meaning : kExact) {
    if (meaning.statusWord == statusWord) return meaning.text;
  }
  const std::uint8_t sw1 = statusWord >> 8;
  const std::uint8_t sw2 = statusWord & 0xFF;
  switch (sw1) {
    case 0x61:
      return WithCount(
          "normal processing: %u more response bytes available (GET RESPONSE, Le %02X)", sw2);
    case 0x6C:
      return WithCount("wrong Le field: %u bytes available (send the command again with Le %02X)",
                       sw2);
    case 0x62:
      if (sw2 >= 0x02 && sw2 <= 0x80) {
        return WithNumber("warning, memory unchanged: triggering by the card (%02X)", sw2);
      }
      break;
    case 0x63:
      if ((sw2 & 0xF0) == 0xC0) {
        return WithNumber(
            "warning, memory changed: counter %u (its meaning depends on the command, e.g. tries "
            "left)",
            sw2 & 0x0F);
      }
      break;
    case 0x64:
      if (sw2 >= 0x02 && sw2 <= 0x80) {
        return WithNumber("execution error, memory unchanged: triggering by the card (%02X)", sw2);
      }
      break;
    default:
      break;
  }
  // The meaning of SW1 alone, for the values that ISO/IEC 7816-4 leaves to the application.
  switch (sw1) {
    case 0x62:
      return "warning, memory unchanged";
    case 0x63:
      return "warning, memory changed";
    case 0x64:
      return "execution error, memory unchanged";
    case 0x65:
      return "execution error, memory changed";
    case 0x66:
      return "security-related issue";
    case 0x67:
      return "wrong length";
    case 0x68:
      return "function in CLA not supported";
    case 0x69:
      return "command not allowed";
    case 0x6A:
      return "wrong parameters";
    default:
      break;
  }
  if ((sw1 & 0xF0) == 0x90) return "application-specific status";
  return "unknown status word";
}

}  // namespace qvtool
