# SPDX-License-Identifier: MIT
"""The script of docs/python.md, run as written there: it waits in an empty field until a tag
comes, prints its UID and its NDEF message."""

import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import running_emulator

DOCS = Path(os.environ.get("QVLIB_SOURCE_DIR", Path(__file__).parents[2])) / "docs/python.md"
STICKER = {"name": "sticker", "type": "iso14443a", "uid": "04C1D2E3F40512", "atqa": "0344",
           "sak": "20", "apdu": {"ndef_tag": {
               "message": "D1011255046578616D706C652E636F6D2F7479706534"}}}


def docs_script():
    (script,) = re.findall(r"```python\n(.*?)```", DOCS.read_text(), re.DOTALL)
    return script


@pytest.fixture
def empty_field(monkeypatch):
    scenario = {"readers": [{"name": "qv7200-0", "family": "QV7200",
                             "transports": ["serial", "usb"], "field": [],
                             "spares": [STICKER]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(scenario, file)
    try:
        yield from running_emulator(monkeypatch, file.name)
    finally:
        os.unlink(file.name)


def test_the_docs_script_waits_for_a_tag_and_reads_its_message(empty_field, transport):
    process = subprocess.Popen(
        [sys.executable, "-B", "-c", docs_script(), empty_field.path("QV7200", transport)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "Hold a card or tag to the reader (Ctrl-C ends)\n"
    empty_field.command("@qv7200-0 add sticker")
    output, errors = process.communicate(timeout=30)
    assert (process.returncode, errors) == (0, "")
    assert output == "UID 04C1D2E3F40512\nUriRecord('https://example.com/type4')\n"
