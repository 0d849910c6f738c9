// SPDX-License-Identifier: MIT
// The subcommand registry: each subcommand file registers a function that adds its
// subcommands to the tool, so that a new group of commands is a new file.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "exit_status.h"

namespace qvtool {

// What every subcommand shares: the global options, and the action the parsed command line
// selected, run after parsing so that global options given after the subcommand count too.
struct ToolContext {
  bool json = false;
  // -v: the library calls made (and, in the demo, the emulator's frame trace) on standard error.
  bool verbose = false;
  // Returns the exit status; throws qv::Error for a failed library call.
  std::function<int()> action;
};

using CommandSetup = void (*)(CLI::App& tool, ToolContext& context);

// A registration at namespace scope in a subcommand's file:
//   const qvtool::RegisterCommand kInfoRegistration{"info", AddInfoCommand};
// The name is the group's own: the tool is compiled in batches of files, which share one
// anonymous namespace.
struct RegisterCommand {
  RegisterCommand(std::string_view name, CommandSetup setup);
};

// Makes `run` with the parsed `arguments` the tool's action when `command` is on the command
// line.
template <typename Arguments>
void OnSelected(CLI::App& command, ToolContext& context, std::shared_ptr<Arguments> arguments,
                int (*run)(const ToolContext&, const Arguments&)) {
  command.callback([&context, arguments, run] {
    context.action = [&context, arguments, run] { return run(context, *arguments); };
  });
}

// Adds every registered subcommand to `tool`, in the order of their names.
void AddRegisteredCommands(CLI::App& tool, ToolContext& context);

}  // namespace qvtool
