// SPDX-License-Identifier: MIT
/* The card and tag commands through the real DLL on a COM port or over USB, against the emulator's
 * default QV7200 field: an ISO 14443 card listed, connected and sent an APDU; an authenticated
 * Mifare Classic read; an ISO 15693 inventory and a block read. */
#include <string.h>

#include "check.h"
#include "qvlib.h"

/* The default scenario's first type A card answers GET CHALLENGE with a fixed challenge. */
static const uint8_t kUid[] = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
static const uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
static const uint8_t kChallenge[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x90, 0x00};

static void CheckConnectedCard(QVCardHandle card, const char* path) {
  uint8_t response[32];
  uint32_t length = sizeof response;
  CHECK(QV7200_TransmitAPDU(card, kGetChallenge, sizeof kGetChallenge, response, &length) == 1);
  CHECK(length == sizeof kChallenge && memcmp(response, kChallenge, sizeof kChallenge) == 0);
  if (length != sizeof kChallenge) Note("  APDU response of %lu bytes", (unsigned long)length);

  CardProperties props;
  memset(&props, 0, sizeof props);
  CHECK(QV7200_QueryCardProperties(card, &props) == 1);
  CHECK(props.type == 0x10 && props.uidLength == sizeof kUid && props.cid == 0);
  CHECK(props.devicePath != NULL && strcmp(props.devicePath, path) == 0);
}

/* The default field's Mifare Classic 1K card, in its transport configuration. */
static const uint8_t kMifareSerial[4] = {0xA1, 0xB2, 0xC3, 0xD4};
static const uint8_t kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* With the first card halted by its disconnect, a request finds the Mifare card next. */
static void CheckMifareRead(QVReaderHandle reader) {
  CardInfo info;
  memset(&info, 0, sizeof info);
  CHECK(QV7200_ListCard(reader, 1, &info, 0) == 1);
  CHECK(info.type == 0x11 && info.uidLength == 4 && memcmp(info.uid, kMifareSerial, 4) == 0);
  CHECK(QV7200_MifareAuthKey(reader, 0x60, kTransportKey, 4, kMifareSerial) == 1);
  uint8_t block[16];
  uint8_t length = sizeof block;
  CHECK(QV7200_MifareRead(reader, 4, block, &length) == 1);
  CHECK(length == 16);
  CHECK_FAILS_WITH(QV7200_MifareRead(reader, 8, block, &length), QV_SCARD_F_COMM_ERROR);
}

/* The default field's "label" tag, E004010012345678, as its UID travels on the link. */
static const uint8_t kLabelUid[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x04, 0xE0};

static void CheckIso15693(QVReaderHandle reader) {
  ISO15693TagEntry* tags = NULL;
  uint32_t count = 0;
  CHECK(QV7200_ListISO15693Tag(reader, 0, &tags, &count) == 1);
  int labelListed = 0;
  for (uint32_t i = 0; tags != NULL && i < count; ++i) {
    if (memcmp(tags[i].uid, kLabelUid, sizeof kLabelUid) == 0) labelListed = 1;
  }
  CHECK(labelListed);
  CHECK(QV7200_FreeMemory(tags) == 1);

  /* Four blocks from block 0, addressed: the label's text. */
  uint8_t data[32];
  uint32_t length = sizeof data;
  CHECK(QV7200_ISO15693Read(reader, 0, 2, kLabelUid, 0, 4, data, &length) == 1);
  CHECK(length == 16 && memcmp(data, "QVLIB-LABEL-0001", 16) == 0);
}

void RunCardChecks(const char* qv7200Path) {
  QVReaderHandle reader = QV7200_OpenReader(qv7200Path);
  CHECK(reader != NULL);
  if (reader == NULL) return;
  /* An earlier close switched the field off. */
  CHECK(QV7200_SwitchRFField(reader, 1) == 1);

  CardInfo info;
  memset(&info, 0, sizeof info);
  CHECK(QV7200_ListCard(reader, 3, &info, 0) == 1);
  CHECK(info.type == 0x10 && info.uidLength == sizeof kUid &&
        memcmp(info.uid, kUid, sizeof kUid) == 0);
  uint8_t slot = 0;
  SetLastError(0xDEAD);
  QVCardHandle card = QV7200_ConnectCard(reader, &info, &slot);
  CHECK(card != NULL && GetLastError() == 0);
  if (card == NULL) Note("  connect: last-error code 0x%08lx", (unsigned long)GetLastError());
  if (card != NULL) {
    CheckConnectedCard(card, qv7200Path);
    CHECK(QV7200_DisconnectCard(card) == 1);
    uint8_t response[8];
    uint32_t length = sizeof response;
    CHECK_FAILS_WITH(
        QV7200_TransmitAPDU(card, kGetChallenge, sizeof kGetChallenge, response, &length),
        QV_SCARD_E_INVALID_HANDLE);
  }
  CheckMifareRead(reader);
  CheckIso15693(reader);
  CHECK(QV7200_CloseReader(reader) == 1);
}
