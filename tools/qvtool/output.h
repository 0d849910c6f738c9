// SPDX-License-Identifier: MIT
// How subcommands print results: one JSON document for scripts (--json), or aligned
// "field  value" lines for people.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "qvlib.hpp"

namespace qvtool {

using Json = nlohmann::ordered_json;

// Prints `record` as indented JSON with --json, otherwise one line a field, the names aligned
// and underscores shown as spaces; nested records are indented below their field.
void PrintRecord(const ToolContext& context, const Json& record);

// A failed library call as the --json error object: function, code, name, message and the
// notes, when there are any.
Json ErrorRecord(const qv::Error& error);

// Prints `record` as one line of JSON (a stream of events, one a line).
void PrintJsonLine(const Json& record);

}  // namespace qvtool
