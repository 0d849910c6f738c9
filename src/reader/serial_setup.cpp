// SPDX-License-Identifier: MIT
#include "reader/serial_setup.h"

#include "link/commands.h"
#include "link/link.h"
#include "reader/reader.h"

namespace qv {
namespace {

void ApplyReaderLineSettings(platform::CommState& dcb) {
  dcb.baudRate = kReaderBaudRate;
  dcb.byteSize = 8;
  dcb.parity = platform::kNoParity;
  dcb.stopBits = platform::kOneStopBit;
  dcb.fBinary = true;
  dcb.fParity = false;
  dcb.fOutxCtsFlow = false;
  dcb.fOutxDsrFlow = false;
  dcb.fDtrControl = platform::kDtrControlDisable;
  dcb.fDsrSensitivity = false;
  dcb.fTXContinueOnXoff = false;
  dcb.fNull = false;
  dcb.fRtsControl = platform::kRtsControlDisable;
}

std::uint32_t SetTimeouts(platform::Device* device, const platform::CommTimeouts& wanted) {
  platform::CommTimeouts timeouts;
  if (std::uint32_t error = platform::GetCommTimeouts(device, &timeouts)) return error;
  timeouts = wanted;
  return platform::SetCommTimeouts(device, timeouts);
}

std::uint32_t Synchronise(Reader& reader) {
  LinkRequest request;
  request.command = command::kSynchronise;
  request.length = 1;
  request.payload[0] = command::kSyncPayload;
  LinkResponse response;
  // Any reply the link accepts will do: the status and data are not examined.
  return Transact(reader, request, response);
}

}  // namespace

std::uint32_t SetUpSerialPort(Reader& reader) {
  platform::CommState dcb;
  if (std::uint32_t error = platform::GetCommState(reader.device, &dcb)) return error;
  ApplyReaderLineSettings(dcb);
  if (std::uint32_t error = platform::SetCommState(reader.device, dcb)) return error;
  if (std::uint32_t error = SetTimeouts(reader.device, kSyncTimeouts)) return error;
  if (std::uint32_t error = platform::ClearCommBreak(reader.device)) return error;
  if (std::uint32_t error = Synchronise(reader)) return error;
  return SetTimeouts(reader.device, kWorkingTimeouts);
}

}  // namespace qv
