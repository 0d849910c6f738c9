// SPDX-License-Identifier: MIT
// The QV7200's ISO 15693 commands: inventory, tag control, data control, block read and write
// (48 to 52) and the two raw exchanges (53, 54), all carried out on the tags in the field.
#pragma once

#include "firmware.h"

namespace qvemu {

void defineIso15693Commands(CommandTable& table);

}  // namespace qvemu
