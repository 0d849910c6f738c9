// SPDX-License-Identifier: MIT
// Choosing and opening a reader by path, as one family or whichever answers, through the C++
// interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "qvlib.hpp"

namespace qvtool {

using qv::Family;
using qv::FamilyName;

// The export of `family` named `verb`: ExportName(Family::kQV8800, "OpenReader") is
// "QV8800_OpenReader". Failures are reported under this name.
std::string ExportName(Family family, std::string_view verb);

// Adds `--family NAME` to `command`; a value other than qv7200 or qv8800 (any case) is refused
// with a message that names the allowed ones. `set` receives the family chosen.
CLI::Option* AddFamilyOption(CLI::App& command, std::function<void(Family)> set,
                             const std::string& description);

// "serial" for a "\\.\NAME" path, "usb" for a driver device path.
std::string_view TransportOf(std::string_view path);

// One reader of `qvtool list`: its path and the families whose list export found it.
struct ListedReader {
  std::string path;
  std::vector<Family> listedBy;
};

// The readers that the list exports of `families` find, each path once, in the order of
// `qvtool list`: the first family's readers, then those only the second one lists. Each family's
// listing is made once per command and kept.
std::vector<ListedReader> ListAttachedReaders(const std::vector<Family>& families = {
                                                  Family::kQV7200, Family::kQV8800});

// What a subcommand needs to open a reader: its path, or a reader of the listing chosen by its
// index or name (-r, or QVTOOL_READER); optionally its family.
struct ReaderTarget {
  std::string path;
  std::optional<Family> family;
  std::string reader{};
};

// The reader choice of `target`: target.reader, or else $QVTOOL_READER; "" when neither is set.
std::string ReaderChoice(const ReaderTarget& target);

// Whether a word in PATH's place names a reader: a serial or /dev path, a socket or terminal, or
// the name of a listed reader.
bool NamesReader(const std::string& word);

// For a command with an argument of its own after PATH: when `argument` was not given and the
// reader is chosen by -r or QVTOOL_READER, or by no one (the one attached reader serves) while the
// word names no reader, the one word in PATH is that argument.
void TakeArgumentFromPath(ReaderTarget& target, std::string& argument);

// The path to open for `target`: its path, or the listed reader that its choice names, or with
// neither the one reader attached (said on standard error). A path of the form /dev/NAME is
// taken as the serial port \\.\NAME, and a PATH that is no file but a listed reader's name
// ("qv7200-0", as qvemu prints it) as that reader. Throws UsageError when no reader or more than
// one is chosen, or the choice matches no listed reader. Each family is listed at most once per
// command, and only when needed.
std::string ResolveReaderPath(const ReaderTarget& target);

// Adds the PATH argument, -r/--reader and, unless the
// command serves one family only, -f/--family to `command`.
void AddReaderTarget(CLI::App& command, ReaderTarget& target, bool withFamily = true);

// Adds subcommand `name` that takes only PATH and --family, and runs `run` on them.
void AddReaderCommand(CLI::App& tool, ToolContext& context, const std::string& name,
                      const std::string& description,
                      int (*run)(const ToolContext&, const ReaderTarget&));

// One open reader and the path it was opened by, closed when it goes out of scope (or earlier
// by Close, which reports a failure of the close). The reader's calls are reached through ->.
class OpenReader {
 public:
  // Opens the reader that `target` chooses as target.family; without a family, as a QV7200
  // and, when the reader does not identify as one, as a QV8800. Throws ExplainedError, with
  // notes on why and what to try, when the open fails.
  explicit OpenReader(const ReaderTarget& target);

  const qv::Reader* operator->() const { return &reader_; }
  const qv::Reader& reader() const { return reader_; }
  QVReaderHandle handle() const { return reader_.handle(); }
  Family family() const { return reader_.family(); }
  const std::string& path() const { return path_; }

  // The name of this reader's family's export `verb`, for reports.
  std::string ExportName(std::string_view verb) const;

  // A reader sees cards and tags only while its field is on, and every close switches the field
  // off, so the commands that look for cards or tags switch it on first.
  void SwitchRFFieldOn() const { reader_.SwitchRFField(true); }

  void Close() { reader_.Close(); }

 private:
  std::string path_;
  qv::Reader reader_;
};

}  // namespace qvtool
