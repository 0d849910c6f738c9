// SPDX-License-Identifier: MIT
// Why a QV7200 refused an ISO 15693 command. The library reports every refusal with one code, so
// the tool asks the field afterwards: how many tags answer, whether the one addressed is there,
// whether the blocks exist and are locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qvlib.hpp"

namespace qvtool {

// What a refused command was aimed at.
struct TagTarget {
  std::uint32_t addressMode = 0;
  const qv::Reader::TagUid* uid = nullptr;  // the addressed tag's UID, link order
  // The blocks of a read, write or lock: first and count.
  std::optional<std::uint32_t> firstBlock;
  std::uint32_t blockCount = 1;
  bool changesBlocks = false;  // a write or lock, which a locked block refuses
};

// Throws `refusal` again as an ExplainedError with what the field tells about it.
[[noreturn]] void ThrowTagRefusal(const qv::Reader& reader, const qv::Error& refusal,
                                  const TagTarget& target);

// Runs `call` on `reader`; a refusal (SCARD_F_COMM_ERROR) is thrown again as an ExplainedError
// that says why where the field tells: no tag with that UID answered or no tag at all (exit
// status 4), several tags answered a request meant for one, a block beyond the tag's memory, a
// locked block.
template <typename Call>
auto ExplainingTagRefusals(const qv::Reader& reader, const TagTarget& target, Call&& call) {
  try {
    return call();
  } catch (const qv::Error& error) {
    if (error.code() != QV_SCARD_F_COMM_ERROR) throw;
    ThrowTagRefusal(reader, error, target);
  }
}

}  // namespace qvtool
