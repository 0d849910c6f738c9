// SPDX-License-Identifier: MIT
#include "uri_argument.h"

#include <string>

#include "errors.h"
#include "hex.h"
#include "outside_text.h"

namespace qvtool {
namespace {

constexpr std::string_view kUriPunctuation = "-._~:/?#[]@!$&'()*+,;=";

bool UriCharacter(char c) {
  const bool letterOrDigit =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return letterOrDigit || kUriPunctuation.find(c) != std::string_view::npos;
}

}  // namespace

void CheckUriArgument(std::string_view uri) {
  if (!IsValidUtf8(uri)) throw UsageError("--uri \"" + ForTerminal(uri) + "\" is not valid UTF-8");
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '%' && i + 2 < uri.size() && HexDigitValue(uri[i + 1]) >= 0 &&
        HexDigitValue(uri[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    if (UriCharacter(c)) continue;
    throw UsageError(
        "--uri \"" + ForTerminal(uri) + "\": character " + std::to_string(i + 1) +
        (c == '%' ? " is a '%' without two hex digits after it" : " may not stand in a URI") +
        "; percent-encode it (a space is %20, \"é\" is %C3%A9)");
  }
}

}  // namespace qvtool
