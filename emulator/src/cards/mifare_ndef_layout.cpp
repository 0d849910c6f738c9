// SPDX-License-Identifier: MIT
#include "cards/mifare_ndef_layout.h"

#include <algorithm>
#include <stdexcept>

#include "cards/mifare_sectors.h"
#include "cards/ndef_tlv.h"

namespace qvemu {

namespace {

using mifare::firstBlockOf;
constexpr std::size_t kBlock = mifare::kBlockBytes;
constexpr unsigned kMad2Sector = 16;
const Bytes kMadKeyA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kNdefKeyA{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
// MAD sectors: data read with key A or B, written with B. NDEF sectors: data read and written
// with A or B (read-only: read with A or B, never written). Trailers written with key B.
const Bytes kMadAccess{0x78, 0x77, 0x88};
const Bytes kNdefAccess{0x7F, 0x07, 0x88};
const Bytes kNdefReadOnlyAccess{0x07, 0x8F, 0x0F};
// General purpose bytes: MAD available, multi-application, MAD version 1 or 2; NDEF mapping
// version 1.0 with write access granted (00) or none (03).
constexpr std::uint8_t kMad1Gpb = 0xC1;
constexpr std::uint8_t kMad2Gpb = 0xC2;
constexpr std::uint8_t kNdefGpb = 0x40;
constexpr std::uint8_t kNdefReadOnlyGpb = 0x43;

// CRC-8 with polynomial 1D and preset C7, over the MAD's info byte and AIDs.
std::uint8_t madCrc(const Bytes& bytes) {
  std::uint8_t crc = 0xC7;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
  }
  return crc;
}

// CRC, info byte (no card publisher sector), then AID 03E1 for `sectors` sectors.
Bytes mad(unsigned sectors) {
  Bytes body{0x00};
  for (unsigned i = 0; i < sectors; ++i) body.insert(body.end(), {0x03, 0xE1});
  // The CRC goes in front of the body made whole: growing a one-byte vector by an insert trips
  // a false -Warray-bounds of GCC 12 in optimised builds.
  body.insert(body.begin(), madCrc(body));
  return body;
}

void put(Bytes& memory, unsigned block, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(),
            memory.begin() + static_cast<std::ptrdiff_t>(block * kBlock));
}

Bytes trailer(const Bytes& keyA, const Bytes& access, std::uint8_t gpb, const Bytes& keyB) {
  Bytes out = keyA;
  out.insert(out.end(), access.begin(), access.end());
  out.push_back(gpb);
  out.insert(out.end(), keyB.begin(), keyB.end());
  return out;
}

}  // namespace

Bytes mifareNdefLayout(Bytes memory, const nlohmann::json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("\"ndef\" is an object");
  const Bytes message = parseHex(entry.value("message", std::string()));
  const Bytes keyB = parseHex(entry.value("key_b", std::string("FFFFFFFFFFFF")));
  if (keyB.size() != 6) throw std::invalid_argument("\"key_b\" has 6 bytes");
  const bool readOnly = entry.value("read_only", false);
  const unsigned sectors = mifare::sectorCount(memory.size());
  const bool large = sectors > kMad2Sector;

  const Bytes mad1 = mad(15);
  put(memory, 1, Bytes(mad1.begin(), mad1.begin() + kBlock));
  put(memory, 2, Bytes(mad1.begin() + kBlock, mad1.end()));
  put(memory, mifare::trailerOf(0),
      trailer(kMadKeyA, kMadAccess, large ? kMad2Gpb : kMad1Gpb, keyB));
  if (large) {
    put(memory, firstBlockOf(kMad2Sector), mad(sectors - 17));
    put(memory, mifare::trailerOf(kMad2Sector), trailer(kMadKeyA, kMadAccess, kMad2Gpb, keyB));
  }
  // The message's TLV runs through the NDEF sectors' data blocks, over their trailers.
  const Bytes tlv = ndefMessageTlv(message);
  std::size_t at = 0;
  for (unsigned sector = 1; sector < sectors; ++sector) {
    if (large && sector == kMad2Sector) continue;
    const unsigned first = firstBlockOf(sector);
    const unsigned last = mifare::trailerOf(sector);
    for (unsigned block = first; block < last && at < tlv.size(); ++block, at += kBlock) {
      const std::size_t count = std::min(kBlock, tlv.size() - at);
      put(memory, block,
          Bytes(tlv.begin() + static_cast<std::ptrdiff_t>(at),
                tlv.begin() + static_cast<std::ptrdiff_t>(at + count)));
    }
    put(memory, last,
        trailer(kNdefKeyA, readOnly ? kNdefReadOnlyAccess : kNdefAccess,
                readOnly ? kNdefReadOnlyGpb : kNdefGpb, keyB));
  }
  if (at < tlv.size()) throw std::invalid_argument("the NDEF message does not fit on the card");
  return memory;
}

}  // namespace qvemu
