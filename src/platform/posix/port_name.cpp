#include <cctype>
#include <cstring>

#include "platform/platform.h"

namespace qv::platform {

// The Linux counterpart of the "COM" prefix: a terminal name "tty" followed by something (the
// bare "tty" is the controlling terminal, not a port), or a pseudo-terminal "pts/N" of a driver's
// virtual serial port. Compared case-sensitively, as the Windows test is.
bool IsSerialPortName(const char* name, std::size_t length) {
  if (name == nullptr) return false;
  if (length > 3 && std::strncmp(name, "tty", 3) == 0) return true;
  return length > 4 && std::strncmp(name, "pts/", 4) == 0 &&
         std::isdigit(static_cast<unsigned char>(name[4])) != 0;
}

}  // namespace qv::platform
