// SPDX-License-Identifier: MIT
#include "cards/card.h"

#include <fstream>
#include <stdexcept>

namespace qvemu {

void Card::saveImage(const std::string&) const {
  throw std::runtime_error("this card keeps no memory image");
}

void Card::writeImageFile(const std::string& path, std::span<const std::uint8_t> memory) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(memory.data()),
            static_cast<std::streamsize>(memory.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qvemu
