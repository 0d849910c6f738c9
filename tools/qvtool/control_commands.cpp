// SPDX-License-Identifier: MIT
// qvtool rf and qvtool powerdown: the reader's RF field and its power-down mode.
#include <CLI/CLI.hpp>
#include <memory>

#include "command.h"
#include "errors.h"
#include "output.h"
#include "reader.h"
#include "reader_records.h"

namespace qvtool {
namespace {

struct RFArguments {
  ReaderTarget target;
  std::string state;
};

int RunRF(const ToolContext& context, const RFArguments& given) {
  RFArguments arguments = given;
  TakeArgumentFromPath(arguments.target, arguments.state);
  if (arguments.state != "on" && arguments.state != "off") {
    throw UsageError("rf: give the state on or off" + (arguments.state.empty()
                                                           ? std::string()
                                                           : ", not \"" + arguments.state + "\""));
  }
  OpenReader reader(arguments.target);
  reader->SwitchRFField(arguments.state == "on");
  // Closing a reader switches its field off, so "on" lasts only until the tool exits; it
  // still shows that the reader takes the command.
  reader.Close();
  Json record = ReaderSummary(reader);
  record["rf_field"] = arguments.state;
  PrintRecord(context, record);
  return 0;
}

int RunPowerDown(const ToolContext& context, const ReaderTarget& target) {
  OpenReader reader(target);
  reader->EnterPowerDown();
  reader.Close();
  Json record = ReaderSummary(reader);
  record["power_down"] = true;
  PrintRecord(context, record);
  return 0;
}

void AddRFCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<RFArguments>();
  CLI::App* command = tool.add_subcommand(
      "rf", "Switch a reader's RF field on or off (closing the reader switches it off again)");
  AddReaderTarget(*command, arguments->target);
  command->add_option("state", arguments->state, "on or off");
  OnSelected(*command, context, arguments, RunRF);
}

void AddPowerDownCommand(CLI::App& tool, ToolContext& context) {
  AddReaderCommand(tool, context, "powerdown", "Send a reader into power-down", RunPowerDown);
}

const RegisterCommand kRFRegistration{"rf", AddRFCommand};
const RegisterCommand kPowerDownRegistration{"powerdown", AddPowerDownCommand};

}  // namespace
}  // namespace qvtool
