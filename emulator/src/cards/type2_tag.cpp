// SPDX-License-Identifier: MIT
#include "cards/type2_tag.h"

#include <algorithm>
#include <stdexcept>

#include "cards/ndef_tlv.h"

namespace qvemu {

namespace {

using namespace type2;

// Static lock byte 0: the block-locking bits (bits 0 to 2) and the lock bits of the capability
// container and pages 4 to 7; lock byte 1 locks pages 8 to 15.
constexpr std::uint8_t kBlockCc = 0x01, kBlockPages4To9 = 0x02, kBlockPages10To15 = 0x04;
constexpr std::uint8_t kLockCc = 0x08;
constexpr std::size_t kLockByte0 = 2, kLockByte1 = 3;  // in page 2
constexpr std::size_t kBlockLockByte = 2;              // in the dynamic lock page
constexpr std::size_t kCcAccess = 3;                   // in the capability container

Bytes uidIn4And8(const Bytes& memory) {
  Bytes uid(memory.begin(), memory.begin() + 3);
  uid.insert(uid.end(), memory.begin() + 4, memory.begin() + 8);
  return uid;
}

const Model& modelOf(const nlohmann::json& entry) {
  const std::string name = entry.value("model", std::string("ntag213"));
  const Model* model = findModel(name);
  if (!model)
    throw std::invalid_argument("unknown Type 2 \"model\" \"" + name + "\" (" + modelNames() + ")");
  return *model;
}

// The UID check bytes: BCC0 after the cascade tag and UID0-2, BCC1 after UID3-6.
std::uint8_t bcc0(std::span<const std::uint8_t> uid) {
  return TypeACard::checkByte(std::array<std::uint8_t, 4>{kCascadeTag, uid[0], uid[1], uid[2]});
}
std::uint8_t bcc1(std::span<const std::uint8_t> uid) {
  return TypeACard::checkByte(uid.subspan(3, 4));
}

// A whole memory given as "pages" (hex) or "image" (a binary dump file).
Bytes memoryFromImage(const Model& model, Bytes memory, const char* key) {
  if (memory.size() != model.pages * kPageBytes)
    throw std::invalid_argument(std::string("\"") + key + "\" of a " + model.name + " has " +
                                std::to_string(model.pages * kPageBytes) + " bytes");
  const Bytes uid = uidIn4And8(memory);
  if (memory[3] != bcc0(uid) || memory[8] != bcc1(uid))
    throw std::invalid_argument(std::string("\"") + key +
                                "\" do not hold the UID's check bytes in bytes 3 and 8");
  return memory;
}

// The capability container of an NDEF tag: magic, mapping version, data area size, access 00
// (read and write).
void writeNdefContainer(const Model& model, Bytes& memory) {
  const std::array<std::uint8_t, kPageBytes> cc{kNdefMagic, kNdefVersion, model.ccSize, 0x00};
  std::copy(cc.begin(), cc.end(), memory.begin() + kCcPage * kPageBytes);
}

// The capability container of an NDEF tag and the message TLV from page 4.
void writeNdef(const Model& model, Bytes& memory, const nlohmann::json& ndef) {
  if (!ndef.is_object()) throw std::invalid_argument("\"ndef\" is an object");
  const Bytes message = parseHex(ndef.value("message", std::string()));
  const Bytes tlv = ndefMessageTlv(message);
  if (tlv.size() > model.ccSize * 8u)
    throw std::invalid_argument("the NDEF message does not fit on the tag");
  writeNdefContainer(model, memory);
  // The message replaces whatever the data area held (an NTAG's empty message, say).
  std::fill(memory.begin() + kFirstDataPage * kPageBytes,
            memory.begin() + model.dataEnd * kPageBytes, 0);
  std::copy(tlv.begin(), tlv.end(), memory.begin() + kFirstDataPage * kPageBytes);
}

// The key that gives the whole memory, "pages" or "image", or nullptr for a tag as delivered.
const char* imageKey(const nlohmann::json& entry) {
  if (entry.contains("pages") && entry.contains("image"))
    throw std::invalid_argument("\"pages\" or \"image\", not both");
  return entry.contains("pages") ? "pages" : entry.contains("image") ? "image" : nullptr;
}

}  // namespace

Bytes Type2Tag::givenMemory(const Model& model, const nlohmann::json& entry, const char* key) {
  if (!entry[key].is_string())
    throw std::invalid_argument(std::string("\"") + key + "\" is a string");
  const std::string text = entry[key].get<std::string>();
  return memoryFromImage(model, std::string(key) == "image" ? readImageFile(text) : parseHex(text),
                         key);
}

Type2Tag::Type2Tag(const Model& model, Bytes memory)
    : TypeACard(uidIn4And8(memory), kAtqa, kSak, Iso14443Protocol{}, nullptr),
      model_(model),
      memory_(std::move(memory)) {}

Bytes Type2Tag::deliveredMemory(const Model& model, const Bytes& uid) {
  if (uid.size() != kUidBytes) throw std::invalid_argument("a Type 2 tag's UID has 7 bytes");
  Bytes memory(model.pages * kPageBytes, 0);
  const std::array<std::uint8_t, 12> head{uid[0], uid[1], uid[2],    bcc0(uid),     uid[3], uid[4],
                                          uid[5], uid[6], bcc1(uid), kInternalByte, 0x00,   0x00};
  std::copy(head.begin(), head.end(), memory.begin());
  if (model.deliveredFormatted) writeNdefContainer(model, memory);
  for (const FactoryPage& page : model.delivered)
    std::copy(page.bytes.begin(), page.bytes.end(), memory.begin() + page.page * kPageBytes);
  return memory;
}

std::shared_ptr<Type2Tag> Type2Tag::fromJson(const nlohmann::json& entry, Bytes& uid) {
  const Model& model = modelOf(entry);
  Bytes memory;
  const char* key = imageKey(entry);
  if (key) {
    if (entry.contains("ndef"))
      throw std::invalid_argument(std::string("\"") + key +
                                  "\" hold the whole memory: no \"ndef\"");
    memory = givenMemory(model, entry, key);
    if (!uid.empty() && uid != uidIn4And8(memory))
      throw std::invalid_argument(std::string("the \"uid\" is not the UID in \"") + key + "\"");
  } else {
    memory = deliveredMemory(model, uid);
  }
  if (entry.contains("ndef")) writeNdef(model, memory, entry["ndef"]);
  auto tag = std::make_shared<Type2Tag>(model, std::move(memory));
  if (entry.value("locked", false)) tag->lockAll();
  uid = tag->uid();
  return tag;
}

void Type2Tag::saveImage(const std::string& path) const {
  writeImageFile(path, memory_);
}

bool Type2Tag::nak() {
  endSelection();
  return false;
}

std::optional<Type2Tag::ReadBlock> Type2Tag::read(std::uint8_t page) {
  if (page >= model_.pages) {
    nak();
    return std::nullopt;
  }
  ReadBlock out{};
  for (unsigned i = 0; i < kReadPages; ++i) {
    const unsigned at = (page + i) % model_.pages;
    // The password and its acknowledge cannot be read back.
    if (model_.configPages && at >= model_.passwordPage()) continue;
    std::copy_n(pageAt(at), kPageBytes, out.begin() + i * kPageBytes);
  }
  return out;
}

bool Type2Tag::compatibilityWrite(std::uint8_t page,
                                  std::span<const std::uint8_t, kReadBytes> data) {
  return write(page, data.first<kPageBytes>());
}

bool Type2Tag::write(std::uint8_t page, std::span<const std::uint8_t, kPageBytes> data) {
  if (page >= model_.pages || locked(page)) return nak();
  std::uint8_t* target = pageAt(page);
  if (page == kStaticLockPage) {
    // Bytes 0 and 1 (BCC1 and the internal byte) keep their content.
    setStaticLockBits(data[kLockByte0], data[kLockByte1]);
  } else if (page == kCcPage) {
    for (std::size_t i = 0; i < kPageBytes; ++i) target[i] |= data[i];
  } else if (model_.dynamicLockPage != 0 && page == model_.dynamicLockPage) {
    setDynamicLockBits(data);
  } else {
    std::copy(data.begin(), data.end(), target);
  }
  return true;
}

void Type2Tag::setStaticLockBits(std::uint8_t byte0, std::uint8_t byte1) {
  std::uint8_t* lock = pageAt(kStaticLockPage);
  std::uint8_t open0 = 0xFF, open1 = 0xFF;  // the lock bits no block-locking bit froze
  if (lock[kLockByte0] & kBlockCc) open0 &= static_cast<std::uint8_t>(~kLockCc);
  if (lock[kLockByte0] & kBlockPages4To9) {
    open0 &= 0x0F;
    open1 &= 0xFC;
  }
  if (lock[kLockByte0] & kBlockPages10To15) open1 &= 0x03;
  lock[kLockByte0] |= byte0 & open0;
  lock[kLockByte1] |= byte1 & open1;
}

bool Type2Tag::dynamicLockBit(unsigned bit) const {
  return (pageAt(model_.dynamicLockPage)[bit / 8] >> (bit % 8) & 1) != 0;
}

bool Type2Tag::blockLockBit(unsigned bit) const {
  return (pageAt(model_.dynamicLockPage)[kBlockLockByte] >> bit & 1) != 0;
}

void Type2Tag::setDynamicLockBits(std::span<const std::uint8_t, kPageBytes> data) {
  std::uint8_t* lock = pageAt(model_.dynamicLockPage);
  // A lock bit is set unless the block-locking bit of its pages froze it; bits beyond the
  // model's lock bits, and the RFUI byte 3, keep their content.
  for (unsigned bit = 0; bit < model_.dynamicLockBits(); ++bit) {
    const unsigned block = bit * model_.pagesPerLockBit / model_.pagesPerBlockBit;
    if ((data[bit / 8] >> (bit % 8) & 1) != 0 && !blockLockBit(block))
      lock[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  for (unsigned bit = 0; bit < model_.blockLockBits(); ++bit)
    if ((data[kBlockLockByte] >> bit & 1) != 0)
      lock[kBlockLockByte] |= static_cast<std::uint8_t>(1u << bit);
}

bool Type2Tag::locked(unsigned page) const {
  if (page < kUidPages) return true;
  const std::uint8_t* lock = pageAt(kStaticLockPage);
  if (page == kStaticLockPage) return false;
  if (page == kCcPage) return (lock[kLockByte0] & kLockCc) != 0;
  if (page < kFirstDynamicPage) return (lock[kLockByte0 + page / 8] >> (page % 8) & 1) != 0;
  if (page < model_.dataEnd)
    return dynamicLockBit((page - kFirstDynamicPage) / model_.pagesPerLockBit);
  // The configuration lock keeps CFG0 and CFG1 as they are; the password stays writable.
  const unsigned cfg0 = model_.cfg0Page();
  if (model_.configPages && (page == cfg0 || page == cfg0 + 1))
    return (pageAt(cfg0 + 1)[0] & kConfigLockBit) != 0;
  return false;
}

void Type2Tag::lockAll() {
  std::uint8_t* lock = pageAt(kStaticLockPage);
  lock[kLockByte0] = lock[kLockByte1] = 0xFF;
  if (model_.dynamicLockPage != 0) {
    for (unsigned bit = 0; bit < model_.dynamicLockBits(); ++bit)
      pageAt(model_.dynamicLockPage)[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    for (unsigned bit = 0; bit < model_.blockLockBits(); ++bit)
      pageAt(model_.dynamicLockPage)[kBlockLockByte] |= static_cast<std::uint8_t>(1u << bit);
  }
  // The capability container of an NDEF tag says read-only too.
  if (pageAt(kCcPage)[0] == kNdefMagic) pageAt(kCcPage)[kCcAccess] |= kReadOnlyAccess;
}

}  // namespace qvemu
