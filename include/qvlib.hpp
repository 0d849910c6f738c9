// SPDX-License-Identifier: MIT
// qvlib.hpp - a C++20 interface over qvlib.h, header-only.
//
// Readers, card connections and blocks that the library allocates are owned by movable,
// non-copyable objects that close, disconnect or free in their destructors. Buffers go in as
// std::span and come out as std::vector. Every failure of a library call throws qv::Error, which
// carries the library's code and its name; "nothing there" results that are normal in this field
// (no card in the field, no tag answering) are returned as an empty std::optional or vector
// instead, so that a polling loop needs no try block.
//
// Threads: as for the C functions (qvlib.h). A Reader and its Cards must not be used by two
// threads at once; destroy every Card of a Reader before the Reader, or let the Reader's close
// drop them (the Card's destructor then does nothing harmful: its handle is checked).
//
// Tracing: ObserveCalls installs a function that sees every call this interface makes with the
// code it left, for a log or a -v option.
#ifndef QVLIB_HPP
#define QVLIB_HPP

// The interface is built on std::span and other C++20 parts; say so before they fail. MSVC
// gives __cplusplus as 199711L unless /Zc:__cplusplus, so its own _MSVC_LANG is asked too.
#if !defined(__cplusplus) || \
    (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#error \
    "qvlib.hpp needs C++20: -std=c++20 or /std:c++20, or link the CMake target qvlib::cxx (C and older C++: qvlib.h)"
#else  // the rest of the header, which an older C++ could not compile anyway

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvlib.h"

namespace qv {

// ---- Errors ----------------------------------------------------------------------------------

struct ErrorDescription {
  std::uint32_t code;
  const char* name;     // the Win32 name, e.g. "SCARD_E_NO_SMARTCARD"
  const char* meaning;  // what it means for a caller of this library
};

namespace detail {

#define QVLIB_HPP_ERROR(name, meaning) ErrorDescription{QV_##name, #name, meaning},

// The codes of qvlib.h with their names and meanings, in the header's order.
inline constexpr std::array kLibraryErrors{QVLIB_ERROR_TABLE(QVLIB_HPP_ERROR)};

#undef QVLIB_HPP_ERROR

}  // namespace detail

// The name and meaning of a code the library returns; unknown codes get "UNKNOWN_ERROR".
inline ErrorDescription DescribeError(std::uint32_t code) {
  for (const ErrorDescription& entry : detail::kLibraryErrors)
    if (entry.code == code) return entry;
  return {code, QVLIB_ErrorName(code), QVLIB_ErrorMeaning(code)};
}

// "NAME (code): meaning", the code in decimal below 0x10000 and in hex above.
inline std::string FormatError(std::uint32_t code) {
  const ErrorDescription description = DescribeError(code);
  char number[16];
  std::snprintf(number, sizeof number, code < 0x10000 ? "%u" : "0x%08X", unsigned{code});
  return std::string(description.name) + " (" + number + "): " + description.meaning;
}

// A failed library call: the function's name and the code it left.
class Error : public std::runtime_error {
 public:
  Error(std::string function, std::uint32_t code)
      : std::runtime_error(function + " failed: " + FormatError(code)),
        function_(std::move(function)),
        code_(code) {}

  std::uint32_t code() const noexcept { return code_; }
  const char* name() const noexcept { return DescribeError(code_).name; }
  const std::string& function() const noexcept { return function_; }

 private:
  std::string function_;
  std::uint32_t code_;
};

// ---- Call tracing --------------------------------------------------------------------------

// Sees each library call that this interface makes (a reader's open and every call that can
// fail), with the code it left: 0 for success.
using CallObserver = void (*)(const char* function, std::uint32_t code);

namespace detail {

inline std::atomic<CallObserver> callObserver{nullptr};

inline void Observe(const char* function, std::uint32_t code) {
  if (const CallObserver observer = callObserver.load(std::memory_order_relaxed)) {
    observer(function, code);
  }
}

}  // namespace detail

// Installs `observer` for every thread (nullptr removes it). It runs on the calling thread,
// scan callbacks' threads included, so it must be safe to call from several threads at once.
inline void ObserveCalls(CallObserver observer) {
  detail::callObserver.store(observer, std::memory_order_relaxed);
}

namespace detail {

// The last-error code of a call that returned `result`: 0 for success.
inline std::uint32_t CodeOf(std::uint32_t result, const char* function) {
  const std::uint32_t code = result != 0 ? 0 : QVLIB_GetLastError();
  Observe(function, code);
  return code;
}

// Turns the 1/0 result of `function` into nothing, or an Error with the last-error code.
inline void Check(std::uint32_t result, const char* function) {
  if (const std::uint32_t code = CodeOf(result, function); result == 0) throw Error(function, code);
}

// As Check, but a failure with `absent` is a normal "nothing there" and returns false.
inline bool CheckUnless(std::uint32_t result, std::uint32_t absent, const char* function) {
  const std::uint32_t code = CodeOf(result, function);
  if (result != 0) return true;
  if (code == absent) return false;
  throw Error(function, code);
}

}  // namespace detail

// ---- Library-allocated blocks --------------------------------------------------------------

// A block that the library allocated for the caller, released with the library's FreeMemory.
template <typename T>
class LibraryBlock {
 public:
  LibraryBlock() = default;
  explicit LibraryBlock(T* block) : block_(block) {}
  LibraryBlock(LibraryBlock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  LibraryBlock& operator=(LibraryBlock&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  LibraryBlock(const LibraryBlock&) = delete;
  LibraryBlock& operator=(const LibraryBlock&) = delete;
  ~LibraryBlock() { reset(); }

  T* get() const noexcept { return block_; }
  // The address of the pointer, for a call that stores a new block into it.
  T** out() noexcept {
    reset();
    return &block_;
  }
  void reset() noexcept {
    if (block_ != nullptr) QV7200_FreeMemory(block_);
    block_ = nullptr;
  }

 private:
  T* block_ = nullptr;
};

// ---- Discovery -----------------------------------------------------------------------------

enum class Family { kQV7200, kQV8800 };

inline const char* FamilyName(Family family) {
  return family == Family::kQV7200 ? "QV7200" : "QV8800";
}

// The device paths of the attached readers that `family`'s listing finds (empty when none).
// Listing never fails with an error code: an empty result is all it can say.
inline std::vector<std::string> ListReaders(Family family) {
  LibraryBlock<char> list;
  std::uint32_t size = 0;
  const auto listReaders = family == Family::kQV7200 ? QV7200_ListReaders : QV8800_ListReaders;
  if (listReaders(list.out(), &size) == 0 || list.get() == nullptr) return {};
  std::vector<std::string> paths;
  for (const char* path = list.get(); *path != '\0'; path += std::string_view(path).size() + 1)
    paths.emplace_back(path);
  return paths;
}

// ---- Card type byte ------------------------------------------------------------------------

// Whether a card record's type byte (CardInfo.type, CardProperties.type) is a type B card's: its
// high four bits, the only ones with a defined meaning, are QV_CARD_TYPE_B. Every other card is
// taken as type A, as the library halts it.
constexpr bool IsTypeB(std::uint8_t type) noexcept {
  return (type & QV_CARD_TYPE_MASK) == QV_CARD_TYPE_B;
}

// The family (QV_CARD_FAMILY_*) that the reader reports in a type A card's low four bits; a type
// B card has none. The family values are the emulator firmware's convention (qvlib.h): one that
// names nothing known says nothing of the card.
constexpr std::optional<std::uint8_t> CardFamily(std::uint8_t type) noexcept {
  if (IsTypeB(type)) return std::nullopt;
  return static_cast<std::uint8_t>(type & QV_CARD_FAMILY_MASK);
}

// ---- Card kinds -----------------------------------------------------------------------------

// What a card of ISO 14443 is, as far as this interface works with it.
enum class CardKind {
  kUnknown,        // nothing the type byte names, and nothing the card did proves a kind
  kIso14443_4,     // takes APDUs: Reader::ConnectCard
  kMifareClassic,  // the Mifare commands with an authentication first
  kType2,          // an NFC Forum Type 2 tag (Ultralight, NTAG): pages, no authentication
};

inline const char* CardKindName(CardKind kind) {
  switch (kind) {
    case CardKind::kIso14443_4:
      return "ISO 14443-4";
    case CardKind::kMifareClassic:
      return "Mifare Classic";
    case CardKind::kType2:
      return "Type 2 tag";
    case CardKind::kUnknown:
      break;
  }
  return "unknown";
}

// The kind that the type byte alone names: type B cards and family ISO 14443-4 take APDUs, the
// Mifare Classic families are Mifare Classic. Family "other" and families that name nothing
// known give kUnknown: only what the card does can tell (Reader::IdentifyCard).
constexpr CardKind CardKindOfType(std::uint8_t type) noexcept {
  const std::optional<std::uint8_t> family = CardFamily(type);
  if (!family || *family == QV_CARD_FAMILY_ISO14443_4) return CardKind::kIso14443_4;
  switch (*family) {
    case QV_CARD_FAMILY_MIFARE_1K:
    case QV_CARD_FAMILY_MIFARE_4K:
    case QV_CARD_FAMILY_MIFARE_MINI:
      return CardKind::kMifareClassic;
    default:
      return CardKind::kUnknown;
  }
}

// ---- NFC Forum Type 2 tag memory -----------------------------------------------------------

// A Type 2 tag's memory is pages of 4 bytes. Pages 0 to 2 hold the 7-byte UID with its check
// bytes (UID0-2, BCC0, UID3-6, BCC1) and, in page 2's bytes 2 and 3, the static lock bytes;
// page 3 is the capability container; the data area starts at page 4. The reader's Mifare block
// commands reach them: a read of block n is the tag's READ of page n, which returns 16 bytes
// (pages n to n+3, wrapping to page 0 past the last page); a write of block n with 16 bytes is
// the tag's COMPATIBILITY WRITE, which stores the first 4 of them in page n.
namespace type2 {

inline constexpr std::size_t kPageBytes = 4;
inline constexpr std::size_t kReadBytes = 16;
inline constexpr std::size_t kPagesPerRead = kReadBytes / kPageBytes;
inline constexpr std::size_t kWriteBytes = 16;  // of which the page takes the first 4
inline constexpr std::size_t kMostPages = 256;  // page addresses are one byte
inline constexpr std::size_t kUidBytes = 7;
inline constexpr std::size_t kLockPage = 2;  // bytes 2 and 3: the static lock bytes
inline constexpr std::size_t kCapabilityPage = 3;
inline constexpr std::size_t kFirstDataPage = 4;
// The static lock bits cover pages 3 to 15, the first 48 bytes of the data area; dynamic lock
// bits cover the data area after them.
inline constexpr std::size_t kStaticLockEnd = 16;
inline constexpr std::size_t kStaticLockedDataBytes =
    (kStaticLockEnd - kFirstDataPage) * kPageBytes;

inline constexpr std::uint8_t kCapabilityMagic = 0xE1;
inline constexpr std::size_t kCapabilityUnit = 8;  // the CC's size byte counts 8-byte units
inline constexpr std::uint8_t kAccessGranted = 0x0;
inline constexpr std::uint8_t kAccessNone = 0xF;

// The capability container of page 3: magic, mapping version, data area size, access.
struct Capability {
  std::uint8_t magic = 0;
  std::uint8_t version = 0;  // major version in bits 7-4, minor in 3-0
  std::uint8_t size = 0;     // the data area in 8-byte units
  std::uint8_t access = 0;   // read access in bits 7-4, write access in bits 3-0

  bool ndef() const noexcept { return magic == kCapabilityMagic; }
  std::size_t dataAreaBytes() const noexcept { return std::size_t{size} * kCapabilityUnit; }
  std::uint8_t readAccess() const noexcept { return access >> 4; }
  std::uint8_t writeAccess() const noexcept { return access & 0x0F; }
};

inline Capability CapabilityOf(std::span<const std::uint8_t> page3) noexcept {
  if (page3.size() < kPageBytes) return {};
  return {page3[0], page3[1], page3[2], page3[3]};
}

// Whether the static lock bytes (page 2, bytes 2 and 3) make `page` read-only: bit n of
// byte 2 | byte 3 << 8 locks page n, for pages 3 to 15 (bits 0 to 2 lock the lock bits).
constexpr bool StaticallyLocked(std::uint8_t lock0, std::uint8_t lock1, std::size_t page) noexcept {
  if (page < kCapabilityPage || page >= kStaticLockEnd) return false;
  return ((lock0 | lock1 << 8) >> page & 1) != 0;
}

// Where a tag's dynamic lock bits lie and what they cover: `bits` bits from byte `byteAddress`
// on, least significant bit first, each one locking `bytesPerBit` bytes of the data area after
// its statically locked part (page 16 on).
struct DynamicLocks {
  std::size_t byteAddress = 0;
  std::size_t bits = 0;
  std::size_t bytesPerBit = 8;
};

// The dynamic lock bits of a tag whose data area is `dataAreaBytes` long, where the tag does not
// say otherwise: right after the data area, one bit for each 8 bytes past the first 48.
constexpr DynamicLocks DefaultDynamicLocks(std::size_t dataAreaBytes) noexcept {
  const std::size_t covered =
      dataAreaBytes > kStaticLockedDataBytes ? dataAreaBytes - kStaticLockedDataBytes : 0;
  return {kFirstDataPage * kPageBytes + dataAreaBytes, (covered + 7) / 8, 8};
}

// Which of `image`'s pages (a memory image from page 0) cannot be written: the UID pages, the
// pages the static lock bits lock, and the pages the dynamic lock bits at `locks` lock.
inline std::vector<bool> LockedPages(std::span<const std::uint8_t> image,
                                     const DynamicLocks& locks) {
  std::vector<bool> locked(image.size() / kPageBytes, false);
  for (std::size_t page = 0; page < locked.size() && page < kLockPage; ++page) locked[page] = true;
  if (image.size() < (kLockPage + 1) * kPageBytes) return locked;
  const std::uint8_t lock0 = image[kLockPage * kPageBytes + 2];
  const std::uint8_t lock1 = image[kLockPage * kPageBytes + 3];
  for (std::size_t page = kCapabilityPage; page < locked.size(); ++page)
    if (StaticallyLocked(lock0, lock1, page)) locked[page] = true;
  for (std::size_t bit = 0; bit < locks.bits; ++bit) {
    const std::size_t at = locks.byteAddress + bit / 8;
    if (at >= image.size() || (image[at] >> (bit % 8) & 1) == 0) continue;
    const std::size_t first = kStaticLockEnd * kPageBytes + bit * locks.bytesPerBit;
    // A lock bit covers user memory only, which ends where lock bytes that follow it begin.
    const std::size_t end = locks.byteAddress > first
                                ? std::min(first + locks.bytesPerBit, locks.byteAddress)
                                : first + locks.bytesPerBit;
    for (std::size_t byte = first; byte < end; byte += kPageBytes)
      if (byte / kPageBytes < locked.size()) locked[byte / kPageBytes] = true;
  }
  return locked;
}

// Whether pages 0 to 2 (at least 9 bytes) hold `uid` as a Type 2 tag keeps it: UID0-2 in
// page 0, UID3-6 in page 1.
inline bool PagesHoldUid(std::span<const std::uint8_t> pages, std::span<const std::uint8_t> uid) {
  if (uid.size() != kUidBytes || pages.size() < 2 * kPageBytes) return false;
  return std::equal(uid.begin(), uid.begin() + 3, pages.begin()) &&
         std::equal(uid.begin() + 3, uid.end(), pages.begin() + kPageBytes);
}

// What the datasheet of a Type 2 tag says of its memory: the data area (user memory that the
// capability container may name) and the dynamic lock bits, which NTAG215 and NTAG216 keep
// where the NFC Forum default does not put them (after two more user pages, a bit for 16
// pages).
struct Geometry {
  std::size_t pages;
  std::size_t dataAreaBytes;
  DynamicLocks locks;
};

// The geometry of the tags whose memory is `pages` pages: Ultralight (16), Ultralight EV1 (20,
// 41), NTAG213/215/216 (45, 135, 231). nullopt for any other size.
constexpr std::optional<Geometry> GeometryOfMemory(std::size_t pages) noexcept {
  constexpr std::size_t kTwoPages = 2 * kPageBytes, kSixteenPages = 16 * kPageBytes;
  switch (pages) {
    case 16:
      return Geometry{16, 48, {0, 0, kTwoPages}};
    case 20:
      return Geometry{20, 48, {0, 0, kTwoPages}};
    case 41:
      return Geometry{41, 128, {36 * kPageBytes, 10, kTwoPages}};
    case 45:
      return Geometry{45, 144, {40 * kPageBytes, 12, kTwoPages}};
    case 135:
      return Geometry{135, 496, {130 * kPageBytes, 8, kSixteenPages}};
    case 231:
      return Geometry{231, 872, {226 * kPageBytes, 14, kSixteenPages}};
    default:
      return std::nullopt;
  }
}

}  // namespace type2

// ---- Mifare Classic memory -----------------------------------------------------------------

namespace mifare {

inline constexpr std::size_t kBlockBytes = 16;
// The key A and B of every sector of a card as it leaves the factory.
inline constexpr std::array<std::uint8_t, 6> kTransportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sectors 0 to 31 have 4 blocks; a 4K card's sectors 32 to 39 have 16 each, from block 128 on.
inline constexpr int kSmallSectors = 32;
inline constexpr int kSmallSectorBlocks = 4;
inline constexpr int kLargeSectorBlocks = 16;
inline constexpr int kFirstLargeBlock = kSmallSectors * kSmallSectorBlocks;

constexpr int FirstBlockOf(int sector) noexcept {
  if (sector < kSmallSectors) return sector * kSmallSectorBlocks;
  return kFirstLargeBlock + (sector - kSmallSectors) * kLargeSectorBlocks;
}
constexpr int BlocksIn(int sector) noexcept {
  return sector < kSmallSectors ? kSmallSectorBlocks : kLargeSectorBlocks;
}
// The sector's last block, which holds its keys and access bits.
constexpr int TrailerOf(int sector) noexcept {
  return FirstBlockOf(sector) + BlocksIn(sector) - 1;
}
constexpr int SectorOf(int block) noexcept {
  if (block < kFirstLargeBlock) return block / kSmallSectorBlocks;
  return kSmallSectors + (block - kFirstLargeBlock) / kLargeSectorBlocks;
}
constexpr bool IsTrailer(int block) noexcept {
  return TrailerOf(SectorOf(block)) == block;
}

// A card size: Mini 5 sectors, 1K 16 sectors of 4 blocks, 4K 32 sectors of 4 then 8 of 16.
struct Layout {
  const char* name;  // "Mifare Classic 1K"
  int sectors;
  int blocks;

  constexpr std::size_t bytes() const noexcept {
    return static_cast<std::size_t>(blocks) * kBlockBytes;
  }
};

inline constexpr Layout kMini{"Mifare Classic Mini", 5, FirstBlockOf(5)};
inline constexpr Layout k1K{"Mifare Classic 1K", 16, FirstBlockOf(16)};
inline constexpr Layout k4K{"Mifare Classic 4K", 40, FirstBlockOf(40)};

// The layout that a card's type byte names by its family; nullopt when the family names no
// Mifare Classic card (a type B card has no family).
constexpr std::optional<Layout> LayoutOfType(std::uint8_t type) noexcept {
  switch (CardFamily(type).value_or(QV_CARD_FAMILY_OTHER)) {
    case QV_CARD_FAMILY_MIFARE_1K:
      return k1K;
    case QV_CARD_FAMILY_MIFARE_4K:
      return k4K;
    case QV_CARD_FAMILY_MIFARE_MINI:
      return kMini;
    default:
      return std::nullopt;
  }
}

}  // namespace mifare

// ---- Card connections ----------------------------------------------------------------------

// One connected ISO 14443 card, disconnected when destroyed.
class Card {
 public:
  Card() = default;
  explicit Card(QVCardHandle handle) : handle_(handle) {}
  Card(Card&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Card& operator=(Card&& other) noexcept {
    if (this != &other) {
      Disconnect();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  ~Card() { Disconnect(); }

  QVCardHandle handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Sends one command APDU and returns the response APDU (data and status word). `capacity` is
  // the largest response accepted; a longer one throws SCARD_E_INSUFFICIENT_BUFFER.
  std::vector<std::uint8_t> Transmit(std::span<const std::uint8_t> command,
                                     std::uint32_t capacity = 258) const {
    std::vector<std::uint8_t> response(capacity < 2 ? 2 : capacity);
    std::uint32_t length = static_cast<std::uint32_t>(response.size());
    detail::Check(
        QV7200_TransmitAPDU(handle_, command.data(), static_cast<std::uint32_t>(command.size()),
                            response.data(), &length),
        "QV7200_TransmitAPDU");
    response.resize(length);
    return response;
  }
  // The same for a command written in place: card.Transmit({0x00, 0xA4, 0x00, 0x0C, ...}).
  std::vector<std::uint8_t> Transmit(std::initializer_list<std::uint8_t> command,
                                     std::uint32_t capacity = 258) const {
    return Transmit(std::span<const std::uint8_t>(command.begin(), command.size()), capacity);
  }

  CardProperties Properties() const {
    CardProperties props{};
    detail::Check(QV7200_QueryCardProperties(handle_, &props), "QV7200_QueryCardProperties");
    return props;
  }

  // Ends the card's connection now; the destructor then has nothing to do.
  void Disconnect() noexcept {
    if (handle_ != nullptr) QV7200_DisconnectCard(std::exchange(handle_, nullptr));
  }

 private:
  QVCardHandle handle_ = nullptr;
};

// The status word of a response APDU (its last two bytes), or 0 when it has none.
inline std::uint16_t StatusWord(std::span<const std::uint8_t> response) {
  if (response.size() < 2) return 0;
  return static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
}

// ---- A response in parts (ISO/IEC 7816-4) --------------------------------------------------

namespace apdu {
// 61 xx: normal processing, xx more bytes wait (00: 256 or more) for a GET RESPONSE.
inline constexpr std::uint8_t kMoreDataAvailable = 0x61;
// 6C xx: wrong Le, xx is the length the card has; the command goes again with Le xx.
inline constexpr std::uint8_t kWrongLe = 0x6C;
// The most GET RESPONSE or Le corrections one command gets: parts of 256 bytes make the longest
// response in 256 of them; a card that never stops asking is not followed further.
inline constexpr int kMostFollowUps = 256;
inline constexpr std::size_t kHeaderBytes = 4;  // CLA INS P1 P2

// GET RESPONSE for the `le` bytes that a 61 xx announced.
inline std::vector<std::uint8_t> GetResponse(std::uint8_t le) {
  return {0x00, 0xC0, 0x00, 0x00, le};
}

// The command with its Le set to `le`: appended to a command that has none, replacing the one
// it has. nullopt for an extended-length or malformed command, which is not resent.
inline std::optional<std::vector<std::uint8_t> > WithLe(std::span<const std::uint8_t> command,
                                                        std::uint8_t le) {
  std::vector<std::uint8_t> resent(command.begin(), command.end());
  if (command.size() < kHeaderBytes) return std::nullopt;
  if (command.size() == kHeaderBytes) {  // case 1: no Lc, no Le
    resent.push_back(le);
    return resent;
  }
  if (command.size() == kHeaderBytes + 1) {  // case 2: Le alone
    resent.back() = le;
    return resent;
  }
  const std::size_t lc = command[4];
  if (lc == 0) return std::nullopt;               // extended length
  if (command.size() == kHeaderBytes + 1 + lc) {  // case 3: data, no Le
    resent.push_back(le);
    return resent;
  }
  if (command.size() == kHeaderBytes + 2 + lc) {  // case 4: data and Le
    resent.back() = le;
    return resent;
  }
  return std::nullopt;
}

// Sees each command sent and the response it got, in order.
using ExchangeObserver = std::function<void(std::span<const std::uint8_t> command,
                                            std::span<const std::uint8_t> response)>;

// Sends `command` and follows what the card answers as normal processing: a 61 xx fetches the
// rest by GET RESPONSE (the parts' data joined before the last status word), a 6C xx sends the
// command again with Le xx, once for each command. `capacity` bounds each single response.
inline std::vector<std::uint8_t> TransmitWhole(const Card& card,
                                               std::span<const std::uint8_t> command,
                                               std::uint32_t capacity = 258,
                                               const ExchangeObserver& observe = {}) {
  std::vector<std::uint8_t> joined;
  std::vector<std::uint8_t> next(command.begin(), command.end());
  bool leCorrected = false;
  for (int followUps = 0;; ++followUps) {
    std::vector<std::uint8_t> response = card.Transmit(next, capacity);
    if (observe) observe(next, response);
    const std::uint16_t statusWord = StatusWord(response);
    const auto sw1 = static_cast<std::uint8_t>(statusWord >> 8);
    const auto sw2 = static_cast<std::uint8_t>(statusWord);
    if (followUps < kMostFollowUps && response.size() >= 2) {
      if (sw1 == kMoreDataAvailable) {
        joined.insert(joined.end(), response.begin(), response.end() - 2);
        next = GetResponse(sw2);
        leCorrected = false;
        continue;
      }
      if (sw1 == kWrongLe && !leCorrected) {
        if (std::optional<std::vector<std::uint8_t> > resent = WithLe(next, sw2)) {
          next = std::move(*resent);
          leCorrected = true;
          continue;
        }
      }
    }
    joined.insert(joined.end(), response.begin(), response.end());
    return joined;
  }
}
}  // namespace apdu

// ---- Readers -------------------------------------------------------------------------------

// One open reader of either family, closed when destroyed.
class Reader {
 public:
  Reader() = default;
  Reader(Family family, const std::string& path) : family_(family) {
    const auto open = family == Family::kQV7200 ? QV7200_OpenReader : QV8800_OpenReader;
    handle_ = open(path.c_str());
    const std::string function = std::string(FamilyName(family)) + "_OpenReader";
    const std::uint32_t code = detail::CodeOf(handle_ != nullptr ? 1 : 0, function.c_str());
    if (handle_ == nullptr) throw Error(function, code);
  }
  Reader(Reader&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), family_(other.family_) {}
  Reader& operator=(Reader&& other) noexcept {
    if (this != &other) {
      CloseQuietly();
      handle_ = std::exchange(other.handle_, nullptr);
      family_ = other.family_;
    }
    return *this;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { CloseQuietly(); }

  QVReaderHandle handle() const noexcept { return handle_; }
  Family family() const noexcept { return family_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Closes now and reports a failure (the destructor cannot).
  void Close() {
    if (handle_ == nullptr) return;
    const auto close = qv7200() ? QV7200_CloseReader : QV8800_CloseReader;
    QVReaderHandle handle = handle_;
    detail::Check(close(handle), qv7200() ? "QV7200_CloseReader" : "QV8800_CloseReader");
    handle_ = nullptr;
  }

  // ---- Both families ----

  ReaderInfo Info() const {
    ReaderInfo info{};
    detail::Check(
        qv7200() ? QV7200_GetReaderInfo(handle_, &info) : QV8800_GetReaderInfo(handle_, &info),
        qv7200() ? "QV7200_GetReaderInfo" : "QV8800_GetReaderInfo");
    return info;
  }
  void SwitchRFField(bool on) const {
    const std::uint32_t mode = on ? 1 : 0;
    detail::Check(
        qv7200() ? QV7200_SwitchRFField(handle_, mode) : QV8800_SwitchRFField(handle_, mode),
        qv7200() ? "QV7200_SwitchRFField" : "QV8800_SwitchRFField");
  }
  void EnterPowerDown() const {
    detail::Check(qv7200() ? QV7200_EnterPowerDown(handle_) : QV8800_EnterPowerDown(handle_),
                  qv7200() ? "QV7200_EnterPowerDown" : "QV8800_EnterPowerDown");
  }
  // Starts card-presence scanning; `callback` runs on the reader's scan thread.
  void StartScan(std::uint32_t scanArg1, std::uint32_t scanArg2, ScanCallback callback) const {
    detail::Check(qv7200() ? QV7200_ScanCard(handle_, scanArg1, scanArg2, callback)
                           : QV8800_ScanCard(handle_, scanArg1, scanArg2, callback),
                  qv7200() ? "QV7200_ScanCard" : "QV8800_ScanCard");
  }
  void StopScan() const {
    detail::Check(qv7200() ? QV7200_StopScanCard(handle_) : QV8800_StopScanCard(handle_),
                  qv7200() ? "QV7200_StopScanCard" : "QV8800_StopScanCard");
  }

  // ---- ISO 14443 cards (QV7200) ----

  static constexpr std::uint32_t kTypeA = QV_SEARCH_TYPE_A;
  static constexpr std::uint32_t kTypeB = QV_SEARCH_TYPE_B;

  // Finds one card (type A tried first); `wakeUp` also finds a halted card (and wakes only the
  // card it finds). No card: nullopt.
  std::optional<CardInfo> ListCard(std::uint32_t searchFlags = kTypeA | kTypeB,
                                   bool wakeUp = true) const {
    CardInfo info{};
    if (!detail::CheckUnless(QV7200_ListCard(handle_, searchFlags, &info, wakeUp ? 1 : 0),
                             QV_SCARD_E_NO_SMARTCARD, "QV7200_ListCard"))
      return std::nullopt;
    return info;
  }
  void HaltCard(const CardInfo& info) const {
    detail::Check(QV7200_HaltCard(handle_, &info), "QV7200_HaltCard");
  }
  // Connects the card of the last successful ListCard under card identifier `slot` (0 to 14);
  // the identifier the reader assigned is in Card::Properties().cid.
  Card ConnectCard(const CardInfo& info, std::uint8_t slot = 0) const {
    QVCardHandle card = QV7200_ConnectCard(handle_, &info, &slot);
    const std::uint32_t code = detail::CodeOf(card != nullptr ? 1 : 0, "QV7200_ConnectCard");
    if (card == nullptr) throw Error("QV7200_ConnectCard", code);
    return Card(card);
  }

  // ---- Mifare Classic (QV7200) ----

  using Key = std::array<std::uint8_t, 6>;
  using CardSerial = std::array<std::uint8_t, 4>;

  // The serial that Mifare authentication takes from a card's UID: its last four bytes (the
  // whole of a 4-byte UID, the end of a 7- or 10-byte one); nullopt for a UID too short to give
  // four.
  static std::optional<CardSerial> MifareSerialOf(std::span<const std::uint8_t> uid) noexcept {
    CardSerial serial{};
    if (uid.size() < serial.size()) return std::nullopt;
    std::copy(uid.end() - static_cast<std::ptrdiff_t>(serial.size()), uid.end(), serial.begin());
    return serial;
  }

  void MifareSaveKey(std::uint32_t keyType, std::uint32_t keyNumber, const Key& key) const {
    detail::Check(QV7200_MifareSaveKeyE2(handle_, keyType, keyNumber, key.data()),
                  "QV7200_MifareSaveKeyE2");
  }
  void MifareAuthStoredKey(std::uint32_t keyType, std::uint32_t keyNumber, std::uint32_t block,
                           const CardSerial& serial) const {
    detail::Check(QV7200_MifareAuthKeyE2(handle_, keyType, keyNumber, block, serial.data()),
                  "QV7200_MifareAuthKeyE2");
  }
  void MifareAuthKey(std::uint32_t keyType, const Key& key, std::uint32_t block,
                     const CardSerial& serial) const {
    detail::Check(QV7200_MifareAuthKey(handle_, keyType, key.data(), block, serial.data()),
                  "QV7200_MifareAuthKey");
  }
  std::vector<std::uint8_t> MifareRead(std::uint32_t block) const {
    std::vector<std::uint8_t> data(16);
    std::uint8_t length = 16;
    detail::Check(QV7200_MifareRead(handle_, block, data.data(), &length), "QV7200_MifareRead");
    data.resize(length);
    return data;
  }
  void MifareWrite(std::uint32_t block, std::span<const std::uint8_t> data) const {
    if (data.size() > 255) throw Error("QV7200_MifareWrite", QV_ERROR_INVALID_PARAMETER);
    detail::Check(
        QV7200_MifareWrite(handle_, block, data.data(), static_cast<std::uint32_t>(data.size())),
        "QV7200_MifareWrite");
  }
  std::int32_t MifareGetValue(std::uint32_t block) const {
    std::int32_t value = 0;
    detail::Check(QV7200_MifareGetValue(handle_, block, &value), "QV7200_MifareGetValue");
    return value;
  }
  // Runs a value operation (the reader's operation code) and returns `transferBlock`'s value.
  std::int32_t MifareValueOper(std::uint32_t operation, std::uint32_t block,
                               std::uint32_t transferBlock, std::int32_t operand) const {
    detail::Check(QV7200_MifareValueOper(handle_, operation, block, transferBlock, &operand),
                  "QV7200_MifareValueOper");
    return operand;
  }
  std::int32_t MifareInitValue(std::uint32_t block, std::int32_t value) const {
    detail::Check(QV7200_MifareInitValue(handle_, block, &value), "QV7200_MifareInitValue");
    return value;
  }

  // ---- ISO 15693 (QV7200) ----

  // An ISO 15693 UID in the order it travels, least significant byte first: the order of the
  // inventory's entries and of every request that addresses a tag. Labels, datasheets and
  // people write it the other way round, from the most significant byte (E0) on.
  using TagUid = std::array<std::uint8_t, 8>;

  static TagUid TagUidOf(const ISO15693TagEntry& entry) noexcept {
    TagUid uid{};
    std::copy(std::begin(entry.uid), std::end(entry.uid), uid.begin());
    return uid;
  }
  // The label order of a UID, and the UID of a label's 8 bytes (E0 first): one order turned
  // round.
  static std::array<std::uint8_t, 8> LabelOf(std::span<const std::uint8_t, 8> uid) noexcept {
    std::array<std::uint8_t, 8> label{};
    std::reverse_copy(uid.begin(), uid.end(), label.begin());
    return label;
  }
  static TagUid TagUidFromLabel(std::span<const std::uint8_t, 8> label) noexcept {
    return LabelOf(label);
  }

  // The tags that answer the inventory; none answering gives an empty vector. One reply holds 25
  // entries: with more tags in the field this throws Error(QV_ERROR_MORE_DATA), unless `more` is
  // given: it then receives true beside the 25 entries that fitted (quiet them and list again
  // for the rest), and false after a complete inventory.
  std::vector<ISO15693TagEntry> ListISO15693Tags(std::uint32_t option = 0,
                                                 bool* more = nullptr) const {
    // An array of this size takes every inventory, and the entries of a cut one with it.
    ISO15693TagEntry entries[QV_ISO15693_MOST_TAGS] = {};
    std::uint32_t count = QV_ISO15693_MOST_TAGS;
    const std::uint32_t result = QV7200_ListISO15693Tag(handle_, option, entries, &count);
    const bool cut = result == 0 && QVLIB_GetLastError() == QV_ERROR_MORE_DATA && count != 0;
    if (more != nullptr) *more = cut;
    if ((more == nullptr || !cut) &&
        !detail::CheckUnless(result, QV_SCARD_E_NO_SMARTCARD, "QV7200_ListISO15693Tag"))
      return {};
    return std::vector<ISO15693TagEntry>(entries, entries + count);
  }
  std::vector<std::uint8_t> ISO15693TagControl(std::uint32_t operation, const TagUid* uid) const {
    return CopyOut("QV7200_ISO15693TagControl", [&](std::uint8_t* data, std::uint32_t* length) {
      return QV7200_ISO15693TagControl(handle_, operation, uid ? uid->data() : nullptr, data,
                                       length);
    });
  }
  // `input` is the operation's data byte, for the operations that take one.
  std::vector<std::uint8_t> ISO15693DataControl(std::uint32_t operation, std::uint32_t addressMode,
                                                const TagUid* uid, std::uint8_t input = 0) const {
    return CopyOut("QV7200_ISO15693DataControl", [&](std::uint8_t* data, std::uint32_t* length) {
      data[0] = input;
      return QV7200_ISO15693DataControl(handle_, operation, addressMode,
                                        uid ? uid->data() : nullptr, data, length);
    });
  }
  std::vector<std::uint8_t> ISO15693Read(std::uint32_t option, std::uint32_t addressMode,
                                         const TagUid* uid, std::uint32_t firstBlock,
                                         std::uint32_t blockCount) const {
    return CopyOut("QV7200_ISO15693Read", [&](std::uint8_t* data, std::uint32_t* length) {
      return QV7200_ISO15693Read(handle_, option, addressMode, uid ? uid->data() : nullptr,
                                 firstBlock, blockCount, data, length);
    });
  }
  // Writes whole 4-byte blocks; returns the reader's reply.
  std::vector<std::uint8_t> ISO15693Write(std::uint32_t addressMode, const TagUid* uid,
                                          std::uint32_t firstBlock,
                                          std::span<const std::uint8_t> blocks) const {
    std::vector<std::uint8_t> data(blocks.begin(), blocks.end());
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    // The C function refuses bad data without a code of its own; say what was wrong.
    if (data.empty() || data.size() % 4 != 0)
      throw Error("QV7200_ISO15693Write", QV_ERROR_INVALID_PARAMETER);
    detail::Check(QV7200_ISO15693Write(handle_, addressMode, uid ? uid->data() : nullptr,
                                       firstBlock, data.data(), &length),
                  "QV7200_ISO15693Write");
    data.resize(length);
    return data;
  }
  // A request frame composed whole by the caller (the reader's raw read exchange).
  std::vector<std::uint8_t> ISO15693FreeRead(std::span<const std::uint8_t> request) const {
    return CopyOut("QV7200_ISO15693FreeRead", [&](std::uint8_t* reply, std::uint32_t* length) {
      return QV7200_ISO15693FreeRead(handle_, request.data(),
                                     static_cast<std::uint32_t>(request.size()), reply, length);
    });
  }
  std::vector<std::uint8_t> ISO15693FreeWrite(std::span<const std::uint8_t> request) const {
    return CopyOut("QV7200_ISO15693FreeWrite", [&](std::uint8_t* reply, std::uint32_t* length) {
      return QV7200_ISO15693FreeWrite(handle_, request.data(),
                                      static_cast<std::uint32_t>(request.size()), reply, length);
    });
  }

  // ---- 2.4 GHz Qtag tags (QV8800) ----

  // The tag data of the whole band or of one band; no tag answering gives an empty vector.
  std::vector<std::uint8_t> GetQtagFullBand() const {
    return CopyOut(
        "QV8800_GetQtagFullBand",
        [&](std::uint8_t* data, std::uint32_t* length) {
          return QV8800_GetQtagFullBand(handle_, data, length);
        },
        QV_SCARD_E_NO_SMARTCARD);
  }
  std::vector<std::uint8_t> GetQtagSingleBand(std::uint32_t band) const {
    return CopyOut(
        "QV8800_GetQtagSingleBand",
        [&](std::uint8_t* data, std::uint32_t* length) {
          return QV8800_GetQtagSingleBand(handle_, band, data, length);
        },
        QV_SCARD_E_NO_SMARTCARD);
  }
  std::vector<std::uint8_t> GetScanResult() const {
    return CopyOut(
        "QV8800_GetScanResult",
        [&](std::uint8_t* data, std::uint32_t* length) {
          return QV8800_GetScanResult(handle_, data, length);
        },
        QV_SCARD_E_NO_SMARTCARD);
  }
  ReaderSerialNo GetSerialNo() const {
    ReaderSerialNo serial{};
    detail::Check(QV8800_GetReaderSerialNo(handle_, &serial), "QV8800_GetReaderSerialNo");
    return serial;
  }

 private:
  // The largest reply one exchange carries.
  static constexpr std::uint32_t kReplyCapacity = 256;

  bool qv7200() const noexcept { return family_ == Family::kQV7200; }

  void CloseQuietly() noexcept {
    if (handle_ == nullptr) return;
    if (qv7200())
      QV7200_CloseReader(handle_);
    else
      QV8800_CloseReader(handle_);
    handle_ = nullptr;
  }

  // Runs a call that copies a reply into (data, length) and returns the bytes stored; a
  // failure with `absent` (when given) is "nothing there" and returns an empty vector.
  template <typename Call>
  static std::vector<std::uint8_t> CopyOut(const char* function, Call&& call,
                                           std::uint32_t absent = QV_ERROR_SUCCESS) {
    std::vector<std::uint8_t> data(kReplyCapacity);
    std::uint32_t length = kReplyCapacity;
    const std::uint32_t result = call(data.data(), &length);
    if (absent == QV_ERROR_SUCCESS) {
      detail::Check(result, function);
    } else if (!detail::CheckUnless(result, absent, function)) {
      return {};
    }
    data.resize(length);
    return data;
  }

  QVReaderHandle handle_ = nullptr;
  Family family_ = Family::kQV7200;
};

// ---- Type 2 tags (QV7200) ------------------------------------------------------------------

// A Type 2 tag through the Mifare block commands (block = page), on the reader's last listed
// card, `card`. A reader firmware may refuse these commands for a card it has not authenticated:
// the refusal is an Error (SCARD_F_COMM_ERROR), never data. A reply that is not the 16 bytes of
// a READ is an Error with QV_ERROR_INVALID_DATA. A tag that refused a command (a locked page, an
// address past its memory) is idle until selected again, which Reselect does.
class Type2Tag {
 public:
  Type2Tag(const Reader& reader, const CardInfo& card) : reader_(reader), card_(card) {}

  // The 16 bytes of one READ: pages `page` to `page` + 3, wrapping as the tag does.
  std::vector<std::uint8_t> Read(std::size_t page) const {
    std::vector<std::uint8_t> data = reader_.MifareRead(PageAddress(page));
    if (data.size() != type2::kReadBytes) throw Error("QV7200_MifareRead", QV_ERROR_INVALID_DATA);
    return data;
  }

  // `count` pages from `first`, four pages a READ.
  std::vector<std::uint8_t> ReadPages(std::size_t first, std::size_t count) const {
    std::vector<std::uint8_t> out;
    for (std::size_t page = first; page < first + count; page += type2::kPagesPerRead) {
      const std::vector<std::uint8_t> data = Read(page);
      const std::size_t pages = std::min(type2::kPagesPerRead, first + count - page);
      out.insert(out.end(), data.begin(),
                 data.begin() + static_cast<std::ptrdiff_t>(pages * type2::kPageBytes));
    }
    return out;
  }

  // Writes one page: its 4 bytes first in the 16 of a COMPATIBILITY WRITE, the rest zeros.
  void WritePage(std::size_t page, std::span<const std::uint8_t> bytes) const {
    if (bytes.size() != type2::kPageBytes)
      throw Error("QV7200_MifareWrite", QV_ERROR_INVALID_PARAMETER);
    std::array<std::uint8_t, type2::kWriteBytes> data{};
    std::copy(bytes.begin(), bytes.end(), data.begin());
    reader_.MifareWrite(PageAddress(page), data);
  }

  // Selects the tag again after a refusal, which sent it back to idle (or to halt, when a
  // wake-up had found it): a request, which the other cards, halted by the search that found
  // it, do not answer; then a wake-up and requests, each other card found halted so that the
  // next search moves on. No card with the tag's UID: an Error (SCARD_E_NO_SMARTCARD).
  void Reselect() const {
    constexpr int kMostCards = 64;  // no field holds more; a bound against cards that never halt
    for (const bool wakeUp : {false, true}) {
      std::optional<CardInfo> found = reader_.ListCard(Reader::kTypeA, wakeUp);
      for (int cards = 0; found && cards < kMostCards; ++cards) {
        if (IsTheTag(*found)) return;
        if (!wakeUp) break;
        reader_.HaltCard(*found);
        found = reader_.ListCard(Reader::kTypeA, false);
      }
    }
    throw Error("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD);
  }

  type2::Capability Capability() const {
    return type2::CapabilityOf(ReadPages(type2::kCapabilityPage, 1));
  }

  // The number of pages the tag has: READs every four pages until one is refused, then page by
  // page; a tag refuses a READ that starts past its last page. A refusal of page 0 is the
  // reader's refusal of these commands and is thrown.
  std::size_t CountPages() const {
    Read(0);
    std::size_t known = 1;  // pages 0 to known - 1 answer
    for (std::size_t page = type2::kPagesPerRead; page < type2::kMostPages && Answers(page);
         page += type2::kPagesPerRead)
      known = page + 1;
    while (known < type2::kMostPages && Answers(known)) ++known;
    return known;
  }

  // Which of the first `pages` pages cannot be written, from the lock bytes; `locks` where the
  // dynamic lock bits are (by default where the capability container's data area puts them).
  std::vector<bool> LockedPages(std::size_t pages,
                                std::optional<type2::DynamicLocks> locks = std::nullopt) const {
    const std::vector<std::uint8_t> image = ReadPages(0, pages);
    const type2::DynamicLocks where = locks.value_or(type2::DefaultDynamicLocks(
        type2::CapabilityOf(std::span(image).subspan(type2::kCapabilityPage * type2::kPageBytes))
            .dataAreaBytes()));
    return type2::LockedPages(image, where);
  }

 private:
  bool IsTheTag(const CardInfo& found) const {
    return found.uidLength == card_.uidLength &&
           std::equal(found.uid, found.uid + std::min<std::size_t>(found.uidLength, 10), card_.uid);
  }

  static std::uint32_t PageAddress(std::size_t page) {
    if (page >= type2::kMostPages) throw Error("QV7200_MifareRead", QV_ERROR_INVALID_PARAMETER);
    return static_cast<std::uint32_t>(page);
  }

  // Whether a READ of `page` is served; a refusal says no, any other failure is thrown.
  bool Answers(std::size_t page) const {
    try {
      Read(page);
      return true;
    } catch (const Error& e) {
      if (e.code() != QV_SCARD_F_COMM_ERROR) throw;
      Reselect();
      return false;
    }
  }

  const Reader& reader_;
  CardInfo card_;
};

// ---- Knowing a card's kind -----------------------------------------------------------------

namespace detail {

// Whether `call` was refused by the reader or the card (the answer "not this kind"); any other
// failure, of the reader or its link, is thrown.
template <typename Call>
bool Succeeds(Call&& call, std::initializer_list<std::uint32_t> refusals) {
  try {
    call();
    return true;
  } catch (const Error& e) {
    if (std::find(refusals.begin(), refusals.end(), e.code()) == refusals.end()) throw;
    return false;
  }
}

}  // namespace detail

// The kind of `card`, which must be the reader's last listed card: what its type byte names,
// and where that names no kind, what the card does, never a guess. A Type 2 tag answers a READ
// of page 0 with its own UID; an ISO 14443-4 card takes an activation; a Mifare Classic card
// takes an authentication of block 0 with its transport key. A card that does none of these
// (or a reader that refuses the Mifare commands for it) is kUnknown. The probes talk to the card
// and may leave it unselected: list it again before using it.
inline CardKind IdentifyCard(const Reader& reader, const CardInfo& card) {
  const CardKind named = CardKindOfType(card.type);
  if (named != CardKind::kUnknown) return named;
  const std::span<const std::uint8_t> uid(card.uid,
                                          std::min<std::size_t>(card.uidLength, sizeof card.uid));
  std::vector<std::uint8_t> pages;
  if (detail::Succeeds([&] { pages = Type2Tag(reader, card).Read(0); },
                       {QV_SCARD_F_COMM_ERROR, QV_ERROR_INVALID_DATA}) &&
      type2::PagesHoldUid(pages, uid))
    return CardKind::kType2;
  if (detail::Succeeds(
          [&] { reader.ConnectCard(card); },
          {QV_SCARD_F_COMM_ERROR, QV_SCARD_E_UNSUPPORTED_FEATURE, QV_SCARD_W_UNRESPONSIVE_CARD,
           QV_SCARD_E_INVALID_TARGET, QV_SCARD_E_NO_SMARTCARD}))
    return CardKind::kIso14443_4;
  const std::optional<Reader::CardSerial> serial = Reader::MifareSerialOf(uid);
  if (serial &&
      detail::Succeeds(
          [&] { reader.MifareAuthKey(QV_MIFARE_KEY_A, mifare::kTransportKey, 0, *serial); },
          {QV_SCARD_F_COMM_ERROR}))
    return CardKind::kMifareClassic;
  return CardKind::kUnknown;
}

}  // namespace qv

#endif  // C++20
#endif  // QVLIB_HPP
