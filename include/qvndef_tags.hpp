// SPDX-License-Identifier: MIT
// qvndef_tags.hpp - reading and writing NDEF messages on the tags a QV7200 serves, header-only,
// on top of qvlib.hpp and qvndef.hpp:
//   - Type 5 tags (ISO 15693): the capability container in block 0, the message TLV after it;
//   - Type 4 tags (ISO 14443-4): the NDEF application, its capability container file and its
//     NDEF file, read and updated within the container's largest lengths;
//   - Type 2 tags (Ultralight, NTAG): the capability container in page 3, the TLVs from page 4
//     with the bytes that Lock Control and Memory Control TLVs set aside left out;
//   - Mifare Classic cards as NFC Forum tags: the MAD in sector 0 (and MAD2 in sector 16 of a
//     4K card) names the NDEF sectors, whose data blocks hold the message TLV across the sector
//     trailers.
//
// Writes follow the NFC Forum procedure: the message's length is set to 0 first, the message
// written, and its length written last, so that a write cut short (tag taken away, a locked
// block) leaves an empty message, never a half-written one. Every size, access and version
// check is made before the first write.
//
// Failures of the tag's content throw qv::ndef::Error; failures of the reader or link throw
// qv::Error, as every call of qvlib.hpp does.
#ifndef QVNDEF_TAGS_HPP
#define QVNDEF_TAGS_HPP

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qviso15693.hpp"
#include "qvlib.hpp"
#include "qvndef.hpp"

namespace qv::ndef {

// ---- Messages in a block-memory data area (shared by the block-memory tags) ----------------

// Writes one whole block of the data area, by its number within the area.
using BlockWriter = std::function<void(std::size_t block, std::span<const std::uint8_t> data)>;

// The message stored in `area` (the data area's present content), as its TLV says.
inline Bytes MessageInArea(std::span<const std::uint8_t> area) {
  const TlvLocation found = FindNdefTlv(area);
  const auto message = area.subspan(found.offset + found.headerLength, found.messageLength);
  return Bytes(message.begin(), message.end());
}

// How many bytes from a data area's start its first NDEF message TLV needs, as far as the
// `known` start of the area tells: the TLV's end once its header is known, else the least
// that shows more (a terminator ends the search).
inline std::size_t BytesTheMessageNeeds(std::span<const std::uint8_t> known) {
  std::size_t at = 0;
  while (at < known.size()) {
    const std::uint8_t type = known[at];
    if (type == tlv::kNull) {
      ++at;
      continue;
    }
    if (type == tlv::kTerminator) return at + 1;
    const std::optional<tlv::Header> header = tlv::HeaderAt(known, at);
    if (!header) return at + (at + 1 < known.size() && known[at + 1] == tlv::kLongLength ? 4 : 2);
    if (type == tlv::kNdefMessage) return at + header->headerLength + header->length;
    at += header->headerLength + header->length;
  }
  return at + 1;
}

// Reads whole blocks of the area (its block `first` on, `count` of them).
using BlockReader = std::function<Bytes(std::size_t first, std::size_t count)>;

// The start of a data area of `blocks` blocks of `blockSize`, read only as far as its message
// TLV goes: a first block, then as many more as the TLVs found so far ask for.
inline Bytes ReadAreaToMessage(std::size_t blocks, std::size_t blockSize, const BlockReader& read) {
  Bytes area;
  std::size_t wanted = std::min<std::size_t>(blocks, 1);
  while (area.size() / blockSize < wanted) {
    const std::size_t have = area.size() / blockSize;
    const Bytes more = read(have, wanted - have);
    area.insert(area.end(), more.begin(), more.end());
    const std::size_t needed = BytesTheMessageNeeds(area);
    wanted = std::min(blocks, (needed + blockSize - 1) / blockSize);
  }
  return area;
}

// Stores `message` in the data area whose present content is `area` (whole blocks of
// `blockSize`): where the present NDEF TLV begins (or at the area's start when there is none
// that can be read), in three steps, the length last. Only the blocks that change are written.
inline void WriteMessageInArea(std::span<const std::uint8_t> area, std::size_t blockSize,
                               std::span<const std::uint8_t> message, const BlockWriter& write) {
  std::size_t offset = 0;
  try {
    offset = FindNdefTlv(area).offset;
  } catch (const Error&) {
    // No TLV that can be read: the message starts the area, whatever was there.
  }
  const Bytes tlvBytes = EncodeNdefTlv(message, area.size() - offset);
  const std::size_t headerLength = message.size() < tlv::kLongLength ? 2 : 4;
  Bytes image(area.begin(), area.end());
  std::copy(tlvBytes.begin(), tlvBytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  const std::size_t end = offset + tlvBytes.size();
  const std::size_t blockEnd = (end + blockSize - 1) / blockSize * blockSize;
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(end),
            image.begin() + static_cast<std::ptrdiff_t>(blockEnd), tlv::kNull);
  // While it is written the TLV says "no message" (a short length of 0).
  Bytes emptied = image;
  emptied[offset + 1] = 0;
  const std::size_t first = offset / blockSize;
  const std::size_t headerLast = (offset + headerLength - 1) / blockSize;
  const std::size_t last = (end - 1) / blockSize;
  auto writeFrom = [&](const Bytes& source, std::size_t from, std::size_t to) {
    for (std::size_t block = from; block <= to; ++block)
      write(block, std::span(source).subspan(block * blockSize, blockSize));
  };
  writeFrom(emptied, first, headerLast);
  if (last > headerLast) writeFrom(image, headerLast + 1, last);
  writeFrom(image, first, headerLast);
}

// ---- Type 5 tags (ISO 15693) ---------------------------------------------------------------

struct Type5Container {
  std::size_t size = 4;          // 4 bytes, or 8 with a two-byte memory length
  std::uint8_t version = 0x40;   // major version in bits 7-6, minor in 5-4
  std::uint8_t readAccess = 0;   // 0: always
  std::uint8_t writeAccess = 0;  // 0: always, 3: never
  std::size_t dataAreaBytes = 0;
  bool multipleBlockRead = false;
};

namespace type5 {
inline constexpr std::uint8_t kMagic = 0xE1;       // one-byte memory length
inline constexpr std::uint8_t kMagicLarge = 0xE2;  // two-byte memory length possible
inline constexpr std::uint8_t kMajorVersion = 1;
inline constexpr std::uint8_t kAccessAlways = 0;
inline constexpr std::uint8_t kMultipleBlockRead = 0x01;
}  // namespace type5

// The container in the first 4 (or 8) bytes of a Type 5 tag's memory. Its memory length counts
// the data area after it in 8-byte units; tags in use also count the container itself, so a
// reader clamps the area to the memory that really follows the container.
inline Type5Container ParseType5Container(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes[0] != type5::kMagic && bytes[0] != type5::kMagicLarge))
    throw Error(ErrorKind::kNotFormatted, "the tag has no NDEF capability container");
  Type5Container cc;
  cc.version = bytes[1] & 0xF0;
  if ((bytes[1] >> 6) != type5::kMajorVersion)
    throw Error(ErrorKind::kUnsupportedVersion,
                "NDEF mapping version " + std::to_string(bytes[1] >> 6) + "." +
                    std::to_string(bytes[1] >> 4 & 3) + " is not supported (1.x is)");
  cc.readAccess = bytes[1] >> 2 & 3;
  cc.writeAccess = bytes[1] & 3;
  cc.multipleBlockRead = (bytes[3] & type5::kMultipleBlockRead) != 0;
  std::size_t units = bytes[2];
  if (units == 0 && bytes[0] == type5::kMagicLarge) {
    if (bytes.size() < 8) throw Error(ErrorKind::kNotFormatted, "an 8-byte container cut short");
    cc.size = 8;
    units = std::size_t{bytes[6]} << 8 | bytes[7];
  }
  cc.dataAreaBytes = units * 8;
  return cc;
}

