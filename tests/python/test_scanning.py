# SPDX-License-Identifier: MIT
"""Card-presence scanning with a Python callable as the callback."""

import gc
import queue
import sys
import threading

import pytest

import qvlib
from qvlib import ErrorCode

BADGE = 4660  # the presence value of the default scenario's spare card "badge"
WAIT = 5


class Events:
    """A callback that queues what it is called with, and the thread it runs on."""

    def __init__(self, also=None):
        self.calls = queue.Queue()
        self.also = also

    def __call__(self, reader, value):
        result = self.also(reader) if self.also else None
        self.calls.put((reader, value, threading.get_ident(), result))

    def wait_for(self, value):
        while True:
            call = self.calls.get(timeout=WAIT)
            if call[1] == value:
                return call


@pytest.fixture
def usb_reader(emulator):
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        reader.switch_rf_field(True)
        yield reader


def test_the_callback_runs_on_the_scan_thread_and_may_call_the_reader(emulator, usb_reader):
    events = Events(also=lambda reader: reader.info.model)
    with usb_reader.scanning(events):
        emulator.command("@qv7200-0 tap badge")
        reader, _, thread, model = events.wait_for(BADGE)
    assert reader is usb_reader
    assert thread != threading.get_ident()
    assert model == "QV7200"


def test_a_qv8800_reports_the_tags_in_its_field(emulator):
    with qvlib.Reader(emulator.path("QV8800", "usb"), family="QV8800") as reader:
        events = Events(also=lambda reader: reader.qtag.scan_result())
        with reader.scanning(events):
            first = events.calls.get(timeout=WAIT)
            second = events.calls.get(timeout=WAIT)
    assert first[0] is reader and first[1] != second[1]
    assert first[3].startswith(b"\x02")  # the scan result from inside the callback


def test_the_callback_lives_as_long_as_the_scan_without_a_reference_of_the_caller(
        emulator, usb_reader):
    seen = queue.Queue()
    usb_reader.start_scan(lambda reader, value: seen.put(value))
    gc.collect()
    emulator.command("@qv7200-0 tap badge")
    while seen.get(timeout=WAIT) != BADGE:
        pass
    usb_reader.stop_scan()


def test_a_second_start_replaces_the_callback_and_a_stop_ends_the_calls(emulator, usb_reader):
    first, second = Events(), Events()
    usb_reader.start_scan(first)
    usb_reader.start_scan(second)
    emulator.command("@qv7200-0 tap badge")
    second.wait_for(BADGE)
    usb_reader.stop_scan()
    assert BADGE not in [call[1] for call in list(first.calls.queue)]
    calls = second.calls.qsize()
    emulator.command("@qv7200-0 add mifare4k")
    usb_reader.info  # a round trip after the card came
    assert second.calls.qsize() == calls


@pytest.mark.parametrize("inside", [
    lambda reader: reader.stop_scan(),
    lambda reader: reader.close(),
    lambda reader: reader.start_scan(lambda *_: None),
])
def test_scan_control_from_inside_the_callback_is_refused_as_busy(emulator, usb_reader, inside):
    def attempt(reader):
        try:
            inside(reader)
        except qvlib.Error as error:
            return error.code
        return None

    events = Events(also=attempt)
    with usb_reader.scanning(events):
        emulator.command("@qv7200-0 tap badge")
        assert events.wait_for(BADGE)[3] == ErrorCode.ERROR_BUSY
    assert not usb_reader.closed


def test_an_exception_in_the_callback_is_reported_and_the_scan_goes_on(
        emulator, usb_reader, monkeypatch):
    reported = queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", reported.put)
    seen = queue.Queue()

    def failing(reader, value):
        seen.put(value)
        raise RuntimeError("callback failed")

    with usb_reader.scanning(failing):
        emulator.command("@qv7200-0 tap badge")
        while seen.get(timeout=WAIT) != BADGE:
            pass
    assert isinstance(reported.get(timeout=WAIT).exc_value, RuntimeError)


def test_closing_a_scanning_reader_ends_the_scan(emulator):
    reader = qvlib.Reader(emulator.path("QV7200", "usb"))
    events = Events()
    reader.start_scan(events)
    reader.close()
    assert "scanning no" in emulator.command("@qv7200-0 field")


def test_a_serial_reader_scans_but_announces_nothing(emulator):
    with qvlib.Reader(emulator.path("QV7200", "serial")) as reader:
        events = Events()
        with reader.scanning(events):
            assert "scanning yes" in emulator.command("@qv7200-0 field")
            emulator.command("@qv7200-0 tap badge")
            reader.info
        assert events.calls.empty()
