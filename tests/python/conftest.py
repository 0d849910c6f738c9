# SPDX-License-Identifier: MIT
"""qvemu for the tests of the Python package: each test gets an emulator of its own, serving
the default scenario on a pseudo-terminal and the driver socket, in a private driver directory,
as tests/tool/qvemu_fixture.sh starts it for the shell tests.

The environment names what the tests run: QVEMU the emulator, QVLIB_LIBRARY the library
(tests/python/CMakeLists.txt sets both), PYTHONPATH the package."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

import qvlib

TRANSPORTS = ("serial", "usb")
_ANNOUNCED = re.compile(r"^(QV7200|QV8800) on (serial|USB): open (.*)   \((.*)\)$")


class Emulator:
    """A running qvemu: `path(family, transport)` the device paths it announced, `command`
    one line on its control channel."""

    def __init__(self, work, scenario=None):
        self.driver_dir = os.path.join(work, "driver")
        self.log = os.path.join(work, "qvemu.out")
        command = [os.environ["QVEMU"], "--serial", "--usb", "--driver-dir", self.driver_dir]
        if scenario is not None:
            command.append(scenario)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self.paths = {}
        self.control = None
        deadline = time.monotonic() + 10
        while self.control is None:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"qvemu did not start: {self.output()}")
            time.sleep(0.02)
            for line in self.output().splitlines():
                announced = _ANNOUNCED.match(line)
                if announced:
                    family, transport, path, _ = announced.groups()
                    self.paths[(family, transport.lower())] = path
                elif line.startswith("control: "):
                    self.control = line.split()[1]

    def output(self):
        with open(self.log) as log:
            return log.read()

    def path(self, family, transport):
        return self.paths[(str(family), transport)]

    def command(self, line):
        """Sends one control line; returns the reply, raising on an `error` line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.connect(self.control)
            channel.sendall(line.encode() + b"\n")
            reply = b""
            while not re.search(rb"(^|\n)(ok|error)[^\n]*\n", reply):
                chunk = channel.recv(4096)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode()
        if re.search(r"(^|\n)error", text):
            raise RuntimeError(f"qvemu {line!r}: {text}")
        return text

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# The field the tests are written against, kept here so that the demo scenario may grow.
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenario.json")


def running_emulator(monkeypatch, scenario):
    # A short folder of its own: socket paths must stay below 108 bytes.
    work = tempfile.mkdtemp(prefix="qvlib-python-")
    monkeypatch.setenv("QVLIB_DRIVER_DIR", os.path.join(work, "driver"))
    running = Emulator(work, scenario)
    yield running
    running.stop()
    shutil.rmtree(work, ignore_errors=True)


@pytest.fixture
def emulator(monkeypatch):
    yield from running_emulator(monkeypatch, SCENARIO)


@pytest.fixture
def demo_emulator(monkeypatch):
    """qvemu with its built-in demo scenario, as a user first runs it."""
    yield from running_emulator(monkeypatch, None)


@pytest.fixture(params=TRANSPORTS)
def transport(request):
    return request.param


@pytest.fixture
def qv7200(emulator, transport):
    """The QV7200 over each transport, open, with its field on."""
    with qvlib.Reader(emulator.path("QV7200", transport)) as reader:
        reader.switch_rf_field(True)
        yield reader


@pytest.fixture
def qv8800(emulator, transport):
    """The QV8800 over each transport, open, with its field on."""
    with qvlib.Reader(emulator.path("QV8800", transport), family="QV8800") as reader:
        reader.switch_rf_field(True)
        yield reader

