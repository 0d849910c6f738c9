// SPDX-License-Identifier: MIT
#include "reader.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "driver_directory.h"
#include "errors.h"
#include "open_failure.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;

qv::Reader OpenAs(Family family, const std::string& path, const std::string& given) {
  if (CallTraceOn()) {
    std::fprintf(stderr, "qvtool: opening \"%s\" as %s\n", path.c_str(), FamilyName(family));
  }
  const Clock::time_point start = Clock::now();
  try {
    return qv::Reader(family, path);
  } catch (const qv::Error& error) {
    throw ExplainedError(error, OpenFailureMeaning(error.code(), Clock::now() - start),
                         ExplainOpenFailure(given, path, error.code()));
  }
}

// True when an open failed only because the reader answered as another family.
bool IdentifiedAsOther(const qv::Error& error) {
  return error.code() == QV_ERROR_INVALID_HANDLE &&
         MeaningOf(error) == DescribeError(error.code()).meaning;
}

// Each family's listing, made once per command: a listing probes every serial port, and an idle
// one costs a time-out.
const std::vector<std::string>& FamilyListing(Family family) {
  static std::optional<std::vector<std::string>> listings[2];
  std::optional<std::vector<std::string>>& listing = listings[family == Family::kQV7200 ? 0 : 1];
  if (!listing) listing = qv::ListReaders(family);
  return *listing;
}

// A listed reader's names: the last component of its path ("qv8800-0" for a driver socket), its
// serial port name ("ttyUSB0", "pts/3"), and the path itself.
bool IsNamed(const std::string& path, const std::string& name) {
  const std::string serialName =
      TransportOf(path) == "serial" ? path.substr(std::string_view("\\\\.\\").size()) : "";
  const std::string lastComponent = path.substr(path.find_last_of("/\\") + 1);
  return name == serialName || name == lastComponent || name == path;
}

std::vector<std::string> PathsNamed(const std::vector<ListedReader>& readers,
                                    const std::string& name) {
  std::vector<std::string> matches;
  for (const ListedReader& reader : readers)
    if (IsNamed(reader.path, name)) matches.push_back(reader.path);
  return matches;
}

std::vector<ListedReader> FirstFamilysReaders() {
  return ListAttachedReaders({Family::kQV7200});
}

