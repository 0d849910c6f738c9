// qvtool qtag full|band|result: the QV8800's Qtag queries (with the RF field switched on),
// their data in hex.
#include <CLI/CLI.hpp>
#include <memory>
#include <span>

#include "command.h"
#include "errors.h"
#include "hex.h"
#include "output.h"
#include "reader.h"
#include "reader_records.h"

namespace qvtool {
namespace {

struct QtagArguments {
  std::string path;
  std::uint32_t band = 0;
};

// A reply holds at most 256 data bytes, so this buffer always takes the whole of it.
constexpr std::uint32_t kReplyCapacity = 256;

// Opens the QV8800 at `path`, runs `query` into a full-size buffer and prints the data.
template <typename Query>
int RunQuery(const ToolContext& context, const std::string& path, std::string_view exportName,
             Query&& query) {
  OpenReader reader({path, Family::kQV8800});
  reader.SwitchRFFieldOn();
  std::uint8_t data[kReplyCapacity];
  std::uint32_t length = sizeof data;
  Check(query(reader.handle(), data, &length), exportName);
  reader.Close();
  Json record = ReaderSummary(reader);
  record["length"] = length;
  record["data"] = ToHex(std::span(data, length));
  PrintRecord(context, record);
  return 0;
}

int RunFullBand(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(context, arguments.path, "QV8800_GetQtagFullBand", QV8800_GetQtagFullBand);
}

int RunSingleBand(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(
      context, arguments.path, "QV8800_GetQtagSingleBand",
      [band = arguments.band](QVReaderHandle reader, std::uint8_t* data, std::uint32_t* length) {
        return QV8800_GetQtagSingleBand(reader, band, data, length);
      });
}

int RunScanResult(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(context, arguments.path, "QV8800_GetScanResult", QV8800_GetScanResult);
}

CLI::App* AddQuery(CLI::App& group, ToolContext& context,
                   const std::shared_ptr<QtagArguments>& arguments, const char* name,
                   const char* description, int (*run)(const ToolContext&, const QtagArguments&)) {
  CLI::App* command = group.add_subcommand(name, description);
  command->add_option("path", arguments->path, "Device path of a QV8800 reader")->required();
  OnSelected(*command, context, arguments, run);
  return command;
}

void AddQtagCommands(CLI::App& tool, ToolContext& context) {
  CLI::App* group = tool.add_subcommand("qtag", "Query Qtag tags through a QV8800 reader");
  group->require_subcommand(1);
  group->fallthrough();
  // One set of arguments serves the three queries: only one of them runs.
  auto arguments = std::make_shared<QtagArguments>();
  AddQuery(*group, context, arguments, "full", "Tag data of the full band", RunFullBand);
  AddQuery(*group, context, arguments, "band", "Tag data of one band", RunSingleBand)
      ->add_option("band", arguments->band, "Band number, 0 to 255")
      ->required()
      ->check(CLI::Range(0u, 255u));
  AddQuery(*group, context, arguments, "result", "The reader's scan result", RunScanResult);
}

const RegisterCommand kRegistration{"qtag", AddQtagCommands};

}  // namespace
}  // namespace qvtool
