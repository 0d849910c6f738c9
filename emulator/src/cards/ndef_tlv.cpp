// SPDX-License-Identifier: MIT
#include "cards/ndef_tlv.h"

namespace qvemu {

Bytes ndefMessageTlv(const Bytes& message) {
  Bytes out{0x03};
  if (message.size() < 0xFF) {
    out.push_back(static_cast<std::uint8_t>(message.size()));
  } else {
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(message.size() >> 8),
                           static_cast<std::uint8_t>(message.size())});
  }
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0xFE);
  return out;
}

}  // namespace qvemu
