# SPDX-License-Identifier: MIT
"""`pip install` of the package from the checkout, offline, with Debian's setuptools and wheel:
the command docs/python.md gives."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest


@pytest.fixture
def tmp_path():
    with tempfile.TemporaryDirectory(prefix="qvlib-pip-") as folder:
        yield pathlib.Path(folder)


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path, emulator):
    # A copy, since the build writes into the source folder and the presets test side by side.
    source = tmp_path / "python"
    shutil.copytree(os.path.join(os.environ["QVLIB_SOURCE_DIR"], "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", str(source)], check=True, cwd=tmp_path)

    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    script = ("import os, qvlib\n"
              "print(qvlib.__file__)\n"
              "print(qvlib.__version__)\n"
              "print(os.path.exists(os.path.join(os.path.dirname(qvlib.__file__), 'py.typed')))\n"
              "print(qvlib.list_readers('QV8800'))\n")
    result = subprocess.run([python, "-B", "-c", script], env=environment, cwd=tmp_path,
                            capture_output=True, text=True, check=True)
    location, version, typed, readers = result.stdout.splitlines()
    assert location.startswith(str(venv))
    assert version == os.environ["QVLIB_VERSION"]
    assert typed == "True"
    assert emulator.path("QV8800", "usb") in readers