// A 4-byte container, version 1.0, open for reading and writing, for a tag of `memoryBytes`:
// the data area after the container, rounded down to 8 bytes.
inline Bytes BuildType5Container(std::size_t memoryBytes, bool multipleBlockRead) {
  const std::size_t units =
      std::min<std::size_t>((memoryBytes - std::min<std::size_t>(memoryBytes, 4)) / 8, 0xFF);
  return {type5::kMagic, type5::kMajorVersion << 6, static_cast<std::uint8_t>(units),
          static_cast<std::uint8_t>(multipleBlockRead ? type5::kMultipleBlockRead : 0)};
}

// One Type 5 tag: the one the command reaches without addressing (a field holding one tag), or
// the one with this UID (in link order, least significant byte first).
class Type5Tag {
 public:
  explicit Type5Tag(const Reader& reader, std::optional<Reader::TagUid> uid = std::nullopt)
      : reader_(reader), uid_(uid) {}

  // The area is read only as far as the message goes.
  Bytes ReadMessage() const {
    const Layout layout = ReadLayout(false);
    return MessageInArea(layout.area);
  }

  void WriteMessage(std::span<const std::uint8_t> message) const {
    const Layout layout = ReadLayout(true);
    if (layout.cc.writeAccess != type5::kAccessAlways)
      throw Error(ErrorKind::kReadOnly, "the tag's capability container allows no writing");
    const std::size_t firstAreaBlock = layout.cc.size / kBlockBytes;
    WriteMessageInArea(layout.area, kBlockBytes, message,
                       [&](std::size_t block, std::span<const std::uint8_t> data) {
                         WriteBlock(firstAreaBlock + block, data);
                       });
  }

  // Makes the tag an empty NDEF tag: a version 1.0 container for its whole memory and an empty
  // message TLV. A tag whose container allows no writing is refused.
  void Format() const {
    const std::size_t blocks = MemoryBlocks();
    if (blocks < 2) throw Error(ErrorKind::kTooLarge, "the tag has no room for an NDEF message");
    const Bytes first = ReadBlocks(0, 1, false);
    if (first.size() >= 4 && (first[0] == type5::kMagic || first[0] == type5::kMagicLarge) &&
        (first[1] & 3) != type5::kAccessAlways)
      throw Error(ErrorKind::kReadOnly, "the tag's capability container allows no writing");
    // The empty message first: the container, written last, makes the tag an NDEF tag. It
    // tells readers to use Read Multiple Blocks only when the tag takes the command.
    WriteBlock(1, std::array<std::uint8_t, 4>{tlv::kNdefMessage, 0, tlv::kTerminator, 0});
    WriteBlock(0, BuildType5Container(blocks * kBlockBytes, TakesMultipleBlockRead()));
  }

 private:
  static constexpr std::size_t kBlockBytes = 4;
  static constexpr std::size_t kBlocksPerRead = 64;  // one reply holds 256 bytes
  static constexpr std::uint32_t kNonAddressed = 0;
  static constexpr std::uint32_t kAddressed = 2;
  static constexpr std::uint32_t kSystemInformation = 5;

  struct Layout {
    Type5Container cc;
    Bytes area;  // the data area after the container, whole blocks
  };

  std::uint32_t Mode() const { return uid_ ? kAddressed : kNonAddressed; }
  const Reader::TagUid* Uid() const { return uid_ ? &*uid_ : nullptr; }

  Bytes ReadBlocks(std::size_t first, std::size_t count, bool multiple) const {
    Bytes out;
    while (count > 0) {
      const std::size_t now = multiple ? std::min(count, kBlocksPerRead) : 1;
      const Bytes data = reader_.ISO15693Read(0, Mode(), Uid(), static_cast<std::uint32_t>(first),
                                              static_cast<std::uint32_t>(now));
      if (data.size() != now * kBlockBytes)
        throw Error(ErrorKind::kMalformed,
                    "the tag answered a read with " + std::to_string(data.size()) + " bytes");
      out.insert(out.end(), data.begin(), data.end());
      first += now;
      count -= now;
    }
    return out;
  }

  void WriteBlock(std::size_t block, std::span<const std::uint8_t> data) const {
    reader_.ISO15693Write(Mode(), Uid(), static_cast<std::uint32_t>(block), data);
  }

