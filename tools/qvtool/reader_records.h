// SPDX-License-Identifier: MIT
// The reader's information record and serial number, decoded for printing.
#pragma once

#include "output.h"
#include "qvlib.h"
#include "reader.h"

namespace qvtool {

// path, transport and family of the open reader: the head of every subcommand's record.
Json ReaderSummary(const OpenReader& reader);

// model, version (bytes 8 and 9, little-endian) and the 14 bytes in hex.
Json DecodeReaderInfo(const ReaderInfo& info);

// The 16 bytes in hex, and as text when they are all printable.
Json DecodeSerialNo(const ReaderSerialNo& serial);

// Queries the open reader: path, family, transport, its information record and, for a QV8800,
// its serial number. Throws qv::Error when a query fails.
Json QueryReaderDetails(const OpenReader& reader);

}  // namespace qvtool
