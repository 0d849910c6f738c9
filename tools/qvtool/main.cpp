// SPDX-License-Identifier: MIT
// qvtool: every operation of the reader library from the shell.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>

#include "command.h"
#include "errors.h"
#include "exit_status.h"
#include "output.h"
#include "outside_text.h"
#include "qvlib.h"

namespace {

using qvtool::kUsageError;

constexpr const char* kExitStatuses =
    "Exit statuses:\n"
    "  0  success\n"
    "  1  a library call failed (its error's name, code and meaning are printed)\n"
    "  2  the command line was not understood, or chose no usable reader\n"
    "  3  scan or watch --count: the time-out came before the count was reached\n"
    "  4  no card or tag present (SCARD_E_NO_SMARTCARD), or watch --wait timed out\n"
    "  5  apdu: a response did not match its expected status word or pattern\n"
    "  6  mifare dump or restore: some sectors were left out (the summary lists them)\n"
    "  7  ndef: the tag's content was refused (not NDEF, malformed, read-only, too large)\n"
    "  8  qvtool itself failed: out of memory, or an unexpected fault (the message says which)\n"
    "Environment: QVTOOL_READER, the default for -r; QVLIB_DRIVER_DIR, the driver directory.";

void ReportFailure(const qvtool::ToolContext& context, const qv::Error& error) {
  if (context.json) {
    qvtool::PrintRecord(context, {{"error", qvtool::ErrorRecord(error)}});
    return;
  }
  std::cerr << "qvtool: " << qvtool::ForTerminal(error.what()) << '\n';
  for (const std::string& note : qvtool::NotesOf(error))
    std::cerr << "qvtool: " << qvtool::ForTerminal(note) << '\n';
}

void ReportUsageError(const qvtool::ToolContext& context, const std::string& message) {
  if (context.json) {
    qvtool::PrintRecord(context, {{"error", {{"usage", true}, {"message", message}}}});
    return;
  }
  std::cerr << "qvtool: " << qvtool::ForTerminal(message)
            << "\nRun with --help for more information.\n";
}

// A fault of the tool itself, with nothing more to print than what it was. Printing may fail
// again (out of memory): then the exit status alone tells.
int ReportToolFailure(const qvtool::ToolContext& context, const std::string& message) {
  try {
    if (context.json) {
      qvtool::PrintRecord(context, {{"error", {{"tool", true}, {"message", message}}}});
    } else {
      std::cerr << "qvtool: " << qvtool::ForTerminal(message) << '\n';
    }
  } catch (const std::exception&) {
  }
  return qvtool::kToolFailure;
}

// The deepest subcommand that the command line selected, or `tool` itself.
const CLI::App* SelectedCommand(const CLI::App& tool) {
  const CLI::App* command = &tool;
  for (auto selected = command->get_subcommands(); !selected.empty();
       selected = command->get_subcommands()) {
    command = selected.front();
  }
  return command;
}

// "unknown command "x"; the commands are: a, b" where a group's command was missing or wrong;
// CLI11's own message otherwise.
std::string UsageMessage(const CLI::App& tool, const CLI::ParseError& error) {
  const CLI::App* command = SelectedCommand(tool);
  const auto subcommands = command->get_subcommands({});
  if (subcommands.empty()) return error.what();
  std::string names;
  for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : ", ") + sub->get_name();
  const std::string group = command == &tool ? "" : command->get_name() + " ";
  // A group passes the words it does not know up to the tool.
  auto extras = command->remaining();
  if (extras.empty()) extras = tool.remaining();
  if (!extras.empty()) {
    return "unknown command \"" + group + extras.front() + "\"; the " + group +
           "commands are: " + names;
  }
  return "no " + group + "command given; the " + group + "commands are: " + names;
}

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--json" || argument == "-j") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qvtool::ToolContext context;
  CLI::App tool{"qvtool - drive QV7200 and QV8800 contactless readers", "qvtool"};
  tool.set_version_flag("-V,--version", QVTOOL_VERSION);
  tool.add_flag("-j,--json", context.json, "Print machine-readable JSON");
  tool.add_flag("-v,--verbose", context.verbose,
                "Show each library call and its result, and every frame to and from the "
                "reader (QVLIB_TRACE), on standard error");
  tool.footer(kExitStatuses);
  tool.require_subcommand(1);
  tool.fallthrough();
  qvtool::AddRegisteredCommands(tool, context);
  try {
    tool.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return tool.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return tool.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return tool.exit(version);
  } catch (const CLI::ParseError& error) {
    context.json = context.json || JsonAsked(argc, argv);
    ReportUsageError(context, UsageMessage(tool, error));
    return kUsageError;
  }
  qvtool::SetCallTrace(context.verbose);
  try {
    return context.action();
  } catch (const qv::Error& error) {
    ReportFailure(context, error);
    return qvtool::ExitStatusOf(error);
  } catch (const qvtool::UsageError& error) {
    ReportUsageError(context, error.what());
    return kUsageError;
  } catch (const std::bad_alloc&) {
    return ReportToolFailure(context, "out of memory");
  } catch (const std::exception& error) {
    return ReportToolFailure(context, std::string("unexpected fault: ") + error.what());
  }
}
