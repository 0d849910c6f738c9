// SPDX-License-Identifier: MIT
// qvtool info: a reader's information record and, for a QV8800, its serial number.
#include <CLI/CLI.hpp>

#include "command.h"
#include "reader.h"
#include "reader_records.h"

namespace qvtool {
namespace {

int RunInfo(const ToolContext& context, const ReaderTarget& target) {
  OpenReader reader(target);
  const Json details = QueryReaderDetails(reader);
  reader.Close();
  PrintRecord(context, details);
  return 0;
}

void AddInfoCommand(CLI::App& tool, ToolContext& context) {
  AddReaderCommand(tool, context, "info", "Show a reader's information and serial number", RunInfo);
}

const RegisterCommand kInfoRegistration{"info", AddInfoCommand};

}  // namespace
}  // namespace qvtool
