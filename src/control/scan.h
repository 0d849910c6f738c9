// SPDX-License-Identifier: MIT
// Card-presence scanning: start and stop, for both families.
#pragma once

#include <cstdint>

#include "qvlib.h"
#include "reader/family.h"

namespace qv {

class Reader;

// Tells the reader to scan (command 3 in the family's form) and starts a new scan thread with
// `callback`, ending a running one first. A refused command leaves a running scan as it was.
std::uint32_t ScanCard(Reader& reader, Family family, std::uint32_t scanArg1,
                       std::uint32_t scanArg2, ScanCallback callback);
// Ends the scan thread if one runs, then tells the reader to stop (command 4) in any case.
std::uint32_t StopScanCard(Reader& reader);

}  // namespace qv
