// SPDX-License-Identifier: MIT
// The QV7200 that the card and tag commands drive, opened through the C++ interface, and the
// helpers their command lines share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader.h"

namespace qvtool {

// Opens the QV7200 that `target` chooses and switches its field on (every close switches it
// off, and cards and tags answer only while it is on).
OpenReader OpenCardReader(ReaderTarget target);

// For a command with arguments of its own after PATH, the first `required` of them required:
// when the reader is chosen by -r (or by QVTOOL_READER, and a required argument is missing),
// the words shift one place, PATH's word becoming the first argument.
void TakeArgumentsFromPath(ReaderTarget& target, const std::vector<std::string*>& arguments,
                           std::size_t required);

// A number given in decimal or 0x-hex, from 0 to `maximum`; throws UsageError naming `what`.
std::uint32_t ParseNumber(std::string_view text, std::uint32_t maximum, std::string_view what);

// True when standard error is a terminal (a progress bar is drawn there only then).
bool ErrorStreamIsTerminal();

// Whether standard input is a terminal (not a pipe or a file).
bool InputIsTerminal();

}  // namespace qvtool
