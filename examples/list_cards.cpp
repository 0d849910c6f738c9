// SPDX-License-Identifier: MIT
// The ISO 14443 cards in a QV7200's field, and SELECT of the MF on the first one that takes
// APDUs, through the C++ interface (qvlib.hpp): the reader and the card connection close
// themselves, and a failed call is a qv::Error with its code and name.
//
//   list_cards PATH
#include <algorithm>
#include <cstdio>
#include <vector>

#include "qvlib.hpp"

namespace {

void PrintBytes(const char* label, const std::vector<std::uint8_t>& bytes) {
  std::printf("%s", label);
  for (std::uint8_t byte : bytes) std::printf(" %02X", byte);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  try {
    qv::Reader reader(qv::Family::kQV7200, argv[1]);
    // A field reset first: a halted card answers only a wake-up, and a wake-up finds only one,
    // so cards that another program left halted answer again only once their power was off.
    reader.SwitchRFField(false);
    reader.SwitchRFField(true);
    // Type A cards, then type B: each card found is halted so that the next search finds the
    // next one, until none answers or one comes again.
    for (const std::uint32_t type : {qv::Reader::kTypeA, qv::Reader::kTypeB}) {
      std::vector<CardInfo> seen;
      for (;;) {
        const std::optional<CardInfo> card = reader.ListCard(type, false);
        if (!card || std::any_of(seen.begin(), seen.end(), [&](const CardInfo& other) {
              return std::equal(card->uid, card->uid + card->uidLength, other.uid,
                                other.uid + other.uidLength);
            }))
          break;
        seen.push_back(*card);
        std::printf("type %c card, type byte %02X, UID", type == qv::Reader::kTypeA ? 'A' : 'B',
                    card->type);
        for (int i = 0; i < card->uidLength; ++i) std::printf(" %02X", card->uid[i]);
        std::printf("\n");
        reader.HaltCard(*card);
      }
    }
    // The first card again (a wake-up reaches it halted): it is the one ConnectCard connects. A
    // type A card takes APDUs when the low four bits of its type byte are 0.
    const std::optional<CardInfo> first = reader.ListCard();
    if (first && (first->type == QV_CARD_TYPE_B ||
                  (first->type & QV_CARD_FAMILY_MASK) == QV_CARD_FAMILY_ISO14443_4)) {
      qv::Card card = reader.ConnectCard(*first);
      const std::vector<std::uint8_t> select{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
      PrintBytes("SELECT MF:", card.Transmit(select));
    }
    return 0;
  } catch (const qv::Error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
