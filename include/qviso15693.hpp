// SPDX-License-Identifier: MIT
// qviso15693.hpp - what an ISO 15693 tag tells of itself, header-only, standard C++ only: the
// answer to Get System Information, read as ISO/IEC 15693-3 lays it out.
//
// The answer is the information flags, the UID (8 bytes, least significant first, as on the
// air), then only the fields the flags announce, in this order: DSFID (bit 0), AFI (bit 1),
// memory size (bit 2: block count − 1, then block size − 1 in the low 5 bits) and IC reference
// (bit 3). Tags in use leave out any of them, so no field has a fixed offset.
#ifndef QVISO15693_HPP
#define QVISO15693_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::iso15693 {

inline constexpr std::uint8_t kGetSystemInformation = 0x2B;  // the command code on the air
inline constexpr std::size_t kUidBytes = 8;

namespace info {
inline constexpr std::uint8_t kDsfid = 0x01;
inline constexpr std::uint8_t kAfi = 0x02;
inline constexpr std::uint8_t kMemorySize = 0x04;
inline constexpr std::uint8_t kIcReference = 0x08;
inline constexpr std::uint8_t kBlockSizeMask = 0x1F;
}  // namespace info

struct SystemInformation {
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kUidBytes> uid{};  // least significant byte first
  std::optional<std::uint8_t> dsfid;
  std::optional<std::uint8_t> afi;
  std::optional<unsigned> blockCount;  // 1 to 256
  std::optional<unsigned> blockSize;   // bytes, 1 to 32
  std::optional<std::uint8_t> icReference;
};

// Reads the tag's answer without its response flags byte (as QV7200_ISO15693DataControl gives
// it; a raw frame's answer starts one byte later). nullopt when it ends before its UID or
// before a field its flags announce; bytes after the last announced field are ignored.
inline std::optional<SystemInformation> ParseSystemInformation(
    std::span<const std::uint8_t> answer) {
  if (answer.size() < 1 + kUidBytes) return std::nullopt;
  SystemInformation parsed;
  parsed.flags = answer[0];
  for (std::size_t i = 0; i < kUidBytes; ++i) parsed.uid[i] = answer[1 + i];
  std::size_t at = 1 + kUidBytes;
  // The next `width` bytes when the flags announce them; false when the answer ends first.
  auto field = [&](std::uint8_t flag, std::size_t width, auto&& store) {
    if ((parsed.flags & flag) == 0) return true;
    if (answer.size() - at < width) return false;
    store(answer.subspan(at, width));
    at += width;
    return true;
  };
  const bool whole =
      field(info::kDsfid, 1, [&](auto bytes) { parsed.dsfid = bytes[0]; }) &&
      field(info::kAfi, 1, [&](auto bytes) { parsed.afi = bytes[0]; }) &&
      field(info::kMemorySize, 2,
            [&](auto bytes) {
              parsed.blockCount = bytes[0] + 1u;
              parsed.blockSize = (bytes[1] & info::kBlockSizeMask) + 1u;
            }) &&
      field(info::kIcReference, 1, [&](auto bytes) { parsed.icReference = bytes[0]; });
  if (!whole) return std::nullopt;
  return parsed;
}

}  // namespace qv::iso15693

#endif  // QVISO15693_HPP
