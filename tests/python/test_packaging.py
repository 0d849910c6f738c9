# SPDX-License-Identifier: MIT
"""`pip install` of the package from the checkout, offline, with the recipe of docs/python.md,
whichever python3 is first on PATH: Debian's, and a version manager's (pyenv's, without wheel
and, in its newest Pythons, without setuptools) where one is installed."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest


def interpreters():
    """Debian's python3, and the oldest and newest pyenv Python the package supports."""
    found = ["/usr/bin/python3"]
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    versions = []
    for path in glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")):
        number = re.match(r"(\d+)\.(\d+)", pathlib.Path(path).parents[1].name)
        if number and (int(number[1]), int(number[2])) >= (3, 9):
            versions.append(((int(number[1]), int(number[2])), path))
    versions.sort()
    found += sorted({versions[0][1], versions[-1][1]}) if versions else []
    return found


# The recipe as docs/python.md gives it, run by the shell.
RECIPE = ("python3 -m venv \"$VENV\" && "
          "\"$VENV/bin/python\" -m pip install --no-index --quiet ./python")


@pytest.fixture
def tmp_path():
    with tempfile.TemporaryDirectory(prefix="qvlib-pip-") as folder:
        yield pathlib.Path(folder)


@pytest.mark.parametrize("python", interpreters())
def test_the_docs_pip_recipe_installs_the_package_offline(tmp_path, emulator, python):
    # A copy, since the presets test side by side.
    shutil.copytree(os.path.join(os.environ["QVLIB_SOURCE_DIR"], "python"), tmp_path / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "PIP_INDEX_URL", "PIP_FIND_LINKS")}
    environment.update(PATH=f"{os.path.dirname(python)}:{os.environ['PATH']}", VENV=str(venv),
                       PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run(["sh", "-c", RECIPE], env=environment, cwd=tmp_path, check=True, timeout=120)

    script = ("import os, sys, qvlib\n"
              "print(os.path.realpath(sys.base_prefix))\n"
              "print(qvlib.__file__)\n"
              "print(qvlib.__version__)\n"
              "print(os.path.exists(os.path.join(os.path.dirname(qvlib.__file__), 'py.typed')))\n"
              "print(qvlib.list_readers('QV8800'))\n")
    result = subprocess.run([str(venv / "bin" / "python"), "-B", "-c", script], env=environment,
                            cwd=tmp_path, capture_output=True, text=True, check=True)
    base, location, version, typed, readers = result.stdout.splitlines()
    assert base == os.path.realpath(os.path.dirname(os.path.dirname(python)))
    assert location.startswith(str(venv))
    assert version == os.environ["QVLIB_VERSION"]
    assert typed == "True"
    assert emulator.path("QV8800", "usb") in readers
    # The build wrote nothing into the source folder.
    assert sorted(path.name for path in (tmp_path / "python").iterdir()) == [
        "backend", "pyproject.toml", "qvlib"]
