// qvtool list: the readers attached, from either family's list export or both.
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "command.h"
#include "errors.h"
#include "output.h"
#include "reader.h"

namespace qvtool {
namespace {

struct ListArguments {
  std::vector<Family> families{Family::kQV7200, Family::kQV8800};
  bool identify = false;
};

// One line of the listing: a path and the families whose list export found it. Both families
// list every USB reader, so only serial readers are identified by the listing alone.
Json ListedReader(const std::string& path) {
  return {{"path", path}, {"transport", TransportOf(path)}, {"listed_by", Json::array()}};
}

// Opens the reader and adds its model, or the reason it could not be opened.
void Identify(Json& reader) {
  try {
    OpenReader open({reader["path"].get<std::string>(), std::nullopt});
    ReaderInfo info{};
    Check(open.exports().getReaderInfo(open.handle(), &info), open.ExportName("GetReaderInfo"));
    reader["model"] = std::string(info.model, sizeof info.model);
    open.Close();
  } catch (const LibraryError& error) {
    reader["error"] = FormatError(error.code());
  }
}

void PrintListing(const ToolContext& context, const Json& readers) {
  if (context.json) {
    PrintRecord(context, {{"readers", readers}});
    return;
  }
  if (readers.empty()) {
    std::cout << "no reader found\n";
    return;
  }
  for (const Json& reader : readers) {
    std::cout << reader["transport"].get<std::string>() << "\t" << reader["path"].get<std::string>()
              << "\tlisted by " << reader["listed_by"][0].get<std::string>();
    if (reader["listed_by"].size() > 1)
      std::cout << ", " << reader["listed_by"][1].get<std::string>();
    if (reader.contains("model")) std::cout << "\tmodel " << reader["model"].get<std::string>();
    if (reader.contains("error")) std::cout << "\t" << reader["error"].get<std::string>();
    std::cout << '\n';
  }
}

int RunList(const ToolContext& context, const ListArguments& arguments) {
  Json readers = Json::array();
  std::map<std::string, std::size_t> indexOfPath;
  for (Family family : arguments.families) {
    for (const std::string& path : ListReaderPaths(family)) {
      auto [entry, added] = indexOfPath.try_emplace(path, readers.size());
      if (added) readers.push_back(ListedReader(path));
      readers[entry->second]["listed_by"].push_back(FamilyName(family));
    }
  }
  if (arguments.identify) {
    for (Json& reader : readers) Identify(reader);
  }
  PrintListing(context, readers);
  return 0;
}

void AddListCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<ListArguments>();
  CLI::App* command = tool.add_subcommand("list", "List the attached readers");
  command
      ->add_option_function<Family>(
          "--family", [arguments](const Family& family) { arguments->families = {family}; },
          "Only the readers this family's list export finds (default: both)")
      ->type_name("qv7200|qv8800")
      ->transform(CLI::CheckedTransformer(FamilyChoices(), CLI::ignore_case).description(""));
  command->add_flag(
      "--identify", arguments->identify,
      "Open each reader to show its model (a reader in use elsewhere shows an error)");
  OnSelected(*command, context, arguments, RunList);
}

const RegisterCommand kRegistration{"list", AddListCommand};

}  // namespace
}  // namespace qvtool
