// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): the QV7200's ISO 15693 commands. Besides the
// tests each export has always made, a null length pointer of a copy-out is refused with
// ERROR_INVALID_PARAMETER before anything is sent: there would be no capacity to read and nowhere
// to store the reply's length.
#include "frame/export_helpers.h"
#include "iso15693/iso15693.h"

using qv::Reader;

namespace {

// Tag-control operations 2 and 3 may go without a UID; the others address one tag.
bool TagControlArgumentsValid(uint32_t operation, const uint8_t* uid, const uint32_t* length) {
  const auto op = operation & 0xFF;
  return (uid != nullptr || op == 2 || op == 3) && length != nullptr;
}

// The operations that send an input byte read it from `data`, so it must be there.
bool DataControlArgumentsValid(uint32_t operation, const uint8_t* data, const uint32_t* length) {
  return length != nullptr && (data != nullptr || !qv::DataControlSendsInputByte(operation));
}

// The caller counts blocks from 1, the reader counts the blocks after the first.
uint32_t FurtherBlocks(uint32_t blockCount) {
  return (blockCount & 0xFF) != 0 ? blockCount - 1 : blockCount;
}

}  // namespace

extern "C" {

uint32_t QVAPI QV7200_ListISO15693Tag(QVReaderHandle reader, uint32_t option, void* tags,
                                      uint32_t* count) {
  return qv::RunOnReaderCardsChecked(reader, tags != nullptr && count != nullptr, [&](Reader& r) {
    return qv::ListISO15693Tag(r, option, tags, count);
  });
}

uint32_t QVAPI QV7200_ISO15693TagControl(QVReaderHandle reader, uint32_t operation,
                                         const uint8_t* uid, uint8_t* data, uint32_t* length) {
  return qv::RunOnReaderCardsChecked(
      reader, TagControlArgumentsValid(operation, uid, length),
      [&](Reader& r) { return qv::ISO15693TagControl(r, operation, uid, data, length); });
}

uint32_t QVAPI QV7200_ISO15693DataControl(QVReaderHandle reader, uint32_t operation,
                                          uint32_t addressMode, const uint8_t* uid, uint8_t* data,
                                          uint32_t* length) {
  return qv::RunOnReaderCardsChecked(
      reader, DataControlArgumentsValid(operation, data, length), [&](Reader& r) {
        return qv::ISO15693DataControl(r, operation, addressMode, uid, data, length);
      });
}

uint32_t QVAPI QV7200_ISO15693Read(QVReaderHandle reader, uint32_t option, uint32_t addressMode,
                                   const uint8_t* uid, uint32_t firstBlock, uint32_t blockCount,
                                   uint8_t* data, uint32_t* length) {
  return qv::RunOnReaderCardsChecked(reader, length != nullptr, [&](Reader& r) {
    return qv::ISO15693Read(r, option, addressMode, uid, firstBlock, FurtherBlocks(blockCount),
                            data, length);
  });
}

// Bad data is refused before the handle is looked at, and without a last-error code; a null
// length pointer alone gets ERROR_INVALID_PARAMETER, since nothing else says what went wrong.
uint32_t QVAPI QV7200_ISO15693Write(QVReaderHandle reader, uint32_t addressMode, const uint8_t* uid,
                                    uint32_t firstBlock, uint8_t* data, uint32_t* length) {
  if (length == nullptr) return qv::ExportResult(QV_ERROR_INVALID_PARAMETER);
  if (data == nullptr || *length == 0 || *length % qv::kIso15693BlockLength != 0) return 0;
  return qv::RunOnReaderCards(reader, [&](Reader& r) {
    return qv::ISO15693Write(r, addressMode, uid, firstBlock, data, length);
  });
}

uint32_t QVAPI QV7200_ISO15693FreeRead(QVReaderHandle reader, const uint8_t* request,
                                       uint32_t requestLength, uint8_t* reply,
                                       uint32_t* replyLength) {
  return qv::RunOnReaderCardsChecked(reader, replyLength != nullptr, [&](Reader& r) {
    return qv::ISO15693FreeRead(r, request, requestLength, reply, replyLength);
  });
}

uint32_t QVAPI QV7200_ISO15693FreeWrite(QVReaderHandle reader, const uint8_t* request,
                                        uint32_t requestLength, uint8_t* reply,
                                        uint32_t* replyLength) {
  return qv::RunOnReaderCardsChecked(reader, replyLength != nullptr, [&](Reader& r) {
    return qv::ISO15693FreeWrite(r, request, requestLength, reply, replyLength);
  });
}

}  // extern "C"
