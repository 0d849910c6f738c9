// SPDX-License-Identifier: MIT
// The driver directory that the library searches for USB readers on this system, and what chose
// it, so that "no reader found" can say where the tool looked.
#pragma once

#include <optional>
#include <string>

namespace qvtool {

struct DriverDirectory {
  std::string path;
  std::string chosenBy;  // "QVLIB_DRIVER_DIR", "XDG_RUNTIME_DIR/qvlib", ...
};

// The directory the library reads, chosen as it chooses it: $QVLIB_DRIVER_DIR, else
// $XDG_RUNTIME_DIR/qvlib, else /tmp/qvlib-UID. None where the USB driver is the system's own
// (Windows).
std::optional<DriverDirectory> SearchedDriverDirectory();

// "the driver directory /run/user/1000/qvlib (from XDG_RUNTIME_DIR)"; "" where there is none.
std::string DriverDirectoryText();

// What is true when no reader is listed: "no reader is registered in DIR (...); an emulator or
// driver started with another driver directory is not seen (give both the same
// QVLIB_DRIVER_DIR), and no serial port answered".
std::string NothingListedNote();

}  // namespace qvtool
