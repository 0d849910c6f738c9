// SPDX-License-Identifier: MIT
// qvtool profile: measures what a reader's firmware chooses where the command set leaves it open,
// and writes it as a reader of the emulator's scenario format, so that qvemu replays the reader.
//
// Every step only reads: searches, activations, READ BINARY, Mifare authentication and reads,
// Type 2 page reads. Nothing is ever written to a card, its blocks or its trailers.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "command.h"
#include "errors.h"
#include "hex.h"
#include "output.h"
#include "outside_text.h"
#include "profile_steps.h"
#include "reader.h"

namespace qvtool {
namespace {

struct ProfileArguments {
  ReaderTarget target;
  std::string out;
  bool yes = false;
  int samples = 9;
};

void WriteProfile(const ProfileArguments& arguments, const Json& reader) {
  const Json scenario{{"readers", Json::array({reader})}};
  const std::string text = scenario.dump(2) + "\n";
  if (arguments.out.empty()) {
    std::cout << text;
    return;
  }
  std::ofstream out(arguments.out, std::ios::binary);
  out << text;
  if (!out.flush()) throw UsageError("cannot write the profile to " + arguments.out);
  std::cerr << "profile written to " << ForTerminal(arguments.out) << "\n";
}

int RunProfile(const ToolContext&, const ProfileArguments& arguments) {
  std::cerr << "qvtool profile only reads: it never writes a block, a page or a trailer of any "
               "card.\n";
  OpenReader reader(arguments.target);
  ProfilePrompter prompter(std::cin, std::cerr, arguments.yes);
  const Json profile = MeasureReader(reader, prompter, arguments.samples);
  reader.Close();
  WriteProfile(arguments, profile);
  return 0;
}

void AddProfileCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<ProfileArguments>();
  CLI::App* command = tool.add_subcommand(
      "profile", "Measure a reader's firmware choices and timing as a qvemu scenario (read-only)");
  AddReaderTarget(*command, arguments->target);
  command->add_option("--out,-o", arguments->out, "Write the profile to FILE (default: stdout)")
      ->option_text("FILE");
  command->add_flag("--yes,-y", arguments->yes,
                    "Do not wait at the prompts: measure with the cards in the field now");
  command->add_option("--samples", arguments->samples, "Round trips timed per command")
      ->check(CLI::Range(3, 1000))
      ->option_text("N");
  OnSelected(*command, context, arguments, RunProfile);
}

const RegisterCommand kProfileRegistration{"profile", AddProfileCommand};

}  // namespace
}  // namespace qvtool
