#include "iso14443/card_connection.h"

#include <algorithm>

namespace qv {

CardConnection::CardConnection(Reader& owner, const std::uint8_t* record, std::uint8_t length)
    : reader(&owner), recordLength(std::min<std::uint8_t>(length, sizeof cardRecord)) {
  std::copy_n(record, recordLength, cardRecord);
}

}  // namespace qv
