# SPDX-License-Identifier: MIT
"""Listing, opening and controlling readers of both families over both transports."""

import os
import pathlib

import pytest

import qvlib
from qvlib import ErrorCode


@pytest.mark.parametrize("family", ["QV7200", "QV8800"])
def test_listing_finds_every_usb_reader_and_the_familys_serial_one(emulator, family):
    other = "QV8800" if family == "QV7200" else "QV7200"
    paths = qvlib.list_readers(family)
    assert emulator.path(family, "usb") in paths
    assert emulator.path(other, "usb") in paths
    assert emulator.path(family, "serial") in paths
    assert emulator.path(other, "serial") not in paths
    assert qvlib.list_readers(qvlib.Family(family)) == qvlib.list_readers(family.lower()) == paths


def test_listing_without_a_family_gives_the_readers_of_both_once(emulator):
    paths = qvlib.list_readers()
    assert sorted(paths) == sorted(emulator.paths.values())


@pytest.mark.parametrize("family", ["QV7200", "QV8800"])
def test_a_reader_opens_on_both_transports_and_identifies(emulator, transport, family):
    with qvlib.Reader(emulator.path(family, transport), family=family) as reader:
        info = reader.info
        assert reader.family is qvlib.Family(family)
        assert info.model == family
        assert info.version == 263
        assert info.raw[:6] == family.encode() and len(info.raw) == 14
    assert reader.closed


def test_the_qv8800_gives_its_serial_number(qv8800):
    assert qv8800.serial_number == b"QV8800-000012345"


def test_opening_the_wrong_family_fails_with_the_identity_code(emulator, transport):
    with pytest.raises(qvlib.Error) as failure:
        qvlib.Reader(emulator.path("QV7200", transport), family="QV8800")
    error = failure.value
    assert (error.code, error.name, error.function) == (
        ErrorCode.ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "QV8800_OpenReader")
    assert error.meaning == qvlib.describe_error(6).meaning != ""


def test_opening_a_path_with_no_reader_fails_with_the_systems_code(emulator):
    missing = os.path.join(emulator.driver_dir, "usb", "no-such-reader")
    with pytest.raises(qvlib.Error) as failure:
        qvlib.Reader(missing)
    assert failure.value.code == ErrorCode.ERROR_FILE_NOT_FOUND
    # A NUL would end the path early in C, naming another device.
    with pytest.raises(qvlib.InvalidArgument):
        qvlib.Reader(emulator.path("QV7200", "usb") + "\0" + missing)


def test_a_path_may_be_a_path_object(emulator):
    with qvlib.Reader(pathlib.Path(emulator.path("QV8800", "usb")), family="QV8800") as reader:
        assert reader.path == emulator.path("QV8800", "usb")


def test_a_reader_is_held_until_its_with_block_ends(emulator, transport):
    path = emulator.path("QV7200", transport)
    with qvlib.Reader(path):
        with pytest.raises(qvlib.Error) as failure:
            qvlib.Reader(path)
        assert failure.value.code == ErrorCode.ERROR_ACCESS_DENIED
    with qvlib.Reader(path) as again:
        assert again.info.model == "QV7200"


def test_a_closed_reader_refuses_calls_and_closes_once(emulator):
    reader = qvlib.Reader(emulator.path("QV7200", "usb"))
    reader.close()
    reader.close()
    with pytest.raises(qvlib.Error) as failure:
        reader.info
    assert failure.value.code == ErrorCode.SCARD_E_INVALID_HANDLE


@pytest.mark.parametrize("family, other_family_use", [
    ("QV7200", lambda reader: reader.serial_number),
    ("QV7200", lambda reader: reader.qtag),
    ("QV8800", lambda reader: reader.mifare),
    ("QV8800", lambda reader: reader.iso15693),
    ("QV8800", lambda reader: reader.cards()),
])
def test_commands_of_the_other_family_are_refused(emulator, family, other_family_use):
    with qvlib.Reader(emulator.path(family, "usb"), family=family) as reader:
        with pytest.raises(qvlib.Error) as failure:
            other_family_use(reader)
        assert failure.value.code == ErrorCode.SCARD_E_INVALID_HANDLE
        assert "reader" in str(failure.value)


def test_the_rf_field_follows_the_switch(emulator, qv7200):
    qv7200.switch_rf_field(False)
    assert "field off" in emulator.command("@qv7200-0 field")
    qv7200.switch_rf_field(True)
    assert "field on" in emulator.command("@qv7200-0 field")


@pytest.mark.parametrize("family, call, expected", [
    ("QV7200", lambda reader: len(reader.iso15693.inventory()), 2),
    ("QV7200", lambda reader: reader.list_card() is not None, True),
    ("QV7200", lambda reader: reader.mifare.authenticate(4, b"\xff" * 6).uid.hex(), "a1b2c3d4"),
    ("QV8800", lambda reader: reader.qtag.scan_result()[0], 2),
])
def test_every_call_that_needs_the_field_switches_it_on(emulator, transport, family, call,
                                                        expected):
    # A close switches the field off, whoever closed the reader; switched off by the program,
    # the next call that reaches cards switches it on again.
    path = emulator.path(family, transport)
    qvlib.Reader(path, family=family).close()
    with qvlib.Reader(path, family=family) as reader:
        assert "field off" in emulator.command(f"@{family.lower()}-0 field")
        assert call(reader) == expected
        reader.switch_rf_field(False)
        assert call(reader) == expected
        assert "field on" in emulator.command(f"@{family.lower()}-0 field")


def test_power_down_and_the_next_command_wakes_the_reader(emulator, qv8800):
    qv8800.power_down()
    assert "power-down yes" in emulator.command("@qv8800-0 field")
    assert qv8800.info.model == "QV8800"
    assert "power-down no" in emulator.command("@qv8800-0 field")


def test_a_reader_left_open_is_closed_when_collected(emulator):
    path = emulator.path("QV7200", "serial")
    reader = qvlib.Reader(path)
    del reader
    with qvlib.Reader(path) as again:
        assert not again.closed