// The listed reader named `name`, or nullopt when none is; throws UsageError when several are.
// The QV7200 listing comes first in the numbering, so a reader found there alone is the one
// meant, and the QV8800 listing is made only when it is needed.
std::optional<std::string> ListedReaderNamed(const std::string& name) {
  std::vector<std::string> matches = PathsNamed(FirstFamilysReaders(), name);
  if (matches.size() != 1) matches = PathsNamed(ListAttachedReaders(), name);
  if (matches.size() > 1)
    throw UsageError("more than one reader is named \"" + name + "\": choose it by its index");
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

std::string NoReaderAttachedMessage(const std::string& what) {
  return "no reader is attached, so there is no reader " + what +
         " to choose (`qvtool list` shows the attached readers): " + NothingListedNote();
}

// A reader of the listing by its index, or by its name. A command of one family numbers the
// readers as `qvtool list --family` does for that family; otherwise as the listing of both.
std::string ChooseListedReader(const std::string& choice, const std::optional<Family>& family) {
  const bool isIndex =
      !choice.empty() && choice.find_first_not_of("0123456789") == std::string::npos;
  if (isIndex) {
    const unsigned long index =
        choice.size() > 6 ? ~0ul : std::strtoul(choice.c_str(), nullptr, 10);
    // The first family's readers are the first indices: the second listing is not needed for them.
    if (family != Family::kQV8800) {
      if (const std::vector<ListedReader> first = FirstFamilysReaders(); index < first.size())
        return first[index].path;
    }
    const std::vector<ListedReader> readers =
        family ? ListAttachedReaders({*family}) : ListAttachedReaders();
    if (readers.empty()) throw UsageError(NoReaderAttachedMessage(choice));
    if (index >= readers.size()) {
      const std::string list = family ? std::string("`qvtool list --family ") +
                                            (family == Family::kQV7200 ? "qv7200`" : "qv8800`")
                                      : "`qvtool list`";
      throw UsageError("there is no reader " + choice + ": " + list + " shows readers 0 to " +
                       std::to_string(readers.size() - 1));
    }
    return readers[index].path;
  }
  if (std::optional<std::string> path = ListedReaderNamed(choice)) return *path;
  if (ListAttachedReaders().empty())
    throw UsageError(NoReaderAttachedMessage("\"" + choice + "\""));
  throw UsageError("no attached reader is named \"" + choice +
                   "\" (`qvtool list` shows the attached readers)");
}

// With no reader given: the one reader attached that the command's family lists, said on
// standard error; none or several is a usage error that says which there are.
std::string OnlyAttachedReader(const std::optional<Family>& family) {
  // Several readers in the QV7200's listing decide it already: no serial port is probed again
  // for the QV8800 (a silent port costs its time-out each time), and those readers are the
  // first of the numbering.
  const std::vector<ListedReader> first =
      family ? std::vector<ListedReader>{} : FirstFamilysReaders();
  std::vector<ListedReader> readers = family             ? ListAttachedReaders({*family})
                                      : first.size() > 1 ? first
                                                         : ListAttachedReaders();
  if (readers.size() == 1) {
    std::fprintf(stderr, "qvtool: using the only reader attached: %s\n", readers[0].path.c_str());
    return readers[0].path;
  }
  if (readers.empty()) {
    throw UsageError("no reader given, and none is attached: " + NothingListedNote());
  }
  // Numbered as `qvtool list` numbers them.
  const std::vector<ListedReader> all = family             ? readers
                                        : first.size() > 1 ? first
                                                           : ListAttachedReaders();
  std::string choices;
  for (std::size_t index = 0; index < all.size(); ++index) {
    const bool candidate = std::any_of(readers.begin(), readers.end(), [&](const ListedReader& r) {
      return r.path == all[index].path;
    });
    if (candidate) choices += "\n  -r " + std::to_string(index) + "  " + all[index].path;
  }
  const std::string count = std::to_string(readers.size()) + (first.size() > 1 ? " or more" : "");
  throw UsageError("no reader given, and " + count +
                   " readers are attached: give its PATH, or choose one with -r N|NAME:" + choices +
                   (first.size() > 1 ? "\n  (`qvtool list` shows every reader)" : ""));
}

// A PATH word that names no file and is no path may be a reader's name as qvemu prints it
// ("qv7200-0") or a serial port's ("ttyUSB0"): then it is that listed reader.
std::optional<std::string> ReaderNamedByPath(const std::string& word) {
  if (word.find_first_of("/\\") != std::string::npos) return std::nullopt;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(word, error))) return std::nullopt;
  return ListedReaderNamed(word);
}

}  // namespace

std::string ExportName(Family family, std::string_view verb) {
  return std::string(FamilyName(family)) + "_" + std::string(verb);
}

