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
