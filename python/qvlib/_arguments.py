# SPDX-License-Identifier: MIT
"""Checks of the arguments at the package's boundary, before any C call: a value of the wrong
kind raises TypeError, one of the right kind that the call cannot take InvalidArgument (an
Error with ERROR_INVALID_PARAMETER that is also a ValueError)."""

from __future__ import annotations

import operator
from typing import Any, Optional, Union

from .errors import InvalidArgument
from .records import CardInfo, Family

BytesLike = Union[bytes, bytearray, memoryview]


def as_bytes(value: Any, function: str, what: str, length: Optional[int] = None,
             most: Optional[int] = None, least: Optional[int] = None) -> bytes:
    """`value` (bytes, bytearray, memoryview) as bytes of `length`, or of `least` to `most`."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if length is not None and len(data) != length:
        raise InvalidArgument(function, f"{what} must be {length} bytes, not {len(data)}")
    if most is not None and len(data) > most:
        raise InvalidArgument(function, f"{what} must be at most {most} bytes, not {len(data)}")
    if least is not None and len(data) < least:
        raise InvalidArgument(function, f"{what} must be at least {least} bytes, not {len(data)}")
    return data


def as_number(value: Any, function: str, what: str, least: int, most: int) -> int:
    """`value` (an int, or any object with __index__) as a number from `least` to `most`."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    if not least <= number <= most:
        raise InvalidArgument(function, f"{what} must be {least} to {most}, not {number}")
    return number


def as_byte(value: Any, function: str, what: str) -> int:
    """`value` as one byte, 0 to 255: the C calls send only the low byte of a wider value."""
    return as_number(value, function, what, 0, 0xFF)


def as_flag(value: Any, function: str, what: str) -> bool:
    """`value` as a yes or no: a bool, or 0 or 1. Anything else is refused, a str first of all:
    "off" is a true value to Python."""
    if isinstance(value, bool):
        return value
    if not isinstance(value, int):
        raise TypeError(f"{what} must be a bool, not {type(value).__name__}")
    return bool(as_number(value, function, what, 0, 1))


def as_optional_flag(value: Any, function: str, what: str) -> Optional[bool]:
    """`value` as a yes, a no or None (the default choice)."""
    return None if value is None else as_flag(value, function, what)


def as_callable(value: Any, what: str) -> Any:
    """`value` as something to call."""
    if not callable(value):
        raise TypeError(f"{what} must be callable, not {type(value).__name__}")
    return value


def as_card(value: Any, what: str = "the card") -> CardInfo:
    """`value` as a card record: a CardInfo, as a listing gives it."""
    if not isinstance(value, CardInfo):
        raise TypeError(f"{what} must be a CardInfo (as a listing gives it), not "
                        f"{type(value).__name__}")
    return value


def as_optional_card(value: Any, what: str = "the card") -> Optional[CardInfo]:
    """`value` as a card record, or None (the default card)."""
    return None if value is None else as_card(value, what)


def as_family(value: Union[Family, str]) -> Family:
    try:
        return Family(value.upper() if isinstance(value, str) else value)
    except ValueError:
        raise ValueError(f"family must be 'QV7200' or 'QV8800', not {value!r}") from None
