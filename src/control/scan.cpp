// SPDX-License-Identifier: MIT
#include "control/scan.h"

#include <mutex>

#include "control/scan_thread.h"
#include "link/commands.h"
#include "link/link.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint8_t kQV8800ScanMarker = 8;

std::uint8_t LowByte(std::uint32_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}

LinkRequest StartScanRequest(Family family, std::uint32_t scanArg1, std::uint32_t scanArg2) {
  LinkRequest request;
  request.command = command::kStartScan;
  if (family == Family::kQV7200) {
    request.length = 2;
    request.payload[0] = LowByte(scanArg1);
    request.payload[1] = LowByte(scanArg2);
  } else {
    request.length = 3;
    request.payload[0] = kQV8800ScanMarker;
    request.payload[1] = LowByte(scanArg2);
    request.payload[2] = LowByte(scanArg1);
  }
  return request;
}

}  // namespace

std::uint32_t ScanCard(Reader& reader, Family family, std::uint32_t scanArg1,
                       std::uint32_t scanArg2, ScanCallback callback) {
  // A restart from inside a scan callback could wait for a thread that waits for this one.
  if (InsideScanCallback()) return QV_ERROR_BUSY;
  // Starts and stops on one reader run one at a time, so two threads never share a scan thread.
  std::lock_guard control(reader.scanControl);

  LinkResponse response;
  if (std::uint32_t error =
          Transact(reader, StartScanRequest(family, scanArg1, scanArg2), response)) {
    return error;
  }
  if (response.status != 0) return QV_ERROR_GEN_FAILURE;

  EndScanThread(reader);  // a restart replaces the thread; the reader is not told to stop
  reader.scanCallback = callback;
  reader.scanStop = 0;
  if (std::uint32_t error = platform::CreateEventA(true, false, &reader.scanStopEvent)) {
    reader.scanStopEvent = nullptr;
    return error;
  }
  if (std::uint32_t error = StartScanThread(reader)) {
    reader.scanThread = nullptr;
    EndScanThread(reader);  // closes the stop event
    return error;
  }
  return 0;
}

std::uint32_t StopScanCard(Reader& reader) {
  // A stop from inside a scan callback could wait for a thread that waits for this one.
  if (InsideScanCallback()) return QV_ERROR_BUSY;
  std::lock_guard control(reader.scanControl);

  EndScanThread(reader);
  LinkRequest request;
  request.command = command::kStopScan;
  LinkResponse response;
  // The link's own code is not passed on: a failed stop is a refused stop. A cut reply and a
  // reader still held by a cancelled operation keep their own codes, which say more.
  const std::uint32_t error = Transact(reader, request, response);
  if (error != 0) return ReportedLinkFailure(error, QV_ERROR_GEN_FAILURE);
  return response.status != 0 ? QV_ERROR_GEN_FAILURE : 0;
}

}  // namespace qv
