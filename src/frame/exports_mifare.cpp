// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): the QV7200's Mifare Classic commands. Every
// pointer the operation reads or writes is tested after the handle: a null one is refused with
// ERROR_INVALID_PARAMETER before anything is sent.
#include "frame/export_helpers.h"
#include "mifare/mifare.h"

using qv::Reader;

extern "C" {

uint32_t QVAPI QV7200_MifareSaveKeyE2(QVReaderHandle reader, uint32_t keyType, uint32_t keyNumber,
                                      const uint8_t* key) {
  return qv::RunOnReaderCardsChecked(reader, key != nullptr, [&](Reader& r) {
    return qv::MifareSaveKeyE2(r, keyType, keyNumber, key);
  });
}

uint32_t QVAPI QV7200_MifareAuthKeyE2(QVReaderHandle reader, uint32_t keyType, uint32_t keyNumber,
                                      uint32_t block, const uint8_t* cardSerial) {
  return qv::RunOnReaderCardsChecked(reader, cardSerial != nullptr, [&](Reader& r) {
    return qv::MifareAuthKeyE2(r, keyType, keyNumber, block, cardSerial);
  });
}

uint32_t QVAPI QV7200_MifareAuthKey(QVReaderHandle reader, uint32_t keyType, const uint8_t* key,
                                    uint32_t block, const uint8_t* cardSerial) {
  return qv::RunOnReaderCardsChecked(
      reader, key != nullptr && cardSerial != nullptr,
      [&](Reader& r) { return qv::MifareAuthKey(r, keyType, key, block, cardSerial); });
}

// A null buffer is accepted with a capacity of 0: the block is still read, nothing is stored.
uint32_t QVAPI QV7200_MifareRead(QVReaderHandle reader, uint32_t block, uint8_t* buffer,
                                 uint8_t* bufferLength) {
  const bool valid = bufferLength != nullptr && (buffer != nullptr || *bufferLength == 0);
  return qv::RunOnReaderCardsChecked(
      reader, valid, [&](Reader& r) { return qv::MifareRead(r, block, buffer, bufferLength); });
}

uint32_t QVAPI QV7200_MifareWrite(QVReaderHandle reader, uint32_t block, const uint8_t* blockData,
                                  uint32_t dataLength) {
  const bool valid = blockData != nullptr || (dataLength & 0xFF) == 0;
  return qv::RunOnReaderCardsChecked(
      reader, valid, [&](Reader& r) { return qv::MifareWrite(r, block, blockData, dataLength); });
}

uint32_t QVAPI QV7200_MifareGetValue(QVReaderHandle reader, uint32_t block, int32_t* value) {
  return qv::RunOnReaderCardsChecked(
      reader, value != nullptr, [&](Reader& r) { return qv::MifareGetValue(r, block, value); });
}

uint32_t QVAPI QV7200_MifareValueOper(QVReaderHandle reader, uint32_t operation, uint32_t block,
                                      uint32_t transferBlock, int32_t* value) {
  return qv::RunOnReaderCardsChecked(reader, value != nullptr, [&](Reader& r) {
    return qv::MifareValueOper(r, operation, block, transferBlock, value);
  });
}

uint32_t QVAPI QV7200_MifareInitValue(QVReaderHandle reader, uint32_t block, int32_t* value) {
  return qv::RunOnReaderCardsChecked(
      reader, value != nullptr, [&](Reader& r) { return qv::MifareInitValue(r, block, value); });
}

}  // extern "C"
