// SPDX-License-Identifier: MIT
#include "card_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "errors.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvtool {

OpenReader OpenCardReader(ReaderTarget target) {
  target.family = Family::kQV7200;
  OpenReader reader(target);
  reader.SwitchRFFieldOn();
  return reader;
}

void TakeArgumentsFromPath(ReaderTarget& target, const std::vector<std::string*>& arguments,
                           std::size_t required) {
  if (arguments.empty() || target.path.empty() || !arguments.back()->empty()) return;
  // With -r the reader is chosen for sure; with QVTOOL_READER alone, or no choice at all (the one
  // attached reader then serves), a PATH may still be given, and the words are taken as
  // arguments only when the required ones fall short, and without a choice only when the word
  // names no reader.
  const std::size_t last = std::min(required, arguments.size()) - 1;
  if (target.reader.empty() && required > 0 && !arguments[last]->empty()) return;
  if (ReaderChoice(target).empty() && NamesReader(target.path)) return;
  for (std::size_t i = arguments.size() - 1; i > 0; --i) *arguments[i] = *arguments[i - 1];
  *arguments.front() = std::exchange(target.path, {});
}

std::uint32_t ParseNumber(std::string_view text, std::uint32_t maximum, std::string_view what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  const std::string_view allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  std::uint64_t value = 0;
  bool valid = !digits.empty() && digits.size() <= 10 &&
               digits.find_first_not_of(allowed) == std::string_view::npos;
  for (char digit : valid ? digits : std::string_view{}) {
    const int number = std::isdigit(static_cast<unsigned char>(digit))
                           ? digit - '0'
                           : std::tolower(static_cast<unsigned char>(digit)) - 'a' + 10;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(number);
  }
  valid = valid && value <= maximum;
  if (!valid) {
    throw UsageError(std::string(what) + " \"" + std::string(text) +
                     "\" is not a number from 0 to " + std::to_string(maximum));
  }
  return static_cast<std::uint32_t>(value);
}

namespace {
bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}
}  // namespace

bool ErrorStreamIsTerminal() {
  return IsTerminal(stderr);
}
bool InputIsTerminal() {
  return IsTerminal(stdin);
}

}  // namespace qvtool
