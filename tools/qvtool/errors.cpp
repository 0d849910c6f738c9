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

// Every code the library's header names.
constexpr std::array kLibraryErrors{
    QVTOOL_ERROR(ERROR_SUCCESS, "no error"),
    QVTOOL_ERROR(ERROR_INVALID_HANDLE, "the reader did not identify as the family asked"),
    QVTOOL_ERROR(ERROR_INVALID_DATA, "the Mifare block is not a value block"),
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
    QVTOOL_ERROR(SCARD_E_NO_SMARTCARD, "no card or tag found"),
    QVTOOL_ERROR(SCARD_E_INVALID_VALUE, "no card record, or a card slot above 14"),
    QVTOOL_ERROR(SCARD_F_COMM_ERROR, "the reader refused the card or tag command"),
    QVTOOL_ERROR(SCARD_E_UNSUPPORTED_FEATURE, "the card's activation reply was not as required"),
    QVTOOL_ERROR(SCARD_W_UNRESPONSIVE_CARD, "the link failed during an APDU exchange"),
    QVTOOL_ERROR(SCARD_W_REMOVED_CARD, "the card's connection is closed"),
};

#undef QVTOOL_ERROR

// Operating-system codes that an open or a device operation passes through unchanged.
constexpr std::array kSystemErrors{
    ErrorDescription{2, "ERROR_FILE_NOT_FOUND", "no such device"},
    ErrorDescription{3, "ERROR_PATH_NOT_FOUND", "no such device path"},
    ErrorDescription{5, "ERROR_ACCESS_DENIED", "the device is in use or not accessible"},
    ErrorDescription{8, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    ErrorDescription{21, "ERROR_NOT_READY", "the device is not ready"},
    ErrorDescription{50, "ERROR_NOT_SUPPORTED", "the device does not support this request"},
    ErrorDescription{55, "ERROR_DEV_NOT_EXIST", "the device is gone"},
    ErrorDescription{109, "ERROR_BROKEN_PIPE", "the driver closed the connection"},
    ErrorDescription{995, "ERROR_OPERATION_ABORTED", "the operation was cancelled"},
    ErrorDescription{1167, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"},
    ErrorDescription{1460, "ERROR_TIMEOUT", "the operation timed out"},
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

std::string FormatError(std::uint32_t code) {
  const ErrorDescription description = DescribeError(code);
  char number[16];
  std::snprintf(number, sizeof number, code < 0x10000 ? "%u" : "0x%08X", unsigned{code});
  return std::string(description.name) + " (" + number + "): " + std::string(description.meaning);
}

LibraryError::LibraryError(std::string function, std::uint32_t code)
    : std::runtime_error(function + " failed: " + FormatError(code)),
      function_(std::move(function)),
      code_(code) {}

void Check(std::uint32_t result, std::string_view function) {
  if (result == 0) throw LibraryError(std::string(function), QVLIB_GetLastError());
}

}  // namespace qvtool
