// qvtool: every operation of the reader library from the shell.
#include <CLI/CLI.hpp>
#include <iostream>

#include "command.h"
#include "errors.h"
#include "output.h"

namespace {

// Exit statuses: 0 success, 1 a library call failed, 2 a bad command line.
constexpr int kLibraryFailure = 1;
constexpr int kUsageError = 2;

void ReportFailure(const qvtool::ToolContext& context, const qvtool::LibraryError& error) {
  if (context.json) {
    const qvtool::ErrorDescription description = qvtool::DescribeError(error.code());
    qvtool::PrintRecord(context, {{"error",
                                   {{"function", error.function()},
                                    {"code", error.code()},
                                    {"name", description.name},
                                    {"message", description.meaning}}}});
    return;
  }
  std::cerr << "qvtool: " << error.what() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  qvtool::ToolContext context;
  CLI::App tool{"qvtool - drive QV7200 and QV8800 contactless readers", "qvtool"};
  tool.set_version_flag("--version", QVTOOL_VERSION);
  tool.add_flag("--json", context.json, "Print machine-readable JSON");
  tool.require_subcommand(1);
  tool.fallthrough();
  qvtool::AddRegisteredCommands(tool, context);
  try {
    tool.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return tool.exit(error) == 0 ? 0 : kUsageError;
  }
  try {
    return context.action();
  } catch (const qvtool::LibraryError& error) {
    ReportFailure(context, error);
    return kLibraryFailure;
  }
}
