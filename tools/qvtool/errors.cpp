#include "errors.h"

#include <cstdio>
#include <utility>

#include "qvlib.h"

namespace qvtool {

std::string FormatError(std::uint32_t code, std::string_view meaning) {
  char number[16];
  std::snprintf(number, sizeof number, code < 0x10000 ? "%u" : "0x%08X", unsigned{code});
  return std::string(DescribeError(code).name) + " (" + number + "): " + std::string(meaning);
}

LibraryError::LibraryError(std::string function, std::uint32_t code, std::string meaning,
                           std::vector<std::string> notes)
    : std::runtime_error(
          function +
          " failed: " + FormatError(code, meaning.empty() ? DescribeError(code).meaning : meaning)),
      function_(std::move(function)),
      code_(code),
      meaning_(meaning.empty() ? std::string(DescribeError(code).meaning) : std::move(meaning)),
      notes_(std::move(notes)) {}

namespace {
bool callTrace = false;
}  // namespace

void SetCallTrace(bool on) {
  callTrace = on;
}

bool CallTraceOn() {
  return callTrace;
}

void Check(std::uint32_t result, std::string_view function) {
  const std::uint32_t code = result == 0 ? QVLIB_GetLastError() : 0;
  if (callTrace) {
    std::fprintf(stderr, "qvtool: call %.*s: %s\n", static_cast<int>(function.size()),
                 function.data(), result != 0 ? "ok" : FormatError(code).c_str());
  }
  if (result == 0) throw LibraryError(std::string(function), code);
}

}  // namespace qvtool