  // Whether the tag answers Read Multiple Blocks; a tag's refusal says no, a failure of the
  // reader or link is thrown.
  bool TakesMultipleBlockRead() const {
    try {
      ReadBlocks(0, 2, true);
      return true;
    } catch (const qv::Error& error) {
      if (error.code() != QV_SCARD_F_COMM_ERROR) throw;
      return false;
    }
  }

  // The tag's number of blocks, from its system information; block numbers are one byte.
  std::size_t MemoryBlocks() const {
    const Bytes answer = reader_.ISO15693DataControl(kSystemInformation, Mode(), Uid());
    const auto info = iso15693::ParseSystemInformation(answer);
    if (!info) throw Error(ErrorKind::kMalformed, "a cut system information reply");
    if (!info->blockCount)
      throw Error(ErrorKind::kNotFormatted, "the tag does not tell its memory size");
    if (*info->blockSize != kBlockBytes)
      throw Error(ErrorKind::kNotFormatted, "the tag's blocks are not 4 bytes");
    return *info->blockCount;
  }

  // The container and the data area: the whole area, or only as far as the message TLV goes.
  Layout ReadLayout(bool wholeArea) const {
    Layout layout;
    Bytes head = ReadBlocks(0, 1, false);
    if (head[0] == type5::kMagicLarge && head[2] == 0) {
      const Bytes more = ReadBlocks(1, 1, false);
      head.insert(head.end(), more.begin(), more.end());
    }
    layout.cc = ParseType5Container(head);
    // Writing reads the area too, to find the message TLV.
    if (layout.cc.readAccess != type5::kAccessAlways)
      throw Error(ErrorKind::kNotFormatted, "the tag's capability container allows no reading");
    // The area the container declares, but no more than the memory behind it.
    const std::size_t ccBlocks = layout.cc.size / kBlockBytes;
    const std::size_t declared = layout.cc.dataAreaBytes / kBlockBytes;
    const std::size_t memory = MemoryBlocks();
    if (memory <= ccBlocks) throw Error(ErrorKind::kNotFormatted, "the tag has no data area");
    const std::size_t blocks = std::min(declared, memory - ccBlocks);
    const auto read = [&](std::size_t first, std::size_t count) {
      return ReadBlocks(ccBlocks + first, count, layout.cc.multipleBlockRead);
    };
    layout.area = wholeArea ? read(0, blocks) : ReadAreaToMessage(blocks, kBlockBytes, read);
    return layout;
  }

  const Reader& reader_;
  std::optional<Reader::TagUid> uid_;
};

// ---- Type 2 tags (Ultralight, NTAG) -------------------------------------------------------

namespace type2 {
inline constexpr std::uint8_t kLockControl = 0x01;
inline constexpr std::uint8_t kMemoryControl = 0x02;
inline constexpr std::uint8_t kMajorVersion = 1;
inline constexpr std::uint8_t kVersion10 = 0x10;
inline constexpr std::size_t kControlValueBytes = 3;
inline constexpr std::size_t kDataStart = qv::type2::kFirstDataPage * qv::type2::kPageBytes;
}  // namespace type2

// What a Lock Control or Memory Control TLV says: the bytes it sets aside (from `byteAddress`,
// `bytes` of them) and, for lock bits, how many bytes each one locks.
struct Type2ControlArea {
  std::uint8_t type = 0;
  std::size_t byteAddress = 0;
  std::size_t bytes = 0;
  std::size_t bytesPerBit = 0;  // lock control only
  std::size_t bits = 0;         // lock control only
  bool operator==(const Type2ControlArea&) const = default;
};

// The 3-byte value of a control TLV: page address (high nibble) and byte offset (low nibble),
// the size (lock bits, or reserved bytes; 0 means 256), and the log2 of the bytes per page (low
// nibble) and, for lock bits, of the bytes each locks (high nibble).
inline Type2ControlArea ParseType2Control(std::uint8_t type, std::span<const std::uint8_t> value) {
  Type2ControlArea area;
  area.type = type;
  const std::size_t bytesPerPage = std::size_t{1} << (value[2] & 0x0F);
  area.byteAddress = (value[0] >> 4) * bytesPerPage + (value[0] & 0x0F);
  const std::size_t size = value[1] == 0 ? 256 : value[1];
  if (type == type2::kLockControl) {
    area.bits = size;
    area.bytes = (size + 7) / 8;
    area.bytesPerBit = std::size_t{1} << (value[2] >> 4);
  } else {
    area.bytes = size;
  }
  return area;
}

// The control TLVs at the front of a data area's TLVs (before the NDEF TLV or the terminator),
// and where the TLVs after them begin: the offset an NDEF TLV takes when there is none.
struct Type2Controls {
  std::vector<Type2ControlArea> areas;
  std::size_t afterControls = 0;
};

inline Type2Controls FindType2Controls(std::span<const std::uint8_t> area) {
  Type2Controls found;
  std::size_t at = 0;
  while (at < area.size() && area[at] != tlv::kNdefMessage && area[at] != tlv::kTerminator) {
    if (area[at] == tlv::kNull) {
      ++at;
      continue;
    }
    if (at + 1 >= area.size()) break;
    std::size_t header = 2, length = area[at + 1];
    if (length == tlv::kLongLength) {
      if (at + 3 >= area.size()) break;
      header = 4;
      length = std::size_t{area[at + 2]} << 8 | area[at + 3];
    }
    if (length > area.size() - at - header) break;
    const std::uint8_t type = area[at];
    if ((type == type2::kLockControl || type == type2::kMemoryControl) &&
        length >= type2::kControlValueBytes)
      found.areas.push_back(ParseType2Control(type, area.subspan(at + header, length)));
    at += header + length;
    found.afterControls = at;
  }
  return found;
}

// A Type 2 tag (the reader's last listed card) as an NDEF tag: the capability container in
// page 3, the TLVs of the data area from page 4, the bytes that Lock Control and Memory Control
// TLVs set aside left out of the TLV stream.
class Type2Tag {
 public:
  Type2Tag(const Reader& reader, const CardInfo& card) : tag_(reader, card) {}

