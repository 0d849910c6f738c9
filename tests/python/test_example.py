# SPDX-License-Identifier: MIT
"""examples/qvlib_demo.py, the demo's steps in Python, against qvemu."""

import os
import subprocess
import sys


def run_demo(*paths):
    script = os.path.join(os.environ["QVLIB_SOURCE_DIR"], "examples", "qvlib_demo.py")
    result = subprocess.run([sys.executable, "-B", script, *paths], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_the_demo_finds_the_readers_itself_and_runs_every_step(demo_emulator):
    emulator = demo_emulator
    output = run_demo()
    for expected in (
            f"{emulator.path('QV7200', 'usb')}: model QV7200",
            "serial number b'QV8800-000012345'",
            "scan stopped; ",
            "scan result: 02 0A 0B 0C 0D D4",
            "type B  UID 5A6B7C8D",
            "CID 1 > 00 A4 00 0C 02 3F 00   < 6A 82",
            "block 4: b'QVLIB demo block'",
            "incremented by 25: 125",
            "tag E004010012345678  DSFID 00",
            "b'QVLIB-LABEL-0001'",
            "QV8800: powered down, closed"):
        assert expected in output, output

