// SPDX-License-Identifier: MIT
#include "command.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qvtool {
namespace {

using Registration = std::pair<std::string_view, CommandSetup>;

// A function-local table, so that registrations in other files' static initialisers find it
// constructed whatever order the files are initialised in.
std::vector<Registration>& Registrations() {
  static std::vector<Registration> registrations;
  return registrations;
}

}  // namespace

RegisterCommand::RegisterCommand(std::string_view name, CommandSetup setup) {
  Registrations().emplace_back(name, setup);
}

void AddRegisteredCommands(CLI::App& tool, ToolContext& context) {
  std::vector<Registration> sorted = Registrations();
  std::sort(sorted.begin(), sorted.end(),
            [](const Registration& a, const Registration& b) { return a.first < b.first; });
  for (const auto& [name, setup] : sorted) setup(tool, context);
}

}  // namespace qvtool
