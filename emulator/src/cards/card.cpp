// SPDX-License-Identifier: MIT
#include "cards/card.h"

#include <stdexcept>

namespace qvemu {

// Card kinds that do not override this refuse to save by throwing.
void Card::saveImage(const std::string&) const {
  throw std::runtime_error("this card keeps no memory image");
}

}  // namespace qvemu
