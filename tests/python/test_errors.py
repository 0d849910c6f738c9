# SPDX-License-Identifier: MIT
"""qvlib.Error, the error table and the loading of the library."""

import os
import pickle
import subprocess
import sys

import pytest

import qvlib
from qvlib import ErrorCode


@pytest.mark.parametrize("code, text", [
    (0x8010000C, "QV7200_ListCard failed: SCARD_E_NO_SMARTCARD (0x8010000C): no card or tag "
                 "present"),
    (4, "QV7200_ListCard failed: ERROR_TOO_MANY_OPEN_FILES (4): the library has no room for "
        "another open reader"),
    (21, "QV7200_ListCard failed: ERROR_NOT_READY (21): the device is not ready"),
    (12345, "QV7200_ListCard failed: UNKNOWN_ERROR (12345): an error code the library does "
            "not name"),
])
def test_an_error_is_told_as_the_cxx_interface_tells_it(code, text):
    error = qvlib.Error("QV7200_ListCard", code)
    assert str(error) == text
    assert (error.code, error.function) == (code, "QV7200_ListCard")
    assert error.name == text.split()[2]
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy)) == (qvlib.Error, text)


def test_an_invalid_argument_is_both_an_error_and_a_value_error():
    error = qvlib.InvalidArgument("QV7200_MifareAuthKey", "the key must be 6 bytes, not 5")
    assert isinstance(error, qvlib.Error) and isinstance(error, ValueError)
    assert error.code == ErrorCode.ERROR_INVALID_PARAMETER == 87
    assert str(error).endswith("(the key must be 6 bytes, not 5)")
    assert str(pickle.loads(pickle.dumps(error))) == str(error)


def test_the_codes_have_their_names():
    assert ErrorCode.SCARD_E_NO_SMARTCARD == 0x8010000C
    assert ErrorCode(31).name == "ERROR_GEN_FAILURE"
    assert qvlib.describe_error(ErrorCode.ERROR_BUSY).meaning == \
        "not allowed from inside a scan callback"


def test_a_library_that_cannot_be_loaded_fails_the_first_call_not_the_import():
    script = ("import qvlib\n"
              "assert qvlib.Family('QV8800') is qvlib.Family.QV8800\n"
              "try:\n"
              "    qvlib.list_readers('QV7200')\n"
              "except OSError as error:\n"
              "    print(error)\n")
    environment = dict(os.environ, QVLIB_LIBRARY="/nonexistent/libmissing.so")
    result = subprocess.run([sys.executable, "-B", "-c", script], env=environment,
                            capture_output=True, text=True, check=True)
    assert "libmissing.so" in result.stdout and "QVLIB_LIBRARY" in result.stdout


@pytest.mark.parametrize("code, kind, builtin", [
    (ErrorCode.SCARD_E_NO_SMARTCARD, qvlib.NoCardError, None),
    (ErrorCode.SCARD_W_REMOVED_CARD, qvlib.CardRemovedError, None),
    (ErrorCode.SCARD_W_UNRESPONSIVE_CARD, qvlib.CardRemovedError, None),
    (ErrorCode.WAIT_TIMEOUT, qvlib.TimeoutError, TimeoutError),
    (ErrorCode.ERROR_TIMEOUT, qvlib.TimeoutError, TimeoutError),
    (ErrorCode.ERROR_ACCESS_DENIED, qvlib.ReaderBusyError, None),
    (ErrorCode.ERROR_SHARING_VIOLATION, qvlib.ReaderBusyError, None),
    (ErrorCode.ERROR_BUSY, qvlib.ReaderBusyError, None),
    (ErrorCode.ERROR_GEN_FAILURE, qvlib.Error, None),
])
def test_each_code_has_the_class_a_script_catches(code, kind, builtin):
    error = qvlib.errors.error_for("QV7200_ListCard", code, "the context")
    assert type(error) is kind and isinstance(error, qvlib.Error)
    assert builtin is None or isinstance(error, builtin)
    assert str(error).endswith("(the context)") and error.code == code
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy)) == (kind, str(error))


def test_a_refused_key_names_its_type_sector_and_block(qv7200):
    with pytest.raises(qvlib.AuthenticationError) as failure:
        qv7200.mifare.authenticate(9, bytes(6), key_type="B")
    error = failure.value
    assert (error.key_type, error.sector, error.block) == ("B", 2, 9)
    assert "key B 000000000000 did not open sector 2 (block 9) of the card A1B2C3D4" in str(error)
    assert error.code == ErrorCode.SCARD_F_COMM_ERROR
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.key_type, copy.sector, copy.block, str(copy)) == ("B", 2, 9, str(error))
    # A block of a sector not authenticated: the message says which and why.
    qv7200.mifare.authenticate(4, b"\xff" * 6)
    with pytest.raises(qvlib.Error, match="refused to read block 8: sector 2 is not "
                                          "authenticated"):
        qv7200.mifare.read(8)


def test_no_card_and_a_card_taken_away_have_their_classes(emulator, qv7200):
    badge = qvlib.CardInfo(type=qvlib.CardType.B, uid=bytes.fromhex("1A2B3C4D"), type_byte=0x60)
    with pytest.raises(qvlib.NoCardError, match="the card 1A2B3C4D is not in the field"):
        qv7200.connect(badge)
    card = qv7200.connect()
    emulator.command("@qv7200-0 remove desfire")
    with pytest.raises(qvlib.CardRemovedError, match="the card 04A1B2C3D4E5F6"):
        card.transmit(bytes.fromhex("00A4000C023F00"))
    emulator.command("@qv7200-0 remove mifare")
    with pytest.raises(qvlib.NoCardError, match="a Mifare Classic card is not in the field"):
        qv7200.mifare.authenticate(4, b"\xff" * 6)


def test_a_reader_held_by_another_is_busy(emulator, qv7200):
    with pytest.raises(qvlib.ReaderBusyError, match="already open"):
        qvlib.Reader(qv7200.path)


def test_a_usb_reader_that_does_not_answer_is_a_timeout(emulator):
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        emulator.command("@qv7200-0 fault silent")
        try:
            with pytest.raises(TimeoutError) as failure:
                reader.info
        finally:
            emulator.command("@qv7200-0 fault clear")
    assert isinstance(failure.value, qvlib.TimeoutError)
    assert failure.value.code == ErrorCode.WAIT_TIMEOUT
