// SPDX-License-Identifier: MIT
// The NFC Forum Type 2 tags the emulator models, as their public datasheets lay out their
// memory: MIFARE Ultralight (16 pages), Ultralight EV1 (20 and 41 pages) and NTAG213, NTAG215
// and NTAG216 (45, 135 and 231 pages).
//
// Every model has 4-byte pages: the 7-byte UID and its two check bytes in pages 0 to 2, the
// internal byte and the two static lock bytes in page 2, the capability container in page 3,
// user memory from page 4. Models with more than 16 pages of user memory end it with a page of
// dynamic lock bytes; EV1 and NTAG models end with their configuration pages (CFG0, CFG1, the
// password and its acknowledge).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qvemu::type2 {

inline constexpr std::size_t kPageBytes = 4;
inline constexpr std::size_t kReadPages = 4;  // a READ answers four pages, 16 bytes
inline constexpr std::size_t kReadBytes = kPageBytes * kReadPages;
inline constexpr unsigned kUidPages = 2;        // pages 0 and 1 hold the UID, read-only
inline constexpr unsigned kStaticLockPage = 2;  // BCC1, internal, lock bytes 0 and 1
inline constexpr unsigned kCcPage = 3;          // the capability container, one-time programmable
inline constexpr unsigned kFirstDataPage = 4;
inline constexpr unsigned kFirstDynamicPage = 16;  // the first page the static lock bits leave out
inline constexpr std::uint8_t kCascadeTag = 0x88;  // enters BCC0, as ISO 14443-3 says
inline constexpr std::uint8_t kInternalByte = 0x48;
inline constexpr std::uint8_t kNdefMagic = 0xE1;
inline constexpr std::uint8_t kNdefVersion = 0x10;  // mapping version 1.0
inline constexpr std::uint8_t kReadOnlyAccess = 0x0F;
inline constexpr std::uint8_t kConfigLockBit = 0x40;  // CFGLCK in the ACCESS byte of CFG1

// A page of memory at delivery.
struct FactoryPage {
  unsigned page;
  std::array<std::uint8_t, kPageBytes> bytes;
};

struct Model {
  const char* name;  // the scenario's "model"
  unsigned pages;    // the whole memory
  unsigned dataEnd;  // the first page after user memory
  // The page of the dynamic lock bytes, or 0 when the static lock bytes cover all user memory.
  // Lock bits (from byte 0 bit 0 on, over bytes 0 and 1) each make `pagesPerLockBit` pages
  // from page 16 read-only; block-locking bits (byte 2) each freeze the lock bits of
  // `pagesPerBlockBit` pages.
  unsigned dynamicLockPage;
  unsigned pagesPerLockBit;
  unsigned pagesPerBlockBit;
  // The last two pages hold the password and its acknowledge, which always read as zeros,
  // after CFG0 and CFG1.
  bool configPages;
  // Capability container byte 2, the NDEF data area in units of 8 bytes: what the tag's
  // datasheet gives, which for NTAG215 and NTAG216 is less than their user memory.
  std::uint8_t ccSize;
  // Delivered with the capability container of an NDEF tag (E1 10 size 00).
  bool deliveredFormatted;
  std::span<const FactoryPage> delivered;  // other pages that do not start as zeros

  unsigned dynamicLockBits() const {
    return dynamicLockPage == 0 ? 0 : ceilDiv(dataEnd - kFirstDynamicPage, pagesPerLockBit);
  }
  unsigned blockLockBits() const {
    return dynamicLockPage == 0 ? 0 : ceilDiv(dataEnd - kFirstDynamicPage, pagesPerBlockBit);
  }
  unsigned cfg0Page() const { return pages - 4; }
  unsigned passwordPage() const { return pages - 2; }

 private:
  static unsigned ceilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }
};

const Model* findModel(const std::string& name);
// The names of every model, for a message: "ultralight, ...".
std::string modelNames();

}  // namespace qvemu::type2
