#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks an import library for Microsoft's linker against the export table.

    check_import_lib.py EXPORTS_TXT QVLIB.lib x64|x86

Every export of the table must be imported from QVLIB.dll by its undecorated name with its
ordinal as the hint: on x64 under the plain name (symbol QV7200_OpenReader, name type "name"); on
x86 under the __stdcall decoration an MSVC compiler gives (symbol _QV7200_OpenReader@4, name
type "undecorate", which imports QV7200_OpenReader). Nothing else may be imported.
"""
import struct
import sys

IMPORT_NAME = 1
IMPORT_NAME_UNDECORATE = 3
MACHINES = {"x64": 0x8664, "x86": 0x14C}


def archive_members(data):
    """Yields the body of each member of an ar archive."""
    at = 8  # "!<arch>\n"
    while at + 60 <= len(data):
        size = int(data[at + 48 : at + 58].decode().strip())
        yield data[at + 60 : at + 60 + size]
        at += 60 + size + (size & 1)


def short_imports(data):
    """Yields (machine, hint, name type, symbol, dll) of each short import member."""
    for body in archive_members(data):
        sig1, sig2, _version, machine = struct.unpack_from("<HHHH", body, 0)
        if sig1 != 0 or sig2 != 0xFFFF:
            continue  # the import descriptor and its terminators
        hint, kind = struct.unpack_from("<HH", body, 16)
        symbol, dll = body[20:].split(b"\0")[:2]
        yield machine, hint, (kind >> 2) & 7, symbol.decode(), dll.decode()


def expected(exports_txt, width):
    table = {}
    for line in open(exports_txt):
        fields = line.split()
        if not fields or not fields[0].isdigit():
            continue
        ordinal, name, args = int(fields[0]), fields[1], int(fields[2])
        if width == "x86":
            table[f"_{name}@{args * 4}"] = (ordinal, IMPORT_NAME_UNDECORATE)
        else:
            table[name] = (ordinal, IMPORT_NAME)
    return table


def main():
    exports_txt, library, width = sys.argv[1:4]
    want = expected(exports_txt, width)
    problems = []
    seen = set()
    for machine, hint, kind, symbol, dll in short_imports(open(library, "rb").read()):
        seen.add(symbol)
        if symbol not in want:
            problems.append(f"{symbol}: not in the export table")
            continue
        if (hint, kind) != want[symbol]:
            problems.append(f"{symbol}: hint {hint}, name type {kind}; want {want[symbol]}")
        if machine != MACHINES[width] or dll != "QVLIB.dll":
            problems.append(f"{symbol}: machine {machine:#x}, DLL {dll}")
    problems += [f"{symbol}: missing" for symbol in sorted(set(want) - seen)]
    for problem in problems:
        print(f"{library}: {problem}")
    if problems:
        return 1
    print(f"{library}: the {len(want)} exports, by name with their ordinals as hints ({width})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
