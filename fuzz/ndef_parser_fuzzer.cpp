// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the NDEF parsers: the message parser and the record decoders on what
// it accepts, the message TLV search, both capability container parsers, and the ISO 15693
// system information that the Type 5 tag reads its memory size from. Every refusal must be a
// qv::ndef::Error (or nullopt); anything accepted must build back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qviso15693.hpp"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename Call>
void Refusable(Call&& call) {
  try {
    call();
  } catch (const qv::ndef::Error&) {
    // A clear refusal is a correct outcome for arbitrary bytes.
  }
}

void FuzzMessage(std::span<const std::uint8_t> bytes) {
  Refusable([&] {
    const auto records = qv::ndef::ParseMessage(bytes);
    for (const auto& record : records) {
      Refusable([&] { qv::ndef::UriOf(record); });
      Refusable([&] { qv::ndef::TextOf(record); });
    }
    // Parsing then building is the identity, except that the builder picks the short form
    // wherever it can (a parsed long record with a small payload comes back short).
    if (!records.empty())
      Require(qv::ndef::ParseMessage(qv::ndef::BuildMessage(records)) == records);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  FuzzMessage(bytes);
  Refusable([&] {
    const auto found = qv::ndef::FindNdefTlv(bytes);
    Require(found.offset + found.headerLength + found.messageLength <= bytes.size());
    FuzzMessage(qv::ndef::MessageInArea(bytes));
  });
  Refusable([&] { qv::ndef::ParseType5Container(bytes); });
  Refusable([&] { qv::ndef::ParseType4Container(bytes); });
  if (const auto info = qv::iso15693::ParseSystemInformation(bytes))
    Require(!info->blockCount || (*info->blockCount >= 1 && *info->blockCount <= 256));
  return 0;
}
