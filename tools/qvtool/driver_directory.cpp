// SPDX-License-Identifier: MIT
#include "driver_directory.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace qvtool {
#if !defined(_WIN32)
namespace {

// The variable's value, or "" when it is unset or empty (the library ignores an empty one).
std::string Variable(const char* name) {
  // getenv returns null for an unset variable, and building a std::string from null is undefined,
  // so null has to become "" here.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace
#endif

// The first branch that matches wins, and its second field records the reason that
// DriverDirectoryText later prints in parentheses.
std::optional<DriverDirectory> SearchedDriverDirectory() {
#if defined(_WIN32)
  return std::nullopt;
#else
  // The value is used exactly as given, with no "/qvlib" added, and XDG_RUNTIME_DIR is then not
  // looked at.
  if (const std::string dir = Variable("QVLIB_DRIVER_DIR"); !dir.empty())
    return DriverDirectory{dir, "QVLIB_DRIVER_DIR"};
  // The runtime directory is shared with other programs, hence the subdirectory: /run/user/1000
  // gives /run/user/1000/qvlib.
  if (const std::string runtime = Variable("XDG_RUNTIME_DIR"); !runtime.empty())
    return DriverDirectory{runtime + "/qvlib",
                           "XDG_RUNTIME_DIR/qvlib; QVLIB_DRIVER_DIR is not set"};
  // /tmp is common to all users, so the user ID keeps their directories apart: user 1000 gets
  // /tmp/qvlib-1000.
  return DriverDirectory{"/tmp/qvlib-" + std::to_string(getuid()),
                         "the default: neither QVLIB_DRIVER_DIR nor XDG_RUNTIME_DIR is set"};
#endif
}

std::string DriverDirectoryText() {
  const std::optional<DriverDirectory> directory = SearchedDriverDirectory();
  // The empty text stands for "no directory"; NothingListedNote tests for it to choose its
  // wording.
  if (!directory) return {};
  return "the driver directory " + directory->path + " (" + directory->chosenBy + ")";
}

std::string NothingListedNote() {
  const std::string directory = DriverDirectoryText();
  if (directory.empty()) return "no USB reader is present and no serial port answered";
  return "no reader is registered in " + directory +
         "; an emulator or driver started with another driver directory is not seen (give both "
         "the same QVLIB_DRIVER_DIR), and no serial port answered";
}

}  // namespace qvtool
