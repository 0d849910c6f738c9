// SPDX-License-Identifier: MIT
// qvtool qtag full|band|result: the QV8800's Qtag queries (with the RF field switched on),
// their data in hex.
#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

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

// Opens the QV8800 that `target` chooses, runs `query` and prints the data. No tag answering is
// an empty result in the C++ interface; here it ends the command with the no-card status.
template <typename Query>
int RunQuery(const ToolContext& context, const ReaderTarget& target, const char* exportName,
             Query&& query) {
  OpenReader reader(target);
  reader.SwitchRFFieldOn();
  const std::vector<std::uint8_t> data = query(reader.reader());
  if (data.empty()) throw qv::Error(exportName, QV_SCARD_E_NO_SMARTCARD);
  reader.Close();
  Json record = ReaderSummary(reader);
  record["length"] = data.size();
  record["data"] = ToHex(data);
  PrintRecord(context, record);
  return 0;
}

int RunFullBand(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(context, arguments.target, "QV8800_GetQtagFullBand",
                  [](const qv::Reader& reader) { return reader.GetQtagFullBand(); });
}

int RunSingleBand(const ToolContext& context, const QtagArguments& arguments) {
  // With the reader chosen by -r or QVTOOL_READER, the one argument given is the band.
  ReaderTarget target = arguments.target;
  std::string band = arguments.band;
  TakeArgumentFromPath(target, band);
  return RunQuery(context, target, "QV8800_GetQtagSingleBand",
                  [band = BandNumber(band)](const qv::Reader& reader) {
                    return reader.GetQtagSingleBand(band);
                  });
}

int RunScanResult(const ToolContext& context, const QtagArguments& arguments) {
  return RunQuery(context, arguments.target, "QV8800_GetScanResult",
                  [](const qv::Reader& reader) { return reader.GetScanResult(); });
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

const RegisterCommand kQtagRegistration{"qtag", AddQtagCommands};

}  // namespace
}  // namespace qvtool
