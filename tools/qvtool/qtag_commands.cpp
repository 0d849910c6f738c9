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
  ReaderTarget target{"", Family::kQV8800, ""};
  std::string band;
};

// The reader's bands are numbered 0 to 255 (the one byte the command carries); anything else is
// refused here, before the reader is opened, rather than cut to its low byte.
constexpr unsigned kLastBand = 255;

std::uint32_t BandNumber(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoul(text) <= kLastBand) return static_cast<std::uint32_t>(std::stoul(text));
  if (text.empty()) throw UsageError("qtag band: no band given (0 to 255)");
  throw UsageError("qtag band: band \"" + text + "\" is out of range: bands are 0 to " +
                   std::to_string(kLastBand));
}

// A reply holds at most 256 data bytes, so this buffer always takes the whole of it.
constexpr std::uint32_t kReplyCapacity = 256;

// Opens the QV8800 at `path`, runs `query` into a full-size buffer and prints the data.
template <typename Query>
int RunQuery(const ToolContext& context, const ReaderTarget& target, std::string_view exportName,
             Query&& query) {
  OpenReader reader(target);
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
  return RunQuery(context, arguments.target, "QV8800_GetQtagFullBand", QV8800_GetQtagFullBand);
}

int RunSingleBand(const ToolContext& context, const QtagArguments& arguments) {
  // With the reader chosen by -r or QVTOOL_READER, the one argument given is the band.
  ReaderTarget target = arguments.target;
  std::string band = arguments.band;
  TakeArgumentFromPath(target, band);
  return RunQuery(
      context, target, "QV8800_GetQtagSingleBand",
      [band = BandNumber(band)](QVReaderHandle reader, std::uint8_t* data, std::uint32_t* length) {
        return QV8800_GetQtagSingleBand(reader, band, data, length);
      });
}

int RunScanResult(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(context, arguments.target, "QV8800_GetScanResult", QV8800_GetScanResult);
}

CLI::App* AddQuery(CLI::App& group, ToolContext& context,
                   const std::shared_ptr<QtagArguments>& arguments, const char* name,
                   const char* description, int (*run)(const ToolContext&, const QtagArguments&)) {
  CLI::App* command = group.add_subcommand(name, description);
  AddReaderTarget(*command, arguments->target, false);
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
      ->add_option("band,-b,--band", arguments->band, "Band number, 0 to 255");
  AddQuery(*group, context, arguments, "result", "The reader's scan result", RunScanResult);
}

const RegisterCommand kRegistration{"qtag", AddQtagCommands};

}  // namespace
}  // namespace qvtool
