// SPDX-License-Identifier: MIT
// The capture file's byte layout (pcapng), shared by the library's frame trace and the
// emulator's: a Section Header Block starts each writer's section, one Interface Description
// Block stands for each reader link, and one Enhanced Packet Block holds each frame. Numbers are
// little-endian, as the section's byte-order mark says. Header-only and allocation-free: a block
// is built in a buffer of fixed size and written in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::pcapng {

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

// The first of the link types reserved for private use (LINKTYPE_USER0): the link's frames as
// they are, command or status byte first, which the qvlib Wireshark dissector takes.
inline constexpr std::uint16_t kLinkTypeUser0 = 147;

inline constexpr std::uint16_t kOptionEnd = 0;
inline constexpr std::uint16_t kOptionComment = 1;
inline constexpr std::uint16_t kShbUserApplication = 4;
inline constexpr std::uint16_t kIfName = 2;
inline constexpr std::uint16_t kIfDescription = 3;
inline constexpr std::uint16_t kIfTimestampResolution = 9;
inline constexpr std::uint8_t kMicroseconds = 6;  // if_tsresol: 10^-6 s
inline constexpr std::uint16_t kEpbFlags = 2;

// epb_flags bits 0-1, the direction as the capturing side saw the frame.
enum class Direction : std::uint32_t { kUnknown = 0, kInbound = 1, kOutbound = 2 };

// The interface description's words that tell the dissector which side wrote the capture, and
// so whether an outbound frame is a request (host side) or a reply (reader side).
inline constexpr char kHostSide[] = "host side";
inline constexpr char kReaderSide[] = "reader side";

// Microseconds between 1601-01-01 (the Windows file-time epoch) and 1970-01-01.
inline constexpr std::uint64_t kFileTimeToUnixMicroseconds = 11644473600000000ull;

// One block, built in place. What would not fit is left out (a comment is cut first), so a block
// is always whole; the caller keeps frames within kMaxPacket.
class Block {
 public:
  static constexpr std::uint32_t kCapacity = 768;
  static constexpr std::uint32_t kMaxPacket = 512;

  explicit Block(std::uint32_t type) {
    U32(type);
    U32(0);  // total length, set by Finish
  }

  void U8(std::uint8_t value) { Raw(&value, 1); }
  void U16(std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8)};
    Raw(bytes, 2);
  }
  void U32(std::uint32_t value) {
    U16(static_cast<std::uint16_t>(value));
    U16(static_cast<std::uint16_t>(value >> 16));
  }
  void U64(std::uint64_t value) {
    U32(static_cast<std::uint32_t>(value));
    U32(static_cast<std::uint32_t>(value >> 32));
  }
  // Bytes followed by zeros up to the next 32-bit boundary.
  void Padded(const void* bytes, std::uint32_t count) {
    Raw(bytes, count);
    while (size_ % 4 != 0) U8(0);
  }
  // An option of `count` bytes; one that would leave no room for the block's end is cut.
  void Option(std::uint16_t code, const void* value, std::uint32_t count) {
    const std::uint32_t room = kCapacity - size_ - kClosing - kOptionHeader;
    if (count > room) count = room & ~3u;
    U16(code);
    U16(static_cast<std::uint16_t>(count));
    Padded(value, count);
  }
  void TextOption(std::uint16_t code, const char* text) {
    if (text != nullptr && text[0] != 0) {
      Option(code, text, static_cast<std::uint32_t>(std::strlen(text)));
    }
  }

  // Ends the options and writes the total length at both ends; from here on bytes() is the block.
  void Finish() {
    U16(kOptionEnd);
    U16(0);
    U32(size_ + 4);
    const std::uint32_t total = size_;
    for (int i = 0; i < 4; ++i) bytes_[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  }

  const std::uint8_t* bytes() const { return bytes_; }
  std::uint32_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kOptionHeader = 4;
  static constexpr std::uint32_t kClosing = 8;  // the end-of-options option and the length

  void Raw(const void* bytes, std::uint32_t count) {
    if (count == 0) return;
    if (count > kCapacity - size_) count = kCapacity - size_;
    std::memcpy(bytes_ + size_, bytes, count);
    size_ += count;
  }

  std::uint8_t bytes_[kCapacity] = {};
  std::uint32_t size_ = 0;
};

// The start of a section: the interfaces and packets that follow belong to it.
inline void SectionHeader(Block& block, const char* application) {
  block.U32(kByteOrderMagic);
  block.U16(1);      // major version
  block.U16(0);      // minor version
  block.U64(~0ull);  // section length: not known in advance
  block.TextOption(kShbUserApplication, application);
  block.Finish();
}

// One link: its name (the device path, or the emulated reader's) and a description that names
// the family and the side (kHostSide or kReaderSide). Time stamps are in microseconds.
inline void InterfaceDescription(Block& block, const char* name, const char* description) {
  block.U16(kLinkTypeUser0);
  block.U16(0);  // reserved
  block.U32(0);  // snap length: no limit
  block.TextOption(kIfName, name);
  block.TextOption(kIfDescription, description);
  block.Option(kIfTimestampResolution, &kMicroseconds, 1);
  block.Finish();
}

// One frame of `count` bytes (at most Block::kMaxPacket are kept) on interface `interface`, at
// `microseconds` since 1970 UTC, with its direction and a comment (null or empty: none).
inline void EnhancedPacket(Block& block, std::uint32_t interface, std::uint64_t microseconds,
                           Direction direction, const std::uint8_t* bytes, std::uint32_t count,
                           const char* comment) {
  const std::uint32_t kept = count < Block::kMaxPacket ? count : Block::kMaxPacket;
  block.U32(interface);
  block.U32(static_cast<std::uint32_t>(microseconds >> 32));
  block.U32(static_cast<std::uint32_t>(microseconds));
  block.U32(kept);
  block.U32(count);
  block.Padded(bytes, kept);
  const std::uint32_t flags = static_cast<std::uint32_t>(direction);
  const std::uint8_t flagBytes[4] = {static_cast<std::uint8_t>(flags), 0, 0, 0};
  if (direction != Direction::kUnknown) block.Option(kEpbFlags, flagBytes, 4);
  block.TextOption(kOptionComment, comment);
  block.Finish();
}

}  // namespace qv::pcapng
