# SPDX-License-Identifier: MIT
"""ISO 15693 commands of a QV7200 (``Reader.iso15693``)."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any, List, Optional, Tuple, Union

from . import _native
from ._arguments import BytesLike, as_byte, as_bytes, as_number
from .errors import Error, ErrorCode, InvalidArgument, error_for
from .records import AddressMode, DataOperation, ISO15693SystemInformation, ISO15693Tag, \
    TagOperation

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["ISO15693"]

# The most one exchange carries: 256 reply bytes, hence at most 25 inventory entries.
_REPLY_CAPACITY = 256
_MOST_TAGS = 25


class ISO15693:
    """The reader's ISO 15693 commands. UIDs are given and returned most significant byte
    (0xE0) first, as written on tags (see ``ISO15693Tag``). Where a method takes ``uid`` and
    ``address_mode``, the mode defaults to ADDRESSED with a UID and NON_ADDRESSED without
    (the request then reaches every tag that is not quiet, so it suits one tag in the field);
    SELECTED addresses the tag selected with ``select``. Every reply is returned as the reader
    gives it: the tag's answer without its flags byte, ``b"\\x00"`` for commands that answer
    nothing. A refusal (no tag answering, a tag's error) fails with SCARD_F_COMM_ERROR."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def inventory(self, option: int = 0) -> List[ISO15693Tag]:
        """The tags in the field that are not quiet; an empty list when none answers.
        ``option`` is the inventory's option byte (qvemu takes it as the AFI, 0 for every
        tag).

        One reply holds 25 tags. With more in the field, the tags listed are sent to quiet and
        the inventory is made again until every tag is listed; the tags quieted so are reset
        to ready at the end (a tag that was selected is then no longer selected)."""
        name = "QV7200_ListISO15693Tag"
        option_byte = as_byte(option, name, "option")
        tags, more = self._inventory_round(name, option_byte)
        if not more:
            return tags
        found = list(tags)
        quieted: List[ISO15693Tag] = []
        try:
            while more:
                for tag in tags:
                    self.tag_control(TagOperation.STAY_QUIET, tag.uid)
                    quieted.append(tag)
                tags, more = self._inventory_round(name, option_byte)
                new = [tag for tag in tags if tag not in found]
                if not new:
                    break
                found.extend(new)
        finally:
            for tag in quieted:
                self.tag_control(TagOperation.RESET_TO_READY, tag.uid)
        return found

    def _inventory_round(self, name: str, option: int) -> Tuple[List[ISO15693Tag], bool]:
        """One inventory: the tags of its reply, and whether more answered than it holds."""
        self._reader._needs_field()
        entries = (_native.ISO15693TagEntry * _MOST_TAGS)()
        count = _native.u32(_MOST_TAGS)
        if _native.function(name)(self._reader.handle, option, entries, ctypes.byref(count)):
            more = False
        else:
            code = _native.last_error()
            if code == ErrorCode.SCARD_E_NO_SMARTCARD:
                return [], False
            if code != ErrorCode.ERROR_MORE_DATA:
                raise error_for(name, code)
            # The reply was full: the entries that fitted are stored and counted.
            more = True
        tags = [ISO15693Tag(uid=bytes(entry.uid)[::-1], dsfid=entry.dsfid)
                for entry in entries[:count.value]]
        return tags, more

    def tag_control(self, operation: Union[TagOperation, int],
                    uid: Optional[BytesLike] = None) -> bytes:
        """A tag control operation: STAY_QUIET and SELECT need the tag's UID, RESET_TO_READY
        and DESELECT take one optionally."""
        name = "QV7200_ISO15693TagControl"
        operation_byte = as_byte(operation, name, "operation")
        return self._copy_out(name, lambda data, length: (
            operation_byte, self._uid(uid, name), data, length))

    def select(self, uid: BytesLike) -> bytes:
        """Selects the tag with ``uid`` (for AddressMode.SELECTED)."""
        return self.tag_control(TagOperation.SELECT, uid)

    def data_control(self, operation: Union[DataOperation, int], data: int = 0,
                     uid: Optional[BytesLike] = None,
                     address_mode: Optional[Union[AddressMode, int]] = None) -> bytes:
        """A data control operation; ``data`` is the byte that WRITE_AFI, WRITE_DSFID and
        LOCK_BLOCK take (the AFI, the DSFID, the block number)."""
        name = "QV7200_ISO15693DataControl"
        operation_byte = as_byte(operation, name, "operation")
        mode = self._mode(address_mode, uid, name)
        data_byte = as_byte(data, name, "data")

        def arguments(reply: Any, length: Any) -> Tuple[Any, ...]:
            reply[0] = data_byte
            return (operation_byte, mode, self._uid(uid, name), reply, length)

        return self._copy_out(name, arguments)

    def system_information(self, uid: Optional[BytesLike] = None,
                           address_mode: Optional[Union[AddressMode, int]] = None
                           ) -> ISO15693SystemInformation:
        """The tag's system information: UID, DSFID, AFI, memory size, IC reference. An answer
        shorter than its flags announce fails with ERROR_INVALID_DATA."""
        name = "QV7200_ISO15693DataControl"
        raw = self.data_control(DataOperation.GET_SYSTEM_INFORMATION, 0, uid, address_mode)
        try:
            return ISO15693SystemInformation.parse(raw)
        except ValueError as error:
            raise Error(name, ErrorCode.ERROR_INVALID_DATA, str(error)) from None

    def read(self, first_block: int, count: int = 1, uid: Optional[BytesLike] = None,
             address_mode: Optional[Union[AddressMode, int]] = None, option: int = 0) -> bytes:
        """``count`` blocks (1 to 255) from ``first_block``. ``option`` 0 lets the library
        choose the single- or multiple-block read; another value is sent as the reader's read
        form (qvemu: 1 one block, 3 several blocks, each with its security status byte)."""
        name = "QV7200_ISO15693Read"
        blocks = as_number(count, name, "count", 1, 255)
        option_byte = as_byte(option, name, "option")
        mode = self._mode(address_mode, uid, name)
        first = as_byte(first_block, name, "first_block")
        return self._copy_out(name, lambda data, length: (
            option_byte, mode, self._uid(uid, name), first, blocks, data, length))

    def write(self, first_block: int, data: BytesLike, uid: Optional[BytesLike] = None,
              address_mode: Optional[Union[AddressMode, int]] = None) -> bytes:
        """Writes whole 4-byte blocks from ``first_block``; returns the reader's reply."""
        name = "QV7200_ISO15693Write"
        content = as_bytes(data, name, "the block data")
        if not content or len(content) % 4 != 0:
            # The library refuses these without an error code of its own.
            raise InvalidArgument(name, f"the data must be whole 4-byte blocks, not "
                                  f"{len(content)} bytes")
        mode = self._mode(address_mode, uid, name)
        first = as_byte(first_block, name, "first_block")
        buffer = _native.buffer(content)
        length = _native.u32(len(content))
        self._reader._needs_field()
        _native.call(name, self._reader.handle, mode, self._uid(uid, name), first, buffer,
                     ctypes.byref(length))
        return bytes(buffer[:length.value])

    def free_read(self, request: BytesLike) -> bytes:
        """A raw exchange: ``request`` is a whole ISO 15693 request frame (flags, command code,
        the UID least significant byte first when addressed, the parameters) and the reply is
        the reader's, e.g. the tag's flags byte and answer."""
        return self._free("QV7200_ISO15693FreeRead", request)

    def free_write(self, request: BytesLike) -> bytes:
        """As ``free_read``, through the reader's raw write exchange."""
        return self._free("QV7200_ISO15693FreeWrite", request)

    def _free(self, name: str, request: BytesLike) -> bytes:
        frame = as_bytes(request, name, "the request", most=_REPLY_CAPACITY)
        return self._copy_out(name, lambda data, length: (
            _native.buffer(frame), len(frame), data, length))

    def _copy_out(self, name: str, arguments: Any) -> bytes:
        """Runs `name` with the arguments that `arguments(buffer, length)` gives, into a buffer
        of one exchange's capacity; returns the bytes stored."""
        data = (_native.u8 * _REPLY_CAPACITY)()
        length = _native.u32(_REPLY_CAPACITY)
        self._reader._needs_field()
        _native.call(name, self._reader.handle, *arguments(data, ctypes.byref(length)))
        return bytes(data[:length.value])

    @staticmethod
    def _uid(uid: Optional[BytesLike], function: str) -> Any:
        if uid is None:
            return None
        return _native.buffer(as_bytes(uid, function, "the UID", length=8)[::-1])

    @staticmethod
    def _mode(mode: Optional[Union[AddressMode, int]], uid: Optional[BytesLike],
              function: str) -> int:
        if mode is None:
            return int(AddressMode.ADDRESSED if uid is not None else AddressMode.NON_ADDRESSED)
        return as_byte(mode, function, "address_mode")
