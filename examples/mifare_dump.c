// SPDX-License-Identifier: MIT
/* Dumps the first Mifare Classic card in a QV7200's field to a raw image (.mfd: 1024 bytes for a
 * 1K card, 4096 for a 4K), reading every sector with one key A:
 *   mifare_dump PATH OUT.mfd [KEY]        (KEY: 12 hex digits, default FFFFFFFFFFFF)
 * Blocks that cannot be read stay zeros and their sectors are listed; key A never reads back,
 * so each readable trailer gets the key that authenticated. Exit status 3 when a sector was left
 * out. */
#include <qvlib.h>
#include <stdio.h>
#include <string.h>

enum { BLOCK_SIZE = 16 };

/* Sectors 0 to 31 have 4 blocks; a 4K card's sectors 32 to 39 have 16, from block 128 on. */
static int first_block(int sector) {
  return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16;
}
static int blocks_in(int sector) {
  return sector < 32 ? 4 : 16;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s PATH OUT.mfd [KEY]\n", argv[0]);
    return 2;
  }
  uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; argc == 4 && i < 6; ++i) {
    unsigned byte;
    if (strlen(argv[3]) != 12 || sscanf(argv[3] + 2 * i, "%2x", &byte) != 1) {
      fprintf(stderr, "\"%s\" is not a key of 12 hex digits\n", argv[3]);
      return 2;
    }
    key[i] = (uint8_t)byte;
  }
  QVReaderHandle reader = QV7200_OpenReader(argv[1]);
  if (reader == NULL) {
    fprintf(stderr, "QV7200_OpenReader failed: %s\n", QVLIB_ErrorName(QVLIB_GetLastError()));
    return 1;
  }
  /* The Mifare commands address the card that the last listing selected. The type byte's low
   * nibble names the family: 1 Mifare Classic 1K, 2 4K (0 is an ISO 14443-4 card). */
  CardInfo card;
  int sectors = 0;
  /* Other type A cards are halted so that the next search finds the next card. */
  uint32_t found = QV7200_SwitchRFField(reader, QV_RF_ON) &&
                   QV7200_ListCard(reader, QV_SEARCH_TYPE_A, &card, QV_REQUEST_WAKE_UP);
  while (found && sectors == 0) {
    if ((card.type & QV_CARD_FAMILY_MASK) == QV_CARD_FAMILY_MIFARE_1K) sectors = 16;
    if ((card.type & QV_CARD_FAMILY_MASK) == QV_CARD_FAMILY_MIFARE_4K) sectors = 40;
    if (sectors == 0)
      found = QV7200_HaltCard(reader, &card) &&
              QV7200_ListCard(reader, QV_SEARCH_TYPE_A, &card, QV_REQUEST_IDLE);
  }
  if (sectors == 0) {
    fprintf(stderr, "no Mifare Classic 1K or 4K card found (%s)\n",
            QVLIB_ErrorName(QVLIB_GetLastError()));
    QV7200_CloseReader(reader);
    return 1;
  }
  /* Authentication takes the UID's last four bytes. */
  const uint8_t* serial = card.uid + card.uidLength - 4;
  static uint8_t image[256 * BLOCK_SIZE];
  memset(image, 0, sizeof image);
  int missing = 0;
  for (int sector = 0; sector < sectors; ++sector) {
    int first = first_block(sector), last = first + blocks_in(sector) - 1, read = 0;
    /* A refusal ends the authentication, so each block is read after its own. */
    for (int block = first; block <= last; ++block) {
      uint8_t length = BLOCK_SIZE;
      if (QV7200_MifareAuthKey(reader, QV_MIFARE_KEY_A, key, (uint32_t)block, serial) &&
          QV7200_MifareRead(reader, (uint32_t)block, image + block * BLOCK_SIZE, &length) &&
          length == BLOCK_SIZE) {
        ++read;
      } else {
        memset(image + block * BLOCK_SIZE, 0, BLOCK_SIZE);
      }
    }
    if (read > 0) memcpy(image + last * BLOCK_SIZE, key, sizeof key);
    if (read < last - first + 1) {
      printf("sector %d: %d of %d blocks read (%s)\n", sector, read, last - first + 1,
             QVLIB_ErrorName(QVLIB_GetLastError()));
      ++missing;
    }
  }
  QV7200_CloseReader(reader);
  size_t size = (size_t)(sectors == 16 ? 64 : 256) * BLOCK_SIZE;
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(image, 1, size, out) != size || fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  printf("%s: %u bytes, %d of %d sectors read\n", argv[2], (unsigned)size, sectors - missing,
         sectors);
  return missing == 0 ? 0 : 3;
}
