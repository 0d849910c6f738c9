// SPDX-License-Identifier: MIT
/* Connects the first ISO 14443-4 card in a QV7200's field and sends it APDUs given in hex,
 * printing each response and its status word:
 *   apdu_exchange PATH 00A4040007A000000003101000 [APDU...]
 * Exit status: 0 when every response ended with 9000. */
#include <ctype.h>
#include <qvlib.h>
#include <stdio.h>
#include <string.h>

/* Reads hex digits (spaces and colons allowed) into bytes; returns the count, or -1. */
static int parse_hex(const char* text, uint8_t* bytes, int capacity) {
  int count = 0, high = -1;
  for (; *text != '\0'; ++text) {
    if (*text == ' ' || *text == ':') continue;
    if (!isxdigit((unsigned char)*text) || count == capacity) return -1;
    int digit =
        isdigit((unsigned char)*text) ? *text - '0' : tolower((unsigned char)*text) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes[count++] = (uint8_t)(high << 4 | digit);
      high = -1;
    }
  }
  return high < 0 ? count : -1;
}

static int fail(const char* what) {
  const uint32_t code = QVLIB_GetLastError();
  fprintf(stderr, "%s failed: %s: %s\n", what, QVLIB_ErrorName(code), QVLIB_ErrorMeaning(code));
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PATH APDU...\n", argv[0]);
    return 2;
  }
  QVReaderHandle reader = QV7200_OpenReader(argv[1]);
  if (reader == NULL) return fail("QV7200_OpenReader");
  int status = 1;
  CardInfo info;
  uint8_t slot = 0;
  QVCardHandle card = NULL;
  /* Cards answer only while the field is on; search type A and B, waking halted cards. */
  if (!QV7200_SwitchRFField(reader, QV_RF_ON)) {
    fail("QV7200_SwitchRFField");
  } else if (!QV7200_ListCard(reader, QV_SEARCH_ANY, &info, QV_REQUEST_WAKE_UP)) {
    fail("QV7200_ListCard");
  } else if ((card = QV7200_ConnectCard(reader, &info, &slot)) == NULL) {
    fail("QV7200_ConnectCard");
  } else {
    status = 0;
    for (int i = 2; i < argc && status != 1; ++i) {
      uint8_t command[261], response[258];
      int length = parse_hex(argv[i], command, (int)sizeof command);
      uint32_t received = sizeof response;
      if (length < 4) {
        fprintf(stderr, "\"%s\" is not an APDU in hex\n", argv[i]);
        status = 1;
      } else if (!QV7200_TransmitAPDU(card, command, (uint32_t)length, response, &received)) {
        status = fail("QV7200_TransmitAPDU");
      } else {
        printf("> %s\n<", argv[i]);
        for (uint32_t b = 0; b < received - 2; ++b) printf(" %02X", response[b]);
        unsigned sw = (unsigned)(response[received - 2] << 8 | response[received - 1]);
        printf("%s SW %04X\n", received > 2 ? "" : " (no data)", sw);
        if (sw != 0x9000) status = 3;
      }
    }
    QV7200_DisconnectCard(card);
  }
  QV7200_CloseReader(reader);
  return status;
}
