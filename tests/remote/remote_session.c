// SPDX-License-Identifier: MIT
/* One application session with a QV7200, driven line by line from standard input so that a test
 * can break the line between two calls. Each command is answered with one line on standard output:
 * "ok ..." or "error CODE" (the last-error code in hex).
 *   open PATH    opens the reader (a reader already open is closed first)
 *   card         drops the card connection, resets the field (off, then on) and lists one
 *                card: "ok UID"
 *   apdu HEX     connects the listed card (once) and exchanges the APDU: "ok RESPONSE"
 *   close        closes the reader
 * A failed exchange drops the card connection, so that the next apdu connects the card again. */
#include <qvlib.h>
#include <stdio.h>
#include <string.h>

static QVReaderHandle reader;
static QVCardHandle card;
static CardInfo listed;

static void answer_error(void) {
  printf("error 0x%08X\n", (unsigned)QVLIB_GetLastError());
}

static void print_hex(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) printf("%02X", bytes[i]);
}

static void drop_card(void) {
  if (card != NULL) QV7200_DisconnectCard(card);
  card = NULL;
}

static void close_reader(void) {
  drop_card();
  if (reader != NULL) QV7200_CloseReader(reader);
  reader = NULL;
}

static void list_card(void) {
  drop_card();
  if (!QV7200_SwitchRFField(reader, 0) || !QV7200_SwitchRFField(reader, 1) ||
      !QV7200_ListCard(reader, 0x01 | 0x02, &listed, 1)) {
    answer_error();
    return;
  }
  printf("ok ");
  print_hex(listed.uid, listed.uidLength);
  printf("\n");
}

static void exchange(const char* hex) {
  uint8_t command[261], response[258];
  uint32_t length = 0, received = sizeof response;
  unsigned byte;
  while (length < sizeof command && sscanf(hex + 2 * length, "%2x", &byte) == 1) {
    command[length++] = (uint8_t)byte;
  }
  uint8_t slot = 0;
  if (card == NULL && (card = QV7200_ConnectCard(reader, &listed, &slot)) == NULL) {
    answer_error();
    return;
  }
  if (!QV7200_TransmitAPDU(card, command, length, response, &received)) {
    answer_error();
    drop_card();
    return;
  }
  printf("ok ");
  print_hex(response, received);
  printf("\n");
}

int main(void) {
  char line[512];
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "open ", 5) == 0) {
      close_reader();
      reader = QV7200_OpenReader(line + 5);
      if (reader == NULL) answer_error();
      else printf("ok\n");
    } else if (reader == NULL) {
      printf("error no reader\n");
    } else if (strcmp(line, "card") == 0) {
      list_card();
    } else if (strncmp(line, "apdu ", 5) == 0) {
      exchange(line + 5);
    } else if (strcmp(line, "close") == 0) {
      close_reader();
      printf("ok\n");
    } else {
      printf("error unknown command\n");
    }
  }
  close_reader();
  return 0;
}
