// SPDX-License-Identifier: MIT
// The NDEF message TLV that NFC Forum tags keep in their memory: type 03, a length of one byte
// (below FF) or three (FF and two bytes, most significant first), the message, and the
// terminator TLV FE.
#pragma once

#include "bytes.h"

namespace qvemu {

Bytes ndefMessageTlv(const Bytes& message);

}  // namespace qvemu
