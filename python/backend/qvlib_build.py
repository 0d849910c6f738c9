# SPDX-License-Identifier: MIT
"""The package's build backend (PEP 517 and PEP 660), standard library only.

pip builds the package with it from the checkout with whichever Python runs pip, offline and
without setuptools or wheel: pyproject.toml asks for no build requirements, so pip's isolated
build environment needs nothing from an index. The package is pure Python, so a wheel is a zip
of the package's files and its metadata.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "qvlib"
_SUMMARY = "QV7200 and QV8800 contactless readers from Python, over the QVLIB library"
_CLASSIFIERS = (
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Typing :: Typed",
)
_TAG = "py3-none-any"


def _version() -> str:
    """The package's own __version__, its one home."""
    text = (_ROOT / _PACKAGE / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if found is None:
        raise RuntimeError("qvlib/__init__.py sets no __version__")
    return found.group(1)


def _metadata() -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {_PACKAGE}", f"Version: {_version()}",
             f"Summary: {_SUMMARY}", "License: MIT", "Requires-Python: >=3.9"]
    lines += [f"Classifier: {classifier}" for classifier in _CLASSIFIERS]
    return "\n".join(lines) + "\n"


def _package_files() -> List[Tuple[str, bytes]]:
    """The package's modules and py.typed, by their path in the wheel."""
    folder = _ROOT / _PACKAGE
    files = sorted(path for path in folder.iterdir()
                   if path.suffix == ".py" or path.name == "py.typed")
    return [(f"{_PACKAGE}/{path.name}", path.read_bytes()) for path in files]


def _dist_info() -> str:
    return f"{_PACKAGE}-{_version()}.dist-info"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    info = _dist_info()
    wheel = f"Wheel-Version: 1.0\nGenerator: qvlib_build\nRoot-Is-Purelib: true\nTag: {_TAG}\n"
    files = files + [(f"{info}/METADATA", _metadata().encode()),
                     (f"{info}/WHEEL", wheel.encode())]
    record = [_record_line(name, data) for name, data in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    name = f"{_PACKAGE}-{_version()}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files:
            archive.writestr(path, data)
    return name


def _no_requirements(config_settings: Optional[Dict[str, object]] = None) -> List[str]:
    return []


get_requires_for_build_wheel = get_requires_for_build_sdist = _no_requirements
get_requires_for_build_editable = _no_requirements


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, object]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, object]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose .pth file puts the checkout's python/ folder on sys.path."""
    return _write_wheel(wheel_directory, [(f"_{_PACKAGE}_editable.pth", f"{_ROOT}\n".encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, object]] = None) -> str:
    base = f"{_PACKAGE}-{_version()}"
    files = [(name, data) for name, data in _package_files()]
    files += [("pyproject.toml", (_ROOT / "pyproject.toml").read_bytes()),
              ("backend/qvlib_build.py", Path(__file__).read_bytes()),
              ("PKG-INFO", _metadata().encode())]
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as archive:
        for path, data in files:
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size = len(data)
            entry.mode = 0o644
            archive.addfile(entry, io.BytesIO(data))
    return name
