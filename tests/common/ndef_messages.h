// SPDX-License-Identifier: MIT
// NDEF messages built by hand, byte by byte, as the NFC Forum record definitions spell them, so
// that a test compares the module with an encoding of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// A one-record message of a short URI record: MB ME SR, TNF 1, type "U", the prefix code 04
// (https://) and the rest of the URI.
inline std::vector<std::uint8_t> HttpsUriMessage(const std::string& rest) {
  std::vector<std::uint8_t> message{0xD1, 0x01, static_cast<std::uint8_t>(rest.size() + 1), 'U',
                                    0x04};
  message.insert(message.end(), rest.begin(), rest.end());
  return message;
}

}  // namespace qv::test