  Bytes ReadMessage() const {
    const Layout layout = ReadLayout();
    if (layout.cc.readAccess() != qv::type2::kAccessGranted)
      throw Error(ErrorKind::kNotFormatted, "the tag's capability container allows no reading");
    return MessageInArea(layout.area);
  }

  void WriteMessage(std::span<const std::uint8_t> message) const {
    const Layout layout = ReadLayout();
    RefuseReadOnly(layout.cc);
    std::size_t offset = FindType2Controls(layout.area).afterControls;
    try {
      offset = FindNdefTlv(layout.area).offset;
    } catch (const Error&) {
      // No TLV that can be read: the message goes after the control TLVs.
    }
    const Bytes tlvBytes = EncodeNdefTlv(message, layout.area.size() - offset);
    Store(layout, offset, tlvBytes, message.size() < tlv::kLongLength ? 2 : 4);
  }

  // Makes the tag an empty NDEF tag. A tag with a capability container keeps it and its control
  // TLVs and gets an empty message; a blank one (page 3 all zeros) gets a version 1.0 container
  // for the data area its memory size names. The empty message is written first, the
  // container last. Read-only tags, and containers whose one-time bits would have to be
  // cleared, are refused before anything is written.
  void Format() const {
    const qv::type2::Capability cc = tag_.Capability();
    if (cc.ndef()) {
      RefuseReadOnly(cc);
      const Layout layout = ReadLayout();
      const std::size_t offset = FindType2Controls(layout.area).afterControls;
      Store(layout, offset, EncodeNdefTlv({}, layout.area.size() - offset), 2);
      return;
    }
    const std::size_t pages = tag_.CountPages();
    const std::optional<qv::type2::Geometry> geometry = qv::type2::GeometryOfMemory(pages);
    if (!geometry)
      throw Error(ErrorKind::kNotFormatted, "a tag of " + std::to_string(pages) +
                                                " pages: the size of its data area is not known");
    const std::array<std::uint8_t, 4> container{
        qv::type2::kCapabilityMagic, type2::kVersion10,
        static_cast<std::uint8_t>(geometry->dataAreaBytes / qv::type2::kCapabilityUnit),
        qv::type2::kAccessGranted};
    const Bytes head = tag_.ReadPages(0, qv::type2::kStaticLockEnd);
    const auto present = std::span(head).subspan(qv::type2::kCapabilityPage * 4, 4);
    for (std::size_t i = 0; i < container.size(); ++i)
      if ((present[i] & ~container[i]) != 0)
        throw Error(ErrorKind::kReadOnly,
                    "the capability container's one-time bits already hold another value");
    const std::vector<bool> locked = qv::type2::LockedPages(head, geometry->locks);
    for (const std::size_t page : {qv::type2::kCapabilityPage, qv::type2::kFirstDataPage})
      if (locked[page]) throw LockedPage(page);
    tag_.WritePage(qv::type2::kFirstDataPage,
                   std::array<std::uint8_t, 4>{tlv::kNdefMessage, 0, tlv::kTerminator, 0});
    tag_.WritePage(qv::type2::kCapabilityPage, container);
  }

 private:
  static constexpr std::size_t kPageBytes = qv::type2::kPageBytes;

  struct Layout {
    qv::type2::Capability cc;
    Bytes memory;                                        // pages 0 to the end of the data area
    std::vector<std::size_t> addresses;                  // the TLV stream's bytes, in order
    Bytes area;                                          // the bytes at `addresses`
    std::optional<qv::type2::DynamicLocks> lockControl;  // a Lock Control TLV's
  };

  static Error LockedPage(std::size_t page) {
    return Error(ErrorKind::kReadOnly, "page " + std::to_string(page) + " is locked");
  }

  static void RefuseReadOnly(const qv::type2::Capability& cc) {
    if (cc.writeAccess() != qv::type2::kAccessGranted)
      throw Error(ErrorKind::kReadOnly, "the tag's capability container allows no writing");
  }

  // The byte addresses of the data area, [dataStart, dataEnd), that `areas` do not set aside.
  static std::vector<std::size_t> StreamAddresses(std::size_t dataEnd,
                                                  const std::vector<Type2ControlArea>& areas) {
    std::vector<std::size_t> addresses;
    for (std::size_t at = type2::kDataStart; at < dataEnd; ++at) {
      const auto holds = [at](const Type2ControlArea& a) {
        return at >= a.byteAddress && at < a.byteAddress + a.bytes;
      };
      if (std::none_of(areas.begin(), areas.end(), holds)) addresses.push_back(at);
    }
    return addresses;
  }

  Layout ReadLayout() const {
    Layout layout;
    layout.cc = tag_.Capability();
    if (!layout.cc.ndef())
      throw Error(ErrorKind::kNotFormatted, "the tag has no NDEF capability container");
    if ((layout.cc.version >> 4) != type2::kMajorVersion)
      throw Error(ErrorKind::kUnsupportedVersion,
                  "NDEF mapping version " + std::to_string(layout.cc.version >> 4) + "." +
                      std::to_string(layout.cc.version & 0x0F) + " is not supported (1.x is)");
    const std::size_t dataEnd = type2::kDataStart + layout.cc.dataAreaBytes();
    layout.memory = tag_.ReadPages(0, (dataEnd + kPageBytes - 1) / kPageBytes);
    // Control TLVs may set aside bytes among the TLVs that follow them: the stream is taken
    // again without them until it no longer changes.
    std::vector<Type2ControlArea> areas;
    for (int round = 0; round < 4; ++round) {
      layout.addresses = StreamAddresses(dataEnd, areas);
      layout.area.clear();
      for (const std::size_t at : layout.addresses) layout.area.push_back(layout.memory[at]);
      std::vector<Type2ControlArea> found = FindType2Controls(layout.area).areas;
      if (found == areas) break;
      areas = std::move(found);
    }
    for (const Type2ControlArea& area : areas)
      if (area.type == type2::kLockControl)
        layout.lockControl = qv::type2::DynamicLocks{area.byteAddress, area.bits, area.bytesPerBit};
    return layout;
  }

