#include "reader.h"

#include <CLI/CLI.hpp>

#include "errors.h"

namespace qvtool {
namespace {

constexpr FamilyExports kQV7200Exports{
    QV7200_OpenReader,    QV7200_CloseReader, QV7200_GetReaderInfo, QV7200_EnterPowerDown,
    QV7200_SwitchRFField, QV7200_ScanCard,    QV7200_StopScanCard,  QV7200_ListReaders,
};

constexpr FamilyExports kQV8800Exports{
    QV8800_OpenReader,    QV8800_CloseReader, QV8800_GetReaderInfo, QV8800_EnterPowerDown,
    QV8800_SwitchRFField, QV8800_ScanCard,    QV8800_StopScanCard,  QV8800_ListReaders,
};

QVReaderHandle OpenAs(Family family, const std::string& path) {
  QVReaderHandle handle = ExportsOf(family).open(path.c_str());
  if (handle == nullptr) {
    throw LibraryError(ExportName(family, "OpenReader"), QVLIB_GetLastError());
  }
  return handle;
}

}  // namespace

std::string_view FamilyName(Family family) {
  return family == Family::kQV7200 ? "QV7200" : "QV8800";
}

std::string ExportName(Family family, std::string_view verb) {
  return std::string(FamilyName(family)) + "_" + std::string(verb);
}

std::map<std::string, Family> FamilyChoices() {
  return {{"qv7200", Family::kQV7200}, {"qv8800", Family::kQV8800}};
}

const FamilyExports& ExportsOf(Family family) {
  return family == Family::kQV7200 ? kQV7200Exports : kQV8800Exports;
}

std::string_view TransportOf(std::string_view path) {
  return path.starts_with("\\\\.\\") ? "serial" : "usb";
}

std::vector<std::string> ListReaderPaths(Family family) {
  char* list = nullptr;
  std::uint32_t size = 0;
  if (ExportsOf(family).listReaders(&list, &size) == 0 || list == nullptr) return {};
  std::vector<std::string> paths;
  for (const char* entry = list; *entry != '\0'; entry += paths.back().size() + 1) {
    paths.emplace_back(entry);
  }
  QV7200_FreeMemory(list);
  return paths;
}

void AddReaderTarget(CLI::App& command, ReaderTarget& target) {
  command.add_option("path", target.path, "Device path, as `qvtool list` shows it")->required();
  command
      .add_option("--family", target.family,
                  "Reader family; by default QV7200 is tried, then QV8800")
      ->type_name("qv7200|qv8800")
      ->transform(CLI::CheckedTransformer(FamilyChoices(), CLI::ignore_case).description(""));
}

void AddReaderCommand(CLI::App& tool, ToolContext& context, const std::string& name,
                      const std::string& description,
                      int (*run)(const ToolContext&, const ReaderTarget&)) {
  auto target = std::make_shared<ReaderTarget>();
  CLI::App* command = tool.add_subcommand(name, description);
  AddReaderTarget(*command, *target);
  OnSelected(*command, context, target, run);
}

OpenReader::OpenReader(const ReaderTarget& target) : path_(target.path) {
  if (target.family) {
    family_ = *target.family;
    handle_ = OpenAs(family_, path_);
    return;
  }
  try {
    family_ = Family::kQV7200;
    handle_ = OpenAs(family_, path_);
  } catch (const LibraryError& error) {
    // A reader of the other family fails the identity test with this code and leaves its port
    // free, so the second open can follow at once.
    if (error.code() != QV_ERROR_INVALID_HANDLE) throw;
    family_ = Family::kQV8800;
    handle_ = OpenAs(family_, path_);
  }
}

OpenReader::~OpenReader() {
  if (handle_ != nullptr) exports().close(handle_);
}

void OpenReader::Close() {
  QVReaderHandle handle = handle_;
  handle_ = nullptr;
  Check(exports().close(handle), ExportName("CloseReader"));
}

void OpenReader::SwitchRFFieldOn() const {
  Check(exports().switchRFField(handle_, 1), ExportName("SwitchRFField"));
}

std::string OpenReader::ExportName(std::string_view verb) const {
  return qvtool::ExportName(family_, verb);
}

}  // namespace qvtool
