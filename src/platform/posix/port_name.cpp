// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace qv::platform {

// The Linux counterpart of the "COM" prefix. Any terminal below /dev is a serial port here
// (ttyUSB0, ttyACM0, rfcomm0, pts/3, ...), so a name qualifies when it stays below /dev: not
// empty, not absolute, no ".." component. The bare "tty" is the controlling terminal, not a port.
bool IsSerialPortName(const char* name, std::size_t length) {
  if (name == nullptr || length == 0 || name[0] == '/') return false;
  const std::string_view text(name, length);
  if (text == "tty") return false;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qv::platform