  // Which pages of `layout.memory` are locked, and `image` (the memory) with the dynamic lock
  // bytes read in. The dynamic lock bits are where a Lock Control TLV says; without one, where
  // the datasheet of a tag of this memory size puts them (NTAG215 and NTAG216 differ from the
  // NFC Forum default), which needs the pages counted; else where the default puts them.
  std::vector<bool> LockedPages(const Layout& layout, Bytes& image) const {
    qv::type2::DynamicLocks locks = qv::type2::DefaultDynamicLocks(layout.cc.dataAreaBytes());
    if (layout.lockControl) {
      locks = *layout.lockControl;
    } else if (layout.cc.dataAreaBytes() > qv::type2::kStaticLockedDataBytes) {
      if (const auto geometry = qv::type2::GeometryOfMemory(tag_.CountPages()))
        locks = geometry->locks;
    }
    const std::size_t lockEnd = locks.byteAddress + (locks.bits + 7) / 8;
    if (locks.bits != 0 && lockEnd > image.size()) {
      const std::size_t have = image.size() / kPageBytes;
      const Bytes more = tag_.ReadPages(have, (lockEnd + kPageBytes - 1) / kPageBytes - have);
      image.insert(image.end(), more.begin(), more.end());
    }
    return qv::type2::LockedPages(image, locks);
  }

  // Puts `tlvBytes` into the stream at `offset` in three steps: the pages of its T and L fields
  // (`headerLength` bytes) with the length 0, every other page that changes, then the T and L
  // pages with the real length. Every page to be written is checked for a lock first.
  void Store(const Layout& layout, std::size_t offset, std::span<const std::uint8_t> tlvBytes,
             std::size_t headerLength) const {
    Bytes withLocks = layout.memory;
    const std::vector<bool> locked = LockedPages(layout, withLocks);
    Bytes image = layout.memory;
    for (std::size_t i = 0; i < tlvBytes.size(); ++i)
      image[layout.addresses[offset + i]] = tlvBytes[i];
    Bytes emptied = image;
    emptied[layout.addresses[offset + 1]] = 0;
    std::vector<std::size_t> header, body;
    for (std::size_t i = 0; i < headerLength; ++i) {
      const std::size_t page = layout.addresses[offset + i] / kPageBytes;
      if (std::find(header.begin(), header.end(), page) == header.end()) header.push_back(page);
    }
    for (std::size_t page = 0; page < image.size() / kPageBytes; ++page)
      if (std::find(header.begin(), header.end(), page) == header.end() &&
          !std::equal(image.begin() + Start(page), image.begin() + Start(page + 1),
                      layout.memory.begin() + Start(page)))
        body.push_back(page);
    for (const auto* pages : {&header, &body})
      for (const std::size_t page : *pages)
        if (locked.at(page)) throw LockedPage(page);
    const auto write = [&](const Bytes& from, std::size_t page) {
      tag_.WritePage(page,
                     std::span(from).subspan(static_cast<std::size_t>(Start(page)), kPageBytes));
    };
    for (const std::size_t page : header) write(emptied, page);
    for (const std::size_t page : body) write(image, page);
    for (const std::size_t page : header) write(image, page);
  }

  static std::ptrdiff_t Start(std::size_t page) {
    return static_cast<std::ptrdiff_t>(page * kPageBytes);
  }

  qv::Type2Tag tag_;
};

// ---- Type 4 tags (ISO 14443-4) -------------------------------------------------------------

struct Type4Container {
  std::uint8_t version = 0x20;
  std::size_t maxRead = 0;   // MLe: the most bytes one READ BINARY returns
  std::size_t maxWrite = 0;  // MLc: the most bytes one UPDATE BINARY carries
  std::array<std::uint8_t, 2> fileId{};
  std::size_t fileSize = 0;     // the NDEF file's size, its length field included
  std::size_t lengthBytes = 2;  // the length field first in the file: 2, or 4 (ENLEN)
  std::uint8_t readAccess = 0;
  std::uint8_t writeAccess = 0;  // 00: granted, FF: none
};

namespace type4 {
inline constexpr std::array<std::uint8_t, 7> kApplication{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};
inline constexpr std::array<std::uint8_t, 2> kContainerFile{0xE1, 0x03};
inline constexpr std::uint8_t kFileControlTlv = 0x04;
// Mapping 3.0: the extended NDEF file control TLV, a 4-byte size and a 4-byte length (ENLEN).
inline constexpr std::uint8_t kExtendedFileControlTlv = 0x06;
inline constexpr std::size_t kExtendedContainerBytes = 17;
inline constexpr std::uint8_t kAccessGranted = 0x00;
inline constexpr std::size_t kContainerBytes = 15;
inline constexpr std::uint16_t kSuccess = 0x9000;
// Offsets travel in P1-P2 with bit 15 clear; short APDUs carry 255 bytes at most.
inline constexpr std::size_t kLargestOffset = 0x7FFF;
inline constexpr std::size_t kLargestChunk = 255;
}  // namespace type4

