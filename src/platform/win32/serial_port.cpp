// SPDX-License-Identifier: MIT
#include <cstring>

#include "platform/win32/native.h"

namespace qv::platform {

static_assert(sizeof(DCB) <= sizeof(CommState::native));

Error GetCommState(Device* device, CommState* state) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(HandleOf(device), &dcb)) return ::GetLastError();
  state->baudRate = dcb.BaudRate;
  state->byteSize = dcb.ByteSize;
  state->parity = dcb.Parity;
  state->stopBits = dcb.StopBits;
  state->fBinary = dcb.fBinary != 0;
  state->fParity = dcb.fParity != 0;
  state->fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
  state->fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
  state->fDtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
  state->fDsrSensitivity = dcb.fDsrSensitivity != 0;
  state->fTXContinueOnXoff = dcb.fTXContinueOnXoff != 0;
  state->fNull = dcb.fNull != 0;
  state->fRtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
  std::memcpy(state->native, &dcb, sizeof dcb);
  return kErrorSuccess;
}

Error SetCommState(Device* device, const CommState& state) {
  // Every field the library does not name goes back as GetCommState gave it.
  DCB dcb;
  std::memcpy(&dcb, state.native, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = state.baudRate;
  dcb.ByteSize = state.byteSize;
  dcb.Parity = state.parity;
  dcb.StopBits = state.stopBits;
  dcb.fBinary = state.fBinary;
  dcb.fParity = state.fParity;
  dcb.fOutxCtsFlow = state.fOutxCtsFlow;
  dcb.fOutxDsrFlow = state.fOutxDsrFlow;
  dcb.fDtrControl = state.fDtrControl;
  dcb.fDsrSensitivity = state.fDsrSensitivity;
  dcb.fTXContinueOnXoff = state.fTXContinueOnXoff;
  dcb.fNull = state.fNull;
  dcb.fRtsControl = state.fRtsControl;
  return ResultOf(::SetCommState(HandleOf(device), &dcb));
}

Error GetCommTimeouts(Device* device, CommTimeouts* timeouts) {
  COMMTIMEOUTS native{};
  if (!::GetCommTimeouts(HandleOf(device), &native)) return ::GetLastError();
  timeouts->readIntervalTimeout = native.ReadIntervalTimeout;
  timeouts->readTotalTimeoutMultiplier = native.ReadTotalTimeoutMultiplier;
  timeouts->readTotalTimeoutConstant = native.ReadTotalTimeoutConstant;
  timeouts->writeTotalTimeoutMultiplier = native.WriteTotalTimeoutMultiplier;
  timeouts->writeTotalTimeoutConstant = native.WriteTotalTimeoutConstant;
  return kErrorSuccess;
}

Error SetCommTimeouts(Device* device, const CommTimeouts& timeouts) {
  COMMTIMEOUTS native{};
  native.ReadIntervalTimeout = timeouts.readIntervalTimeout;
  native.ReadTotalTimeoutMultiplier = timeouts.readTotalTimeoutMultiplier;
  native.ReadTotalTimeoutConstant = timeouts.readTotalTimeoutConstant;
  native.WriteTotalTimeoutMultiplier = timeouts.writeTotalTimeoutMultiplier;
  native.WriteTotalTimeoutConstant = timeouts.writeTotalTimeoutConstant;
  return ResultOf(::SetCommTimeouts(HandleOf(device), &native));
}

Error ClearCommBreak(Device* device) {
  return ResultOf(::ClearCommBreak(HandleOf(device)));
}

Error PurgeComm(Device* device, std::uint32_t flags) {
  return ResultOf(::PurgeComm(HandleOf(device), flags));
}

}  // namespace qv::platform
