// SPDX-License-Identifier: MIT
// A Mifare Classic card's memory laid out as an NFC Forum tag, as NXP's application notes on
// the MAD and on Mifare Classic as NFC Forum tag describe it: the MAD in sector 0 (and MAD2 in
// sector 16 of a 4K card) giving every other sector the NDEF application (AID 03E1), the
// sectors' public keys and access bits, and the NDEF message TLV in the NDEF sectors' data
// blocks.
#pragma once

#include <nlohmann/json.hpp>

#include "bytes.h"

namespace qvemu {

// `memory` (a fresh card of 1K or 4K, block 0 kept) with the layout of the scenario's "ndef"
// entry: {"message": hex, "key_b": 12 hex digits, "read_only": bool}. Throws
// std::invalid_argument when the message does not fit.
Bytes mifareNdefLayout(Bytes memory, const nlohmann::json& entry);

}  // namespace qvemu