// The container file of a Type 4 tag: its length, the mapping version (2.0 and 3.0 are known),
// MLe, MLc and the NDEF file control TLV, or the extended one (17 bytes of the file then).
inline Type4Container ParseType4Container(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < type4::kContainerBytes)
    throw Error(ErrorKind::kMalformed, "the capability container is cut short");
  Type4Container cc;
  cc.version = bytes[2];
  if ((cc.version >> 4) != 2 && (cc.version >> 4) != 3)
    throw Error(ErrorKind::kUnsupportedVersion,
                "NDEF mapping version " + std::to_string(cc.version >> 4) + "." +
                    std::to_string(cc.version & 0x0F) + " is not supported (2.x and 3.x are)");
  cc.maxRead = std::size_t{bytes[3]} << 8 | bytes[4];
  cc.maxWrite = std::size_t{bytes[5]} << 8 | bytes[6];
  if (bytes[7] == type4::kExtendedFileControlTlv && bytes[8] >= 8) {
    if (bytes.size() < type4::kExtendedContainerBytes)
      throw Error(ErrorKind::kMalformed, "the capability container is cut short");
    cc.fileId = {bytes[9], bytes[10]};
    cc.fileSize = std::size_t{bytes[11]} << 24 | std::size_t{bytes[12]} << 16 |
                  std::size_t{bytes[13]} << 8 | bytes[14];
    cc.lengthBytes = 4;
    cc.readAccess = bytes[15];
    cc.writeAccess = bytes[16];
  } else if (bytes[7] == type4::kFileControlTlv && bytes[8] >= 6) {
    cc.fileId = {bytes[9], bytes[10]};
    cc.fileSize = std::size_t{bytes[11]} << 8 | bytes[12];
    cc.readAccess = bytes[13];
    cc.writeAccess = bytes[14];
  } else {
    throw Error(ErrorKind::kNotFormatted, "the container names no NDEF file");
  }
  if (cc.maxRead < 1 || cc.maxWrite < 1 || cc.fileSize < cc.lengthBytes)
    throw Error(ErrorKind::kMalformed, "the container's lengths are too small to use");
  return cc;
}

class Type4Tag {
 public:
  explicit Type4Tag(const Card& card) : card_(card) {}

  Bytes ReadMessage() const {
    const Type4Container cc = Open();
    if (cc.readAccess != type4::kAccessGranted)
      throw Error(ErrorKind::kNotFormatted, "the NDEF file cannot be read");
    std::size_t messageLength = 0;
    for (std::uint8_t byte : ReadBinary(0, cc.lengthBytes, cc))
      messageLength = messageLength << 8 | byte;
    if (messageLength > Capacity(cc))
      throw Error(
          ErrorKind::kLengthPastMemory,
          "the message length " + std::to_string(messageLength) + " runs past the NDEF file");
    Bytes message;
    for (std::size_t at = 0; at < messageLength;) {
      const std::size_t now = std::min({messageLength - at, ChunkOf(cc.maxRead)});
      const Bytes part = ReadBinary(cc.lengthBytes + at, now, cc);
      message.insert(message.end(), part.begin(), part.end());
      at += now;
    }
    return message;
  }

  void WriteMessage(std::span<const std::uint8_t> message) const {
    const Type4Container cc = Open();
    if (cc.writeAccess != type4::kAccessGranted)
      throw Error(ErrorKind::kReadOnly, "the tag's NDEF file allows no writing");
    if (message.size() > Capacity(cc))
      throw Error(ErrorKind::kTooLarge, "the message (" + std::to_string(message.size()) +
                                            " bytes) does not fit in the tag's " +
                                            std::to_string(Capacity(cc)) + " bytes");
    UpdateBinary(0, LengthField(0, cc));
    for (std::size_t at = 0; at < message.size();) {
      const std::size_t now = std::min(message.size() - at, ChunkOf(cc.maxWrite));
      UpdateBinary(cc.lengthBytes + at, message.subspan(at, now));
      at += now;
    }
    UpdateBinary(0, LengthField(message.size(), cc));
  }

 private:
  static std::size_t ChunkOf(std::size_t largest) {
    return std::min(largest, type4::kLargestChunk);
  }
  static std::size_t Capacity(const Type4Container& cc) {
    return std::min(cc.fileSize, type4::kLargestOffset + 1) - cc.lengthBytes;
  }
  // The file's length field (NLEN or ENLEN), big-endian.
  static Bytes LengthField(std::size_t length, const Type4Container& cc) {
    Bytes field(cc.lengthBytes);
    for (std::size_t i = 0; i < field.size(); ++i)
      field[i] = static_cast<std::uint8_t>(length >> (8 * (field.size() - 1 - i)));
    return field;
  }

  // Sends one command of the procedure, its response taken whole however the reader passes it
  // on (in 61 xx parts, or a 6C xx asking for the command again with the right Le).
  Bytes Exchange(Bytes command, const char* what, ErrorKind refusal = ErrorKind::kRefused) const {
    Bytes response = apdu::TransmitWhole(card_, command);
    const std::uint16_t status = StatusWord(response);
    if (status != type4::kSuccess) {
      char word[8];
      std::snprintf(word, sizeof word, "%04X", unsigned{status});
      throw Error(refusal, std::string(what) + " refused with status " + word);
    }
    response.resize(response.size() - 2);
    return response;
  }

  void SelectFile(std::span<const std::uint8_t, 2> id, const char* what) const {
    Exchange({0x00, 0xA4, 0x00, 0x0C, 0x02, id[0], id[1]}, what, ErrorKind::kNotFormatted);
  }

  // Selects the NDEF application and reads its container; leaves the NDEF file selected.
  Type4Container Open() const {
    Bytes select{0x00, 0xA4, 0x04, 0x00, type4::kApplication.size()};
    select.insert(select.end(), type4::kApplication.begin(), type4::kApplication.end());
    select.push_back(0x00);
    Exchange(select, "the NDEF application select", ErrorKind::kNotFormatted);
    SelectFile(type4::kContainerFile, "the capability container select");
    Bytes ccBytes =
        Exchange({0x00, 0xB0, 0x00, 0x00, type4::kContainerBytes}, "the container read");
    if (ccBytes.size() == type4::kContainerBytes && ccBytes[7] == type4::kExtendedFileControlTlv) {
      // The extended TLV's last two bytes, read apart so that no read asks for more than 15.
      const Bytes rest = Exchange({0x00, 0xB0, 0x00, type4::kContainerBytes,
                                   type4::kExtendedContainerBytes - type4::kContainerBytes},
                                  "the container read");
      ccBytes.insert(ccBytes.end(), rest.begin(), rest.end());
    }
    const Type4Container cc = ParseType4Container(ccBytes);
    SelectFile(cc.fileId, "the NDEF file select");
    return cc;
  }

  Bytes ReadBinary(std::size_t offset, std::size_t count, const Type4Container&) const {
    Bytes data = Exchange({0x00, 0xB0, std::uint8_t(offset >> 8), std::uint8_t(offset),
                           static_cast<std::uint8_t>(count)},
                          "a READ BINARY");
    if (data.size() != count)
      throw Error(ErrorKind::kLengthPastMemory, "the NDEF file ends before its message does");
    return data;
  }

