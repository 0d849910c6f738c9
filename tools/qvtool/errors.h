// Naming and explaining the library's error codes, and the failure that carries one out of a
// subcommand.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvlib.hpp"

namespace qvtool {

// The library's names and meanings of its codes; unknown ones get the name "UNKNOWN_ERROR".
// "NAME (code): meaning", the code in decimal below 0x10000 and in hex above, as Win32 writes
// them.
using qv::DescribeError;
using qv::ErrorDescription;
using qv::FormatError;

// "NAME (code): `meaning`", for a failure whose cause is known better than the code says.
std::string FormatError(std::uint32_t code, std::string_view meaning);

// A library call that failed, with the last-error code it left and, where the tool can tell,
// notes on why and what to try.
class LibraryError : public std::runtime_error {
 public:
  LibraryError(std::string function, std::uint32_t code, std::string meaning = {},
               std::vector<std::string> notes = {});
  const std::string& function() const { return function_; }
  std::uint32_t code() const { return code_; }
  // What the code means here: the table's meaning unless the failure told more.
  const std::string& meaning() const { return meaning_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::string function_;
  std::uint32_t code_;
  std::string meaning_;
  std::vector<std::string> notes_;
};

// A command line that names something the tool cannot use (a reader index beyond the listing,
// no reader at all): reported as a usage error.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With the trace on, each library call that Check sees is written to standard error with its
// result, so that -v shows what the tool asked of the library.
void SetCallTrace(bool on);
bool CallTraceOn();

// Throws a LibraryError with the calling thread's last-error code when `result` is 0.
void Check(std::uint32_t result, std::string_view function);

}  // namespace qvtool
