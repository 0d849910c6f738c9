// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <iostream>

#include "errors.h"
#include "outside_text.h"

namespace qvtool {
namespace {

// Turns JSON records into text on standard output. PrintRecord either dumps the whole record as
// JSON or hands it to PrintFields, which recurses into nested objects and uses ValueText to
// flatten whatever must fit on one line. ErrorRecord only builds a record and leaves the printing
// to its caller.
std::string FieldLabel(const std::string& key) {
  std::string label = key;
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

// JSON that any terminal shows as it is: every character past ASCII escaped (\u0085, \u202E),
// and bytes that are not UTF-8, which no record should hold, replaced rather than thrown over.
std::string JsonText(const Json& record, int indent) {
  return record.dump(indent, ' ', true, Json::error_handler_t::replace);
}

std::string ValueText(const Json& value) {
  if (value.is_string()) return ForTerminal(value.get<std::string>());
  if (value.is_object()) {
    std::string text;
    for (const auto& [key, field] : value.items())
      text += (text.empty() ? "" : ", ") + FieldLabel(key) + " " + ValueText(field);
    return text;
  }
  if (value.is_array()) {
    std::string text;
    for (const Json& item : value) text += (text.empty() ? "" : ", ") + ValueText(item);
    return text;
  }
  return JsonText(value, -1);
}

void PrintFields(const Json& record, int indent) {
  std::size_t width = 0;
  for (const auto& [key, value] : record.items()) width = std::max(width, key.size());
  for (const auto& [key, value] : record.items()) {
    std::string label = ForTerminal(FieldLabel(key));
    std::cout << std::string(indent, ' ') << label;
    if (value.is_object()) {
      std::cout << '\n';
      PrintFields(value, indent + 2);
      continue;
    }
    std::cout << std::string(width - label.size() + 2, ' ');
    // A list of records: one line a record, each under the first.
    if (value.is_array() && !value.empty() && value.front().is_object()) {
      const std::string column(static_cast<std::size_t>(indent) + width + 2, ' ');
      for (std::size_t i = 0; i < value.size(); ++i)
        std::cout << (i == 0 ? "" : column) << ValueText(value[i]) << '\n';
      continue;
    }
    std::cout << ValueText(value) << '\n';
  }
}

}  // namespace

void PrintRecord(const ToolContext& context, const Json& record) {
  if (context.json) {
    std::cout << JsonText(record, 2) << '\n';
    return;
  }
  PrintFields(record, 0);
}

Json ErrorRecord(const qv::Error& error) {
  Json record{{"function", error.function()},
              {"code", error.code()},
              {"name", error.name()},
              {"message", MeaningOf(error)}};
  if (const std::vector<std::string> notes = NotesOf(error); !notes.empty()) {
    record["notes"] = notes;
  }
  return record;
}

void PrintJsonLine(const Json& record) {
  std::cout << JsonText(record, -1) << std::endl;
}

}  // namespace qvtool