  void UpdateBinary(std::size_t offset, std::span<const std::uint8_t> data) const {
    Bytes command{0x00, 0xD6, std::uint8_t(offset >> 8), std::uint8_t(offset),
                  static_cast<std::uint8_t>(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    Exchange(command, "an UPDATE BINARY");
  }

  const Card& card_;
};

// ---- Mifare Classic as an NFC Forum tag ----------------------------------------------------

namespace mifare {
using Key = Reader::Key;
inline constexpr std::uint32_t kKeyA = QV_MIFARE_KEY_A;
inline constexpr std::uint32_t kKeyB = QV_MIFARE_KEY_B;
inline constexpr Key kMadKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};  // the MAD sectors' public key A
inline constexpr Key kNdefKey{0xD3, 0xF7, 0xD3,
                              0xF7, 0xD3, 0xF7};  // the NDEF sectors' public key A
using qv::mifare::kTransportKey;
inline constexpr std::uint16_t kNdefAid = 0x03E1;
using qv::mifare::BlocksIn;
using qv::mifare::FirstBlockOf;
using qv::mifare::kBlockBytes;
using qv::mifare::TrailerOf;
inline constexpr int kMad2Sector = 16;
// General purpose byte (trailer byte 9) of a MAD sector: DA (a MAD is there), MA, the MAD version.
inline constexpr std::uint8_t kMadAvailable = 0x80;
inline constexpr std::uint8_t kMadVersionMask = 0x03;
// Trailer access bits: the MAD sectors' (data read with A or B, written with B) and the NDEF
// sectors' (data read and written with A or B); the trailer itself written with key B only.
inline constexpr std::array<std::uint8_t, 3> kMadAccess{0x78, 0x77, 0x88};
inline constexpr std::array<std::uint8_t, 3> kNdefAccess{0x7F, 0x07, 0x88};
inline constexpr std::uint8_t kNdefVersion10 = 0x40;  // NDEF sector GPB: version 1.0, read/write
inline constexpr std::uint8_t kNdefReadGranted = 0;   // GPB bits 3-2: read access

// CRC-8 of a MAD (polynomial x^8 + x^4 + x^3 + x^2 + 1, preset C7) over its info byte and AIDs.
inline std::uint8_t MadCrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0xC7;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
  }
  return crc;
}

// A MAD's blocks: CRC, info byte, then `slots` AIDs (15 in the MAD, 23 in MAD2), the first
// `ndefSectors` of them NDEF and the rest free (a card with fewer sectors than slots).
inline Bytes BuildMad(std::size_t slots, std::size_t ndefSectors) {
  Bytes mad(2 + 2 * slots, 0);  // CRC, info 00 (no card publisher sector), free AIDs 0000
  for (std::size_t i = 0; i < std::min(slots, ndefSectors); ++i) {
    mad[2 + 2 * i] = kNdefAid >> 8;
    mad[3 + 2 * i] = kNdefAid & 0xFF;
  }
  mad[0] = MadCrc(std::span(mad).subspan(1));
  return mad;
}

inline Bytes Trailer(const Key& keyA, std::span<const std::uint8_t, 3> access, std::uint8_t gpb,
                     const Key& keyB) {
  Bytes trailer(keyA.begin(), keyA.end());
  trailer.insert(trailer.end(), access.begin(), access.end());
  trailer.push_back(gpb);
  trailer.insert(trailer.end(), keyB.begin(), keyB.end());
  return trailer;
}
}  // namespace mifare

// A Mifare Classic card (1K: 16 sectors, 4K: 40) selected by the reader's last card search, as
// an NFC Forum tag: the MAD's NDEF sectors with the public keys.
class MifareClassicTag {
 public:
  MifareClassicTag(const Reader& reader, const Reader::CardSerial& serial, int sectors)
      : reader_(reader), serial_(serial), sectors_(sectors) {}

  Bytes ReadMessage() const { return MessageInArea(ReadArea(ReadNdefSectors(), false).bytes); }

  void WriteMessage(std::span<const std::uint8_t> message) const {
    const std::vector<int> sectors = ReadNdefSectors();
    const Area area = ReadArea(sectors, true);
    if ((area.version & 0x03) != 0)
      throw Error(ErrorKind::kReadOnly, "the NDEF sectors are read-only");
    WriteMessageInArea(area.bytes, mifare::kBlockBytes, message,
                       [&](std::size_t block, std::span<const std::uint8_t> data) {
                         const auto [sector, number] = area.blocks.at(block);
                         Authenticate(sector, mifare::kNdefKey);
                         reader_.MifareWrite(static_cast<std::uint32_t>(number), data);
                       });
  }

  // Makes a card still under its transport keys an empty NFC Forum tag: every sector but the
  // MAD sectors an NDEF sector with the public key A, and `keyB` as key B everywhere. The empty
  // message first, the NDEF trailers next, the MAD last: a card cut short is no NDEF tag yet.
  void Format(const mifare::Key& keyB = mifare::kTransportKey) const {
    std::vector<int> ndef;
    for (int sector = 1; sector < sectors_; ++sector)
      if (sector != mifare::kMad2Sector) ndef.push_back(sector);
    Authenticate(ndef.front(), mifare::kTransportKey);
    WriteBlock(mifare::FirstBlockOf(ndef.front()), Bytes{tlv::kNdefMessage, 0, tlv::kTerminator});
    for (int sector : ndef) {
      Authenticate(sector, mifare::kTransportKey);
      WriteBlock(mifare::TrailerOf(sector), mifare::Trailer(mifare::kNdefKey, mifare::kNdefAccess,
                                                            mifare::kNdefVersion10, keyB));
    }
    const bool large = sectors_ > mifare::kMad2Sector;
    if (large) {
      const Bytes mad2 = mifare::BuildMad(23, static_cast<std::size_t>(sectors_ - 17));
      Authenticate(mifare::kMad2Sector, mifare::kTransportKey);
      for (int i = 0; i < 3; ++i)
        WriteBlock(mifare::FirstBlockOf(mifare::kMad2Sector) + i,
                   std::span(mad2).subspan(static_cast<std::size_t>(i) * 16, 16));
      WriteBlock(mifare::TrailerOf(mifare::kMad2Sector),
                 mifare::Trailer(mifare::kMadKey, mifare::kMadAccess, 0xC2, keyB));
    }
    const Bytes mad = mifare::BuildMad(15, static_cast<std::size_t>(sectors_ - 1));
    Authenticate(0, mifare::kTransportKey);
    WriteBlock(1, std::span(mad).subspan(0, 16));
    WriteBlock(2, std::span(mad).subspan(16, 16));
    WriteBlock(3, mifare::Trailer(mifare::kMadKey, mifare::kMadAccess, large ? 0xC2 : 0xC1, keyB));
  }

