// SPDX-License-Identifier: MIT
#include "cards/card.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvemu {

// Card kinds that do not override this refuse to save by throwing.
void Card::saveImage(const std::string&) const {
  throw std::runtime_error("this card keeps no memory image");
}

std::vector<std::uint8_t> Card::readImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the memory image " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Card::writeImageFile(const std::string& path, std::span<const std::uint8_t> memory) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(memory.data()),
            static_cast<std::streamsize>(memory.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qvemu
