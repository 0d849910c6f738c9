// Opening a reader by path, as one family or whichever answers, and the exports that both
// families share, reached through the family of the open reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "qvlib.h"

namespace qvtool {

enum class Family { kQV7200, kQV8800 };

std::string_view FamilyName(Family family);

// The export of `family` named `verb`: ExportName(Family::kQV8800, "OpenReader") is
// "QV8800_OpenReader". Failures are reported under this name.
std::string ExportName(Family family, std::string_view verb);

// The values of a --family option, lower case.
std::map<std::string, Family> FamilyChoices();

// The exports of one family that both families have.
struct FamilyExports {
  QVReaderHandle(QVAPI* open)(const char*);
  std::uint32_t(QVAPI* close)(QVReaderHandle);
  std::uint32_t(QVAPI* getReaderInfo)(QVReaderHandle, ReaderInfo*);
  std::uint32_t(QVAPI* enterPowerDown)(QVReaderHandle);
  std::uint32_t(QVAPI* switchRFField)(QVReaderHandle, std::uint32_t);
  std::uint32_t(QVAPI* scanCard)(QVReaderHandle, std::uint32_t, std::uint32_t, ScanCallback);
  std::uint32_t(QVAPI* stopScanCard)(QVReaderHandle);
  std::uint32_t(QVAPI* listReaders)(void*, std::uint32_t*);
};

const FamilyExports& ExportsOf(Family family);

// "serial" for a "\\.\NAME" path, "usb" for a driver device path.
std::string_view TransportOf(std::string_view path);

// The device paths that `family`'s list export finds, in its order; empty when none.
std::vector<std::string> ListReaderPaths(Family family);

// What a subcommand needs to open a reader: its path and, optionally, its family.
struct ReaderTarget {
  std::string path;
  std::optional<Family> family;
};

// Adds the PATH argument and the --family option to `command`.
void AddReaderTarget(CLI::App& command, ReaderTarget& target);

// Adds subcommand `name` that takes only PATH and --family, and runs `run` on them.
void AddReaderCommand(CLI::App& tool, ToolContext& context, const std::string& name,
                      const std::string& description,
                      int (*run)(const ToolContext&, const ReaderTarget&));

// One open reader, closed when it goes out of scope (or earlier by Close, which reports a
// failure of the close).
class OpenReader {
 public:
  // Opens target.path as target.family; without a family, as a QV7200 and, when the reader
  // identifies as the other family, as a QV8800. Throws LibraryError when the open fails.
  explicit OpenReader(const ReaderTarget& target);
  ~OpenReader();
  OpenReader(const OpenReader&) = delete;
  OpenReader& operator=(const OpenReader&) = delete;

  QVReaderHandle handle() const { return handle_; }
  Family family() const { return family_; }
  const FamilyExports& exports() const { return ExportsOf(family_); }
  const std::string& path() const { return path_; }

  // The name of this reader's family's export `verb`, for error reports.
  std::string ExportName(std::string_view verb) const;

  // A reader sees cards and tags only while its field is on, and every close switches the field
  // off, so the commands that look for cards or tags switch it on first.
  void SwitchRFFieldOn() const;

  void Close();

 private:
  std::string path_;
  Family family_;
  QVReaderHandle handle_ = nullptr;
};

}  // namespace qvtool