 private:
  struct Area {
    Bytes bytes;
    std::vector<std::pair<int, int>> blocks;  // each area block's sector and block number
    std::uint8_t version = 0;                 // the first NDEF sector's GPB
  };

  void Authenticate(int sector, const mifare::Key& key) const {
    reader_.MifareAuthKey(mifare::kKeyA, key,
                          static_cast<std::uint32_t>(mifare::FirstBlockOf(sector)), serial_);
  }
  void WriteBlock(int block, std::span<const std::uint8_t> data) const {
    Bytes whole(data.begin(), data.end());
    whole.resize(mifare::kBlockBytes, 0);
    reader_.MifareWrite(static_cast<std::uint32_t>(block), whole);
  }
  Bytes ReadBlocks(int first, int count) const {
    Bytes out;
    for (int block = first; block < first + count; ++block) {
      const Bytes data = reader_.MifareRead(static_cast<std::uint32_t>(block));
      if (data.size() != mifare::kBlockBytes)
        throw Error(ErrorKind::kMalformed,
                    "a Mifare block read gave " + std::to_string(data.size()) + " bytes");
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }

  // The AIDs of one MAD: its blocks after the CRC and info byte, checked against the CRC.
  std::vector<std::uint16_t> ReadMad(int sector, int aids) const {
    try {
      Authenticate(sector, mifare::kMadKey);
    } catch (const qv::Error&) {
      throw Error(ErrorKind::kNotFormatted, "the MAD sector does not take the MAD key");
    }
    const int first = mifare::FirstBlockOf(sector) + (sector == 0 ? 1 : 0);
    const Bytes mad = ReadBlocks(first, sector == 0 ? 2 : 3);
    const std::size_t covered = 1 + 2 * static_cast<std::size_t>(aids);
    if (mifare::MadCrc(std::span(mad).subspan(1, covered)) != mad[0])
      throw Error(ErrorKind::kMalformed, "the MAD's CRC does not match");
    std::vector<std::uint16_t> out;
    for (int i = 0; i < aids; ++i)
      out.push_back(static_cast<std::uint16_t>(mad[2 + 2 * i] << 8 | mad[3 + 2 * i]));
    return out;
  }

  // The first run of consecutive sectors that the MAD (and MAD2) gives the NDEF AID; the MAD2
  // sector does not break the run.
  std::vector<int> ReadNdefSectors() const {
    constexpr std::uint16_t kMad2Itself = 0xFFFF;
    std::vector<std::uint16_t> aids = ReadMad(0, 15);
    const Bytes trailer = ReadBlocks(3, 1);
    if ((trailer[9] & mifare::kMadAvailable) == 0)
      throw Error(ErrorKind::kNotFormatted, "the card holds no MAD");
    if (sectors_ > mifare::kMad2Sector && (trailer[9] & mifare::kMadVersionMask) == 2) {
      aids.push_back(kMad2Itself);
      const auto more = ReadMad(mifare::kMad2Sector, sectors_ - 17);
      aids.insert(aids.end(), more.begin(), more.end());
    }
    std::vector<int> sectors;
    for (std::size_t i = 0; i < aids.size(); ++i) {
      const int sector = static_cast<int>(i) + 1;
      if (aids[i] == kMad2Itself) continue;
      if (aids[i] == mifare::kNdefAid && sector < sectors_)
        sectors.push_back(sector);
      else if (!sectors.empty())
        break;
    }
    if (sectors.empty()) throw Error(ErrorKind::kNotFormatted, "the MAD names no NDEF sector");
    return sectors;
  }

  // The data blocks of the NDEF sectors, the trailers left out, and the first sector's GPB;
  // unless `whole`, only as far as the message TLV goes (a sector is not authenticated, a
  // block not read, once the message has ended).
  Area ReadArea(const std::vector<int>& sectors, bool whole) const {
    Area area;
    const auto ended = [&] {
      return !whole && !area.bytes.empty() && BytesTheMessageNeeds(area.bytes) <= area.bytes.size();
    };
    for (int sector : sectors) {
      if (ended()) break;
      Authenticate(sector, mifare::kNdefKey);
      if (sector == sectors.front()) {
        area.version = ReadBlocks(mifare::TrailerOf(sector), 1)[9];
        if ((area.version >> 6) != 1)
          throw Error(ErrorKind::kUnsupportedVersion,
                      "NDEF mapping version " + std::to_string(area.version >> 6) + "." +
                          std::to_string(area.version >> 4 & 3) + " is not supported (1.x is)");
        if ((area.version >> 2 & 3) != mifare::kNdefReadGranted)
          throw Error(ErrorKind::kNotFormatted, "the NDEF sectors' GPB allows no reading");
      }
      const int first = mifare::FirstBlockOf(sector);
      for (int block = first; block < mifare::TrailerOf(sector) && !ended(); ++block) {
        const Bytes data = ReadBlocks(block, 1);
        area.bytes.insert(area.bytes.end(), data.begin(), data.end());
        area.blocks.emplace_back(sector, block);
      }
    }
    return area;
  }

  const Reader& reader_;
  Reader::CardSerial serial_;
  int sectors_;
};

}  // namespace qv::ndef

#endif  // QVNDEF_TAGS_HPP
