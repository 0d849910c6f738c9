// One connected ISO 14443 card; its address is the card handle.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

inline constexpr std::uint32_t kCardConnectionTag = 0xA80947DB;
inline constexpr std::uint32_t kDestroyedCardTag = 0xCCCCCCCC;

class CardConnection {
 public:
  CardConnection(Reader& owner, const std::uint8_t* record, std::uint8_t length);
  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;
  // Marks the handle dead, so that a stale card handle fails its tag test.
  virtual ~CardConnection() { typeTag = kDestroyedCardTag; }

  std::uint32_t typeTag = kCardConnectionTag;
  Reader* reader;
  std::uint8_t cardRecord[12] = {};
  std::uint8_t recordLength = 0;
  std::uint8_t cid = 0;
  std::uint32_t lastExchange = 0;
  std::uint8_t protocolState[5] = {};
};

}  // namespace qv
