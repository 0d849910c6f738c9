# SPDX-License-Identifier: MIT
"""Checks the Python package's prototypes of the C functions against the library's export table:
every export has a prototype of as many arguments as the table gives it (all of them 32-bit
slots: handles, pointers and uint32_t), and nothing else has one but the last-error pair that
only the Linux library exports.

    prototypes_check.py EXPORTS    exit 1, saying what differs, when the two disagree"""

import sys

from qvlib import _native

# Exported beside the table on Linux only (on Windows the header names GetLastError and
# SetLastError instead), so the table leaves them out.
_OUTSIDE_THE_TABLE = {"QVLIB_GetLastError", "QVLIB_SetLastError"}


def export_table(path: str) -> dict[str, int]:
    """name: argument count, from the lines "ordinal name argument-count" of the table."""
    table = {}
    with open(path) as lines:
        for line in lines:
            if line[:1].isdigit():
                _, name, arguments = line.split()
                table[name] = int(arguments)
    return table


def differences(table: dict[str, int], prototypes: dict[str, int]) -> list[str]:
    found = []
    for name in sorted(table.keys() - prototypes.keys()):
        found.append(f"{name} is exported but has no prototype")
    for name in sorted(prototypes.keys() - table.keys() - _OUTSIDE_THE_TABLE):
        found.append(f"{name} has a prototype but is not in the export table")
    for name in sorted(table.keys() & prototypes.keys()):
        if table[name] != prototypes[name]:
            found.append(f"{name} takes {table[name]} arguments, its prototype "
                         f"{prototypes[name]}")
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: prototypes_check.py EXPORTS", file=sys.stderr)
        return 2
    prototypes = {name: len(arguments)
                  for name, (_, arguments) in _native._PROTOTYPES.items()}
    found = differences(export_table(sys.argv[1]), prototypes)
    for line in found:
        print(f"python/qvlib/_native.py: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
