/* An ISO 14443 card through the real DLL on a COM port: list, connect, one APDU exchange,
 * properties and disconnect, against the emulator's default scenario. */
#include <string.h>

#include "check.h"
#include "qvlib.h"

/* The default scenario's first type A card answers GET CHALLENGE with a fixed challenge. */
static const uint8_t kUid[] = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
static const uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
static const uint8_t kChallenge[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x90, 0x00};

static void CheckConnectedCard(QVCardHandle card, const char* port) {
  uint8_t response[32];
  uint32_t length = sizeof response;
  CHECK(QV7200_TransmitAPDU(card, kGetChallenge, sizeof kGetChallenge, response, &length) == 1);
  CHECK(length == sizeof kChallenge && memcmp(response, kChallenge, sizeof kChallenge) == 0);
  if (length != sizeof kChallenge) Note("  APDU response of %lu bytes", (unsigned long)length);

  CardProperties props;
  memset(&props, 0, sizeof props);
  CHECK(QV7200_QueryCardProperties(card, &props) == 1);
  CHECK(props.type == 0x10 && props.uidLength == sizeof kUid && props.cid == 0);
  CHECK(props.devicePath != NULL && strcmp(props.devicePath, port) == 0);
}

void RunCardChecks(const char* qv7200Port) {
  QVReaderHandle reader = QV7200_OpenReader(qv7200Port);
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
    CheckConnectedCard(card, qv7200Port);
    CHECK(QV7200_DisconnectCard(card) == 1);
    uint8_t response[8];
    uint32_t length = sizeof response;
    CHECK_FAILS_WITH(
        QV7200_TransmitAPDU(card, kGetChallenge, sizeof kGetChallenge, response, &length),
        QV_SCARD_E_INVALID_HANDLE);
  }
  CHECK(QV7200_CloseReader(reader) == 1);
}
