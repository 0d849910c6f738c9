# SPDX-License-Identifier: MIT
"""qvlib: QV7200 and QV8800 contactless readers from Python, over the QVLIB library.

    import qvlib

    with qvlib.Reader(r"\\\\.\\ttyUSB0") as reader:          # a QV7200 on a serial port
        print(reader.info.model)
        for card in reader.cards():
            print(card.type, card.uid.hex())
        with reader.connect() as card:
            print(card.transmit(bytes.fromhex("00A4000C023F00")).hex())

The package loads the installed ``libqvlib.so.1`` (``QVLIB.dll`` on Windows), or the file that
the environment variable ``QVLIB_LIBRARY`` names, at its first call. Failures raise
``qvlib.Error`` with the library's code; "nothing there" (no card, no tag) gives an empty
result. docs/python.md describes the whole interface.
"""

from .card import CardConnection
from .errors import AuthenticationError, CardRemovedError, Error, ErrorCode, ErrorDescription, \
    InvalidArgument, NoCardError, ReaderBusyError, TimeoutError, describe_error, format_error
from .iso15693 import ISO15693
from .mifare import Mifare
from . import ndef
from .ndef_tags import Ndef
from .type2 import Type2
from .monitor import ISO15693_TAGS, CardKind, CardMonitor, PresentCard
from .qtag import Qtag
from .reader import Reader, ScanCallback, list_readers
from .records import (AddressMode, CardFamily, CardInfo, CardProperties, CardType,
                      DataOperation, Family, ISO15693SystemInformation, ISO15693Tag, KeyType,
                      ReaderInfo, TagOperation,
                      ValueOperation)

__version__ = "1.2.0"

# Tracebacks and reprs name them as the package exports them.
for _error in (Error, InvalidArgument, NoCardError, CardRemovedError, AuthenticationError,
               TimeoutError, ReaderBusyError):
    _error.__module__ = "qvlib"
del _error

__all__ = [
    "AddressMode", "AuthenticationError", "CardConnection", "CardFamily", "CardInfo", "CardKind",
    "CardMonitor", "CardProperties", "CardRemovedError", "CardType", "DataOperation", "Error",
    "ErrorCode", "ErrorDescription", "Family", "ISO15693", "ISO15693_TAGS",
    "ISO15693SystemInformation", "ISO15693Tag", "InvalidArgument", "KeyType", "Mifare",
    "Ndef", "NoCardError", "ndef", "PresentCard", "Qtag", "Reader", "ReaderBusyError", "ReaderInfo",
    "ScanCallback", "TagOperation", "TimeoutError", "Type2", "ValueOperation", "describe_error",
    "format_error", "list_readers",
]
