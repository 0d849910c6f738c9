# SPDX-License-Identifier: MIT
# Generated from the error table of include/qvlib.h by the update_errors_doc target: do not edit.
"""The error codes of the library, with their names and meanings as in qvlib.h."""

import enum


class ErrorCode(enum.IntEnum):
    """Every code the library names; Error.code compares equal to these."""

    ERROR_SUCCESS = 0
    ERROR_INVALID_HANDLE = 6
    ERROR_INVALID_DATA = 13
    ERROR_WRITE_FAULT = 29
    ERROR_READ_FAULT = 30
    ERROR_GEN_FAILURE = 31
    ERROR_SHARING_VIOLATION = 32
    ERROR_INVALID_PARAMETER = 87
    ERROR_BUSY = 170
    ERROR_MORE_DATA = 234
    WAIT_TIMEOUT = 258
    ERROR_IO_INCOMPLETE = 996
    SEC_E_BUFFER_TOO_SMALL = 0x80090321
    SCARD_E_INVALID_HANDLE = 0x80100003
    SCARD_E_INVALID_PARAMETER = 0x80100004
    SCARD_E_INVALID_TARGET = 0x80100005
    SCARD_E_NO_MEMORY = 0x80100006
    SCARD_E_INSUFFICIENT_BUFFER = 0x80100008
    SCARD_E_NO_SMARTCARD = 0x8010000C
    SCARD_E_INVALID_VALUE = 0x80100011
    SCARD_F_COMM_ERROR = 0x80100013
    SCARD_E_UNSUPPORTED_FEATURE = 0x80100022
    SCARD_W_UNRESPONSIVE_CARD = 0x80100066
    SCARD_W_REMOVED_CARD = 0x80100069
    ERROR_INVALID_FUNCTION = 1
    ERROR_FILE_NOT_FOUND = 2
    ERROR_PATH_NOT_FOUND = 3
    ERROR_TOO_MANY_OPEN_FILES = 4
    ERROR_ACCESS_DENIED = 5
    ERROR_NOT_ENOUGH_MEMORY = 8
    ERROR_NOT_SUPPORTED = 50
    ERROR_BROKEN_PIPE = 109
    ERROR_INVALID_NAME = 123
    ERROR_FILENAME_EXCED_RANGE = 206
    ERROR_OPERATION_ABORTED = 995
    ERROR_IO_DEVICE = 1117
    ERROR_DEVICE_NOT_CONNECTED = 1167
    ERROR_TIMEOUT = 1460
    ERROR_NOT_READY = 21
    ERROR_DEV_NOT_EXIST = 55


# (code, name, meaning) of every code the library names.
LIBRARY_ERRORS = (
    (0, "ERROR_SUCCESS", "no error"),
    (6, "ERROR_INVALID_HANDLE", "the reader did not identify as the family asked"),
    (13, "ERROR_INVALID_DATA", "the Mifare block is not a value block"),
    (29, "ERROR_WRITE_FAULT", "a request frame was not written whole"),
    (30, "ERROR_READ_FAULT", "a reply frame came short"),
    (31, "ERROR_GEN_FAILURE", "the reader refused the command, or its reply had the wrong length"),
    (32, "ERROR_SHARING_VIOLATION", "the reader's link lock could not be taken"),
    (87, "ERROR_INVALID_PARAMETER", "an argument was not accepted"),
    (170, "ERROR_BUSY", "not allowed from inside a scan callback"),
    (234, "ERROR_MORE_DATA", "the reply was longer than the library takes and was cut"),
    (258, "WAIT_TIMEOUT", "the USB reader did not answer within 2000 ms"),
    (996, "ERROR_IO_INCOMPLETE", "a cancelled USB operation has not completed yet"),
    (0x80090321, "SEC_E_BUFFER_TOO_SMALL", "no output record, or a reply longer than the buffer"),
    (0x80100003, "SCARD_E_INVALID_HANDLE", "the reader or card handle is not valid"),
    (0x80100004, "SCARD_E_INVALID_PARAMETER", "address mode 2 needs a tag UID"),
    (0x80100005, "SCARD_E_INVALID_TARGET", "this card type cannot be halted or connected"),
    (0x80100006, "SCARD_E_NO_MEMORY", "out of memory"),
    (0x80100008, "SCARD_E_INSUFFICIENT_BUFFER", "the reply is longer than the buffer"),
    (0x8010000C, "SCARD_E_NO_SMARTCARD", "no card or tag present"),
    (0x80100011, "SCARD_E_INVALID_VALUE", "no card record, or a card slot above 14"),
    (0x80100013, "SCARD_F_COMM_ERROR", "the reader refused the card or tag command"),
    (0x80100022, "SCARD_E_UNSUPPORTED_FEATURE", "the card's activation reply was not as required"),
    (0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "the link failed during an APDU exchange"),
    (0x80100069, "SCARD_W_REMOVED_CARD", "the card's connection is closed"),
    (1, "ERROR_INVALID_FUNCTION", "the device is not a serial port"),
    (2, "ERROR_FILE_NOT_FOUND", "no such device"),
    (3, "ERROR_PATH_NOT_FOUND", "no such device path"),
    (4, "ERROR_TOO_MANY_OPEN_FILES", "the library has no room for another open reader"),
    (5, "ERROR_ACCESS_DENIED", "the device is already open (here or elsewhere), or not accessible"),
    (8, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"),
    (50, "ERROR_NOT_SUPPORTED", "the device does not support this request"),
    (109, "ERROR_BROKEN_PIPE", "the driver closed the connection"),
    (123, "ERROR_INVALID_NAME", "the device path is not a valid name"),
    (206, "ERROR_FILENAME_EXCED_RANGE", "the device path is too long"),
    (995, "ERROR_OPERATION_ABORTED", "the operation was cancelled"),
    (1117, "ERROR_IO_DEVICE", "the device reported an input/output error"),
    (1167, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"),
    (1460, "ERROR_TIMEOUT", "the operation timed out"),
    (21, "ERROR_NOT_READY", "the device is not ready"),
    (55, "ERROR_DEV_NOT_EXIST", "the device is gone"),
)
