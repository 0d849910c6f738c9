// SPDX-License-Identifier: MIT
// One enumeration of the attached readers into a work area.
#pragma once

#include "discovery/reader_list.h"
#include "reader/family.h"

namespace qv {

// Appends to `list` every present device of the reader's USB driver, unopened, then every serial
// port on which a reader of `family` answers the family's open.
void EnumerateReaders(Family family, ReaderList& list);

}  // namespace qv
