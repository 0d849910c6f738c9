// SPDX-License-Identifier: MIT
/* Opens a reader by path and shows its information record (and a QV8800's serial number). */
#include <qvlib.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  int is_qv8800 = 0;
  QVReaderHandle reader = QV7200_OpenReader(argv[1]);
  if (reader == NULL && QVLIB_GetLastError() == QV_ERROR_INVALID_HANDLE) {
    /* the reader answered, but as the other family */
    reader = QV8800_OpenReader(argv[1]);
    is_qv8800 = 1;
  }
  if (reader == NULL) {
    fprintf(stderr, "open failed: %s\n", QVLIB_ErrorMeaning(QVLIB_GetLastError()));
    return 1;
  }

  ReaderInfo info;
  uint32_t ok =
      is_qv8800 ? QV8800_GetReaderInfo(reader, &info) : QV7200_GetReaderInfo(reader, &info);
  if (ok) {
    const uint8_t* raw = (const uint8_t*)&info;
    printf("model   %.6s\nversion %u\n", info.model, (unsigned)(raw[8] | raw[9] << 8));
  }
  ReaderSerialNo serial;
  if (ok && is_qv8800 && (ok = QV8800_GetReaderSerialNo(reader, &serial)) != 0) {
    printf("serial ");
    for (int i = 0; i < 16; ++i) printf(" %02X", serial.bytes[i]);
    printf("\n");
  }
  if (!ok) fprintf(stderr, "query failed: %s\n", QVLIB_ErrorName(QVLIB_GetLastError()));

  if (is_qv8800) {
    QV8800_CloseReader(reader);
  } else {
    QV7200_CloseReader(reader);
  }
  return ok ? 0 : 1;
}
