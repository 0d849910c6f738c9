// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): reader control and card-presence scanning of both
// families.
#include "control/reader_control.h"
#include "control/scan.h"
#include "frame/export_helpers.h"

using qv::Family;
using qv::Reader;

extern "C" {

// The handle must carry the QV7200 tag; otherwise the call returns 0 with SCARD_E_INVALID_HANDLE
// and `info` is not touched.
uint32_t QVAPI QV7200_GetReaderInfo(QVReaderHandle reader, ReaderInfo* info) {
  return qv::RunOnReader(Family::kQV7200, reader,
                         [&](Reader& r) { return qv::GetReaderInfo(r, info); });
}

uint32_t QVAPI QV8800_GetReaderInfo(QVReaderHandle reader, ReaderInfo* info) {
  return qv::RunOnReader(Family::kQV8800, reader,
                         [&](Reader& r) { return qv::GetReaderInfo(r, info); });
}

uint32_t QVAPI QV8800_GetReaderSerialNo(QVReaderHandle reader, ReaderSerialNo* serial) {
  return qv::RunOnReader(Family::kQV8800, reader,
                         [&](Reader& r) { return qv::GetReaderSerialNo(r, serial); });
}

// EnterPowerDown needs nothing but the reader, so it is passed directly; its code 0 becomes the
// result 1.
uint32_t QVAPI QV7200_EnterPowerDown(QVReaderHandle reader) {
  return qv::RunOnReader(Family::kQV7200, reader, qv::EnterPowerDown);
}

uint32_t QVAPI QV8800_EnterPowerDown(QVReaderHandle reader) {
  return qv::RunOnReader(Family::kQV8800, reader, qv::EnterPowerDown);
}

uint32_t QVAPI QV7200_SwitchRFField(QVReaderHandle reader, uint32_t mode) {
  return qv::RunOnReader(Family::kQV7200, reader,
                         [&](Reader& r) { return qv::SwitchRFField(r, mode); });
}

uint32_t QVAPI QV8800_SwitchRFField(QVReaderHandle reader, uint32_t mode) {
  return qv::RunOnReader(Family::kQV8800, reader,
                         [&](Reader& r) { return qv::SwitchRFField(r, mode); });
}

uint32_t QVAPI QV7200_ScanCard(QVReaderHandle reader, uint32_t scanArg1, uint32_t scanArg2,
                               ScanCallback callback) {
  return qv::RunOnReader(Family::kQV7200, reader, [&](Reader& r) {
    // The family is given again because it selects the request's layout: scanArg1 = 0x105 and
    // scanArg2 = 2 go out as the bytes 5, 2.
    return qv::ScanCard(r, Family::kQV7200, scanArg1, scanArg2, callback);
  });
}

uint32_t QVAPI QV8800_ScanCard(QVReaderHandle reader, uint32_t scanArg1, uint32_t scanArg2,
                               ScanCallback callback) {
  return qv::RunOnReader(Family::kQV8800, reader, [&](Reader& r) {
    // Here the same arguments go out as 8, 2, 5: a fixed first byte, then the two low bytes in
    // swapped order. A null callback still starts the scan thread, which then delivers nothing.
    return qv::ScanCard(r, Family::kQV8800, scanArg1, scanArg2, callback);
  });
}

// Waits for a callback in progress to return; called from inside one, it gives 0 with ERROR_BUSY
// instead.
uint32_t QVAPI QV7200_StopScanCard(QVReaderHandle reader) {
  return qv::RunOnReader(Family::kQV7200, reader, qv::StopScanCard);
}

// A result of 0 from a refused stop command still means the scan thread has ended, since it is
// ended before the command is sent.
uint32_t QVAPI QV8800_StopScanCard(QVReaderHandle reader) {
  return qv::RunOnReader(Family::kQV8800, reader, qv::StopScanCard);
}

}  // extern "C"