CLI::Option* AddFamilyOption(CLI::App& command, std::function<void(Family)> set,
                             const std::string& description) {
  return command
      .add_option_function<std::string>(
          "-f,--family",
          [set = std::move(set)](const std::string& value) {
            set(value == "qv7200" ? Family::kQV7200 : Family::kQV8800);
          },
          description)
      ->type_name("qv7200|qv8800")
      ->transform(CLI::Validator(
          [](std::string& value) -> std::string {
            const std::string given = value;
            std::transform(value.begin(), value.end(), value.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (value == "qv7200" || value == "qv8800") return "";
            return "\"" + given + "\" is not a reader family: use qv7200 or qv8800";
          },
          ""));
}

std::string_view TransportOf(std::string_view path) {
  return path.starts_with("\\\\.\\") ? "serial" : "usb";
}

std::vector<ListedReader> ListAttachedReaders(const std::vector<Family>& families) {
  std::vector<ListedReader> readers;
  std::map<std::string, std::size_t> indexOfPath;
  for (Family family : families) {
    for (const std::string& path : FamilyListing(family)) {
      auto [entry, added] = indexOfPath.try_emplace(path, readers.size());
      if (added) readers.push_back({path, {}});
      readers[entry->second].listedBy.push_back(family);
    }
  }
  return readers;
}

std::string ReaderChoice(const ReaderTarget& target) {
  if (!target.reader.empty()) return target.reader;
  const char* fallback = std::getenv("QVTOOL_READER");
  return fallback != nullptr ? fallback : "";
}

bool NamesReader(const std::string& word) {
  if (word.starts_with("\\\\.\\") || word.starts_with("/dev/")) return true;
  // Readers are driver sockets and terminals; a plain file (an image to restore) is none.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(word, error);
  if (std::filesystem::is_socket(status) || std::filesystem::is_character_file(status)) return true;
  if (word.find_first_of("/\\") != std::string::npos) return false;
  try {
    return ListedReaderNamed(word).has_value();
  } catch (const UsageError&) {
    return true;  // several readers have that name: still a reader's
  }
}

void TakeArgumentFromPath(ReaderTarget& target, std::string& argument) {
  if (!argument.empty() || target.path.empty()) return;
  // Without any choice the one attached reader serves, and a word that names no reader is the
  // argument.
  if (!ReaderChoice(target).empty() || !NamesReader(target.path)) std::swap(argument, target.path);
}

std::string ResolveReaderPath(const ReaderTarget& target) {
  // QVTOOL_READER is only a default: a PATH given on the command line wins over it.
  if (!target.path.empty() && !target.reader.empty()) {
    throw UsageError("give the reader as a PATH or with --reader, not both");
  }
  if (!target.path.empty()) {
    if (std::optional<std::string> named = ReaderNamedByPath(target.path)) return *named;
    return LibraryPath(target.path);
  }
  if (const std::string choice = ReaderChoice(target); !choice.empty()) {
    return ChooseListedReader(choice, target.family);
  }
  return OnlyAttachedReader(target.family);
}

void AddReaderTarget(CLI::App& command, ReaderTarget& target, bool withFamily) {
  command.add_option("path", target.path,
                     "Device path, as `qvtool list` shows it (/dev/NAME for a serial port too)");
  command
      .add_option("-r,--reader", target.reader,
                  "The reader of `qvtool list` with this index, or this name (its path's last "
                  "part, or its serial port name); default $QVTOOL_READER")
      ->type_name("N|NAME");
  if (!withFamily) return;
  AddFamilyOption(
      command, [&target](Family family) { target.family = family; },
      "Reader family; by default QV7200 is tried, then QV8800");
}

void AddReaderCommand(CLI::App& tool, ToolContext& context, const std::string& name,
                      const std::string& description,
                      int (*run)(const ToolContext&, const ReaderTarget&)) {
  auto target = std::make_shared<ReaderTarget>();
  CLI::App* command = tool.add_subcommand(name, description);
  AddReaderTarget(*command, *target);
  OnSelected(*command, context, target, run);
}

OpenReader::OpenReader(const ReaderTarget& target) : path_(ResolveReaderPath(target)) {
  const std::string given = target.path.empty() ? path_ : target.path;
  if (target.family) {
    reader_ = OpenAs(*target.family, path_, given);
    return;
  }
  try {
    reader_ = OpenAs(Family::kQV7200, path_, given);
  } catch (const ExplainedError& first) {
    // A reader of the other family fails the identity test with this code at once and leaves
    // its port free, so the second open can follow. A reader that gave no answer, or a port
    // that is busy or missing, is reported as it is: the other family would fare no better.
    if (!IdentifiedAsOther(first)) throw;
    try {
      reader_ = OpenAs(Family::kQV8800, path_, given);
    } catch (const ExplainedError& second) {
      if (!IdentifiedAsOther(second)) throw;
      throw ExplainedError(second, "the reader identified as neither QV7200 nor QV8800",
                           second.notes());
    }
  }
}

std::string OpenReader::ExportName(std::string_view verb) const {
  return qvtool::ExportName(family(), verb);
}

}  // namespace qvtool
