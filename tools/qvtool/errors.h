// Naming and explaining the library's error codes, and the failure that carries one out of a
// subcommand.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvtool {

struct ErrorDescription {
  std::uint32_t code;
  std::string_view name;
  std::string_view meaning;
};

// The description of `code`; codes the tables do not know get the name "UNKNOWN_ERROR".
ErrorDescription DescribeError(std::uint32_t code);

// "NAME (code): meaning", the code in decimal below 0x10000 and in hex above, as Win32 writes
// them.
std::string FormatError(std::uint32_t code);

// A library call that failed, with the last-error code it left.
class LibraryError : public std::runtime_error {
 public:
  LibraryError(std::string function, std::uint32_t code);
  const std::string& function() const { return function_; }
  std::uint32_t code() const { return code_; }

 private:
  std::string function_;
  std::uint32_t code_;
};

// Throws a LibraryError with the calling thread's last-error code when `result` is 0.
void Check(std::uint32_t result, std::string_view function);

}  // namespace qvtool
