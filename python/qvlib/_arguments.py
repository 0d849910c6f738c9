# SPDX-License-Identifier: MIT
"""Checks of the arguments that the C calls cannot take as they are."""

from __future__ import annotations

import operator
from typing import Any, Optional, Union

from .errors import InvalidArgument
from .records import Family

BytesLike = Union[bytes, bytearray, memoryview]


def as_bytes(value: Any, function: str, what: str, length: Optional[int] = None,
             most: Optional[int] = None) -> bytes:
    """`value` (bytes, bytearray, memoryview) as bytes of `length`, or of at most `most`."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if length is not None and len(data) != length:
        raise InvalidArgument(function, f"{what} must be {length} bytes, not {len(data)}")
    if most is not None and len(data) > most:
        raise InvalidArgument(function, f"{what} must be at most {most} bytes, not {len(data)}")
    return data


def as_byte(value: Any, function: str, what: str) -> int:
    """`value` as one byte, 0 to 255: the C calls send only the low byte of a wider value."""
    number = operator.index(value)
    if not 0 <= number <= 0xFF:
        raise InvalidArgument(function, f"{what} must be 0 to 255, not {number}")
    return number


def as_family(value: Union[Family, str]) -> Family:
    try:
        return Family(value.upper() if isinstance(value, str) else value)
    except ValueError:
        raise ValueError(f"family must be 'QV7200' or 'QV8800', not {value!r}") from None
