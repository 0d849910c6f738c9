/* The card and tag commands of the real DLL against the emulator's default QV7200 field: an
 * ISO 15693 inventory and a block read. */
#include <string.h>

#include "check.h"
#include "qvlib.h"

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

void RunCardChecks(const char* qv7200Port) {
  QVReaderHandle reader = QV7200_OpenReader(qv7200Port);
  CHECK(reader != NULL);
  if (reader == NULL) return;
  /* An earlier close switched the field off. */
  CHECK(QV7200_SwitchRFField(reader, 1) == 1);
  CheckIso15693(reader);
  CHECK(QV7200_CloseReader(reader) == 1);
}
