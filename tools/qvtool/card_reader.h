// The QV7200 that the card and tag commands drive, opened through the C++ interface, and the
// helpers their command lines share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "qvlib.hpp"
#include "reader.h"

namespace qvtool {

// An open QV7200 and the path it was opened by.
struct CardReader {
  qv::Reader reader;
  std::string path;
};

// Opens the QV7200 that `target` chooses and switches its field on (every close switches it
// off, and cards and tags answer only while it is on). A failed open is reported with the
// notes of `qvtool info`.
CardReader OpenCardReader(const ReaderTarget& target);

// path and transport of the reader: the head of each card command's record.
Json CardReaderSummary(const CardReader& reader);

// For a command with arguments of its own after PATH, the first `required` of them required:
// when the reader is chosen by -r (or by QVTOOL_READER, and a required argument is missing),
// the words shift one place, PATH's word becoming the first argument.
void TakeArgumentsFromPath(ReaderTarget& target, const std::vector<std::string*>& arguments,
                           std::size_t required);

// A number given in decimal or 0x-hex, from 0 to `maximum`; throws UsageError naming `what`.
std::uint32_t ParseNumber(std::string_view text, std::uint32_t maximum, std::string_view what);

// Bytes given in hex ("00A4 0400", "00:a4:04:00"); throws UsageError naming `what` when the
// text has a character that is not a hex digit, space or colon, or an odd number of digits.
std::vector<std::uint8_t> ParseHexArgument(std::string_view text, std::string_view what);

// True when standard error is a terminal (a progress bar is drawn there only then).
bool ErrorStreamIsTerminal();

}  // namespace qvtool
