#include "errors.h"

#include <array>
#include <cstdio>
#include <span>
#include <utility>

#include "qvlib.h"

namespace qvtool {
namespace {

#define QVTOOL_ERROR(name, meaning) \
  ErrorDescription {                \
    QV_##name, #name, meaning       \
  }

// Every code the library's header names (a test checks the header against this table).
constexpr std::array kLibraryErrors{
    QVTOOL_ERROR(ERROR_SUCCESS, "no error"),
    QVTOOL_ERROR(ERROR_INVALID_HANDLE, "the reader did not identify as the family asked"),
    QVTOOL_ERROR(ERROR_WRITE_FAULT, "a request frame was not written whole"),
    QVTOOL_ERROR(ERROR_READ_FAULT, "a reply frame came short"),
    QVTOOL_ERROR(ERROR_GEN_FAILURE,
                 "the reader refused the command, or its reply had the wrong length"),
    QVTOOL_ERROR(ERROR_SHARING_VIOLATION, "the reader's link lock could not be taken"),
    QVTOOL_ERROR(ERROR_INVALID_PARAMETER, "an argument was not accepted"),
    QVTOOL_ERROR(WAIT_TIMEOUT, "the USB reader did not answer within 2000 ms"),
    QVTOOL_ERROR(SEC_E_BUFFER_TOO_SMALL, "no output record, or a reply longer than the buffer"),
    QVTOOL_ERROR(SCARD_E_INVALID_HANDLE, "the reader or card handle is not valid"),
    QVTOOL_ERROR(SCARD_E_INVALID_PARAMETER, "address mode 2 needs a tag UID"),
    QVTOOL_ERROR(SCARD_E_INVALID_TARGET, "this card type cannot be halted or connected"),
    QVTOOL_ERROR(SCARD_E_NO_MEMORY, "out of memory"),
    QVTOOL_ERROR(SCARD_E_INSUFFICIENT_BUFFER, "the reply is longer than the buffer"),
    QVTOOL_ERROR(SCARD_E_NO_SMARTCARD, "no card or tag present"),
    QVTOOL_ERROR(SCARD_E_INVALID_VALUE, "no card record, or a card slot above 14"),
    QVTOOL_ERROR(SCARD_F_COMM_ERROR, "the reader refused the card or tag command"),
    QVTOOL_ERROR(SCARD_E_UNSUPPORTED_FEATURE, "the card's activation reply was not as required"),
    QVTOOL_ERROR(SCARD_W_UNRESPONSIVE_CARD, "the link failed during an APDU exchange"),
    QVTOOL_ERROR(SCARD_W_REMOVED_CARD, "the card's connection is closed"),
    QVTOOL_ERROR(ERROR_BUSY, "called from inside the scan callback of the same reader"),
    QVTOOL_ERROR(ERROR_INVALID_FUNCTION, "the device is not a serial port"),
    QVTOOL_ERROR(ERROR_FILE_NOT_FOUND, "no such device"),
    QVTOOL_ERROR(ERROR_PATH_NOT_FOUND, "no such device path"),
    QVTOOL_ERROR(ERROR_TOO_MANY_OPEN_FILES, "the library has no room for another open reader"),
    QVTOOL_ERROR(ERROR_ACCESS_DENIED, "the device is in use by another program, or not accessible"),
    QVTOOL_ERROR(ERROR_NOT_ENOUGH_MEMORY, "out of memory"),
    QVTOOL_ERROR(ERROR_NOT_SUPPORTED, "the device does not support this request"),
    QVTOOL_ERROR(ERROR_BROKEN_PIPE, "the driver closed the connection"),
    QVTOOL_ERROR(ERROR_INVALID_NAME, "not a serial port name"),
    QVTOOL_ERROR(ERROR_FILENAME_EXCED_RANGE, "the device path is too long"),
    QVTOOL_ERROR(ERROR_OPERATION_ABORTED, "the operation was cancelled"),
    QVTOOL_ERROR(ERROR_IO_DEVICE, "the device reported an input/output error"),
    QVTOOL_ERROR(ERROR_DEVICE_NOT_CONNECTED, "the device is not connected"),
    QVTOOL_ERROR(ERROR_TIMEOUT, "the operation timed out"),
};

#undef QVTOOL_ERROR

// Windows codes that the header does not name but a COM port or USB driver may pass on.
constexpr std::array kSystemErrors{
    ErrorDescription{21, "ERROR_NOT_READY", "the device is not ready"},
    ErrorDescription{55, "ERROR_DEV_NOT_EXIST", "the device is gone"},
};

}  // namespace

ErrorDescription DescribeError(std::uint32_t code) {
  for (const auto& table : {std::span<const ErrorDescription>(kLibraryErrors),
                            std::span<const ErrorDescription>(kSystemErrors)}) {
    for (const ErrorDescription& entry : table) {
      if (entry.code == code) return entry;
    }
  }
  return {code, "UNKNOWN_ERROR", "an error code this tool does not know"};
}

std::string FormatError(std::uint32_t code, std::string_view meaning) {
  char number[16];
  std::snprintf(number, sizeof number, code < 0x10000 ? "%u" : "0x%08X", unsigned{code});
  return std::string(DescribeError(code).name) + " (" + number + "): " + std::string(meaning);
}

std::string FormatError(std::uint32_t code) {
  return FormatError(code, DescribeError(code).meaning);
}

LibraryError::LibraryError(std::string function, std::uint32_t code, std::string meaning,
                           std::vector<std::string> notes)
    : std::runtime_error(
          function +
          " failed: " + FormatError(code, meaning.empty() ? DescribeError(code).meaning : meaning)),
      function_(std::move(function)),
      code_(code),
      meaning_(meaning.empty() ? std::string(DescribeError(code).meaning) : std::move(meaning)),
      notes_(std::move(notes)) {}

namespace {
bool callTrace = false;
}  // namespace

void SetCallTrace(bool on) {
  callTrace = on;
}

bool CallTraceOn() {
  return callTrace;
}

void Check(std::uint32_t result, std::string_view function) {
  const std::uint32_t code = result == 0 ? QVLIB_GetLastError() : 0;
  if (callTrace) {
    std::fprintf(stderr, "qvtool: call %.*s: %s\n", static_cast<int>(function.size()),
                 function.data(), result != 0 ? "ok" : FormatError(code).c_str());
  }
  if (result == 0) throw LibraryError(std::string(function), code);
}

}  // namespace qvtool
