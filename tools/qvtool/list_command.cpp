// SPDX-License-Identifier: MIT
// qvtool list: the readers attached, from either family's list export or both.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "command.h"
#include "driver_directory.h"
#include "errors.h"
#include "output.h"
#include "outside_text.h"
#include "reader.h"

namespace qvtool {
namespace {

struct ListArguments {
  std::vector<Family> families{Family::kQV7200, Family::kQV8800};
  bool identify = false;
};

// Both families' list exports find every USB reader: a driver socket does not say which family
// answers behind it until it is opened.
constexpr const char* kUsbNote =
    "USB readers are listed by both families: the listing cannot tell them apart without "
    "opening them (--identify does)";

Json ListedRecord(std::size_t index, const ListedReader& reader) {
  Json listedBy = Json::array();
  for (Family family : reader.listedBy) listedBy.push_back(FamilyName(family));
  return {{"index", index},
          {"path", reader.path},
          {"transport", TransportOf(reader.path)},
          {"listed_by", listedBy}};
}

// Opens the reader and adds its family and model, or the reason it could not be opened (a
// reader that another program holds shows that error).
void Identify(Json& reader) {
  try {
    OpenReader open({reader["path"].get<std::string>(), std::nullopt});
    const ReaderInfo info = open->Info();
    reader["family"] = FamilyName(open.family());
    PutOutsideText(reader, "model", std::string_view(info.model, sizeof info.model));
    open.Close();
  } catch (const qv::Error& error) {
    reader["error"] = FormatError(error.code(), MeaningOf(error));
  }
}

void PrintListing(const ToolContext& context, const Json& readers, bool identified) {
  bool anyUsb = false;
  for (const Json& reader : readers) anyUsb = anyUsb || reader["transport"] == "usb";
  const std::optional<DriverDirectory> directory = SearchedDriverDirectory();
  if (context.json) {
    Json record{{"readers", readers}};
    if (directory)
      record["driver_directory"] = {{"path", directory->path}, {"chosen_by", directory->chosenBy}};
    if (readers.empty()) record["note"] = NothingListedNote();
    if (anyUsb && !identified) record["note"] = kUsbNote;
    PrintRecord(context, record);
    return;
  }
  if (readers.empty()) {
    std::cout << "no reader found: " << NothingListedNote() << '\n';
    return;
  }
  for (const Json& reader : readers) {
    std::cout << reader["index"].get<std::size_t>() << "\t"
              << reader["transport"].get<std::string>() << "\t" << reader["path"].get<std::string>()
              << "\tlisted by " << reader["listed_by"][0].get<std::string>();
    if (reader["listed_by"].size() > 1)
      std::cout << ", " << reader["listed_by"][1].get<std::string>();
    if (reader.contains("family")) std::cout << "\tfamily " << reader["family"].get<std::string>();
    if (reader.contains("model"))
      std::cout << "\tmodel " << ForTerminal(reader["model"].get<std::string>());
    if (reader.contains("error")) std::cout << "\t" << reader["error"].get<std::string>();
    std::cout << '\n';
  }
  if (anyUsb && !identified) std::cout << "note: " << kUsbNote << '\n';
  if (directory) std::cout << "searched " << DriverDirectoryText() << '\n';
}

int RunList(const ToolContext& context, const ListArguments& arguments) {
  Json readers = Json::array();
  // One listing of what is asked, numbered as -r N counts for a command of that family (the
  // QV7200's readers are the first of both families' numbering, so its numbers are the same).
  const std::vector<ListedReader> listed = ListAttachedReaders(arguments.families);
  for (std::size_t index = 0; index < listed.size(); ++index)
    readers.push_back(ListedRecord(index, listed[index]));
  if (arguments.identify) {
    for (Json& reader : readers) Identify(reader);
  }
  PrintListing(context, readers, arguments.identify);
  return 0;
}

void AddListCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<ListArguments>();
  CLI::App* command = tool.add_subcommand(
      "list",
      "List the attached readers, numbered for -r N (USB readers appear for both families)");
  AddFamilyOption(
      *command, [arguments](Family family) { arguments->families = {family}; },
      "Only the readers this family's list export finds (default: both)");
  command->add_flag(
      "-i,--identify", arguments->identify,
      "Open each reader to show its family and model (a reader in use elsewhere shows an error)");
  OnSelected(*command, context, arguments, RunList);
}

const RegisterCommand kListRegistration{"list", AddListCommand};

}  // namespace
}  // namespace qvtool
