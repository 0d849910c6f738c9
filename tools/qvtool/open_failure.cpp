// SPDX-License-Identifier: MIT
#include "open_failure.h"

#include <filesystem>
#include <string_view>

#include "driver_directory.h"
#include "qvlib.h"
#include "reader.h"

namespace qvtool {
namespace {

constexpr std::string_view kSerialPrefix = "\\\\.\\";
// Serial ports are /dev nodes on Linux only; on Windows \\.\COM3 names no file to look at.
#if defined(_WIN32)
constexpr bool kDevicesAreFiles = false;
#else
constexpr bool kDevicesAreFiles = true;
#endif
constexpr std::string_view kDevicesFolder = "/dev/";
// A reader of the wrong family answers the identity request at once; one that lets the library
// wait this long gave no answer (the library reports both with the same code).
constexpr std::chrono::milliseconds kNoAnswerAfter{1500};

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The /dev node that a serial path names, or "" for a USB path.
std::string DeviceNode(const std::string& opened) {
  if (!kDevicesAreFiles || !opened.starts_with(kSerialPrefix)) return "";
  return std::string(kDevicesFolder) + opened.substr(kSerialPrefix.size());
}

// A serial path whose backslashes the shell removed: \\.\pts/3 given unquoted arrives as
// \.pts/3, and '\\.\pts/3' with one level too few quotes as .pts/3 or ..pts/3.
std::string WithoutEatenBackslashes(const std::string& given) {
  const std::size_t start = given.find_first_not_of("\\.");
  if (!kDevicesAreFiles || start == 0 || start == std::string::npos ||
      given.starts_with(kSerialPrefix))
    return "";
  const std::string rest = given.substr(start);
  return Exists(std::string(kDevicesFolder) + rest) ? rest : "";
}

bool NoReaderAttached() {
  return ListAttachedReaders().empty();
}

std::vector<std::string> ExplainMissingDevice(const std::string& given, const std::string& opened) {
  if (opened.starts_with(kSerialPrefix)) {
    const std::string node = DeviceNode(opened);
    if (node.empty()) {
      return {"there is no serial port " + opened.substr(kSerialPrefix.size()) +
              "; `qvtool list` shows the readers attached"};
    }
    if (!Exists(node)) return {node + " does not exist; `qvtool list` shows the readers attached"};
    return {};
  }
  if (const std::string rest = WithoutEatenBackslashes(given); !rest.empty()) {
    return {"the shell took the backslashes out of the path: quote it, as in '\\\\.\\" + rest +
            "', or give it as /dev/" + rest};
  }
  std::error_code error;
  if (std::filesystem::is_socket(opened, error)) {
    return {opened +
            " is a driver socket that nothing serves any more: the emulator or driver "
            "that made it has stopped"};
  }
  if (NoReaderAttached()) return {NothingListedNote()};
  return {opened + " does not exist; `qvtool list` shows the readers attached"};
}

}  // namespace

std::string LibraryPath(const std::string& given) {
  if (!kDevicesAreFiles || !given.starts_with(kDevicesFolder)) return given;
  return std::string(kSerialPrefix) + given.substr(kDevicesFolder.size());
}

std::string OpenFailureMeaning(std::uint32_t code, std::chrono::steady_clock::duration elapsed) {
  if (code != QV_ERROR_INVALID_HANDLE || elapsed < kNoAnswerAfter) return "";
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  return "the reader gave no answer to the identity request (waited " +
         std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s)";
}

std::vector<std::string> ExplainOpenFailure(const std::string& given, const std::string& opened,
                                            std::uint32_t code) {
  std::vector<std::string> notes{"the path tried: " + opened};
  if (given != opened) notes.back() += " (the library's form of " + given + ")";
  std::vector<std::string> reasons;
  switch (code) {
    case QV_ERROR_FILE_NOT_FOUND:
    case QV_ERROR_PATH_NOT_FOUND:
    case QV_ERROR_INVALID_NAME:
      reasons = ExplainMissingDevice(given, opened);
      break;
    case QV_ERROR_ACCESS_DENIED:
    case QV_ERROR_SHARING_VIOLATION:
      reasons = {
          "another program has the reader open (a reader takes one user at a time), or "
          "you may not open " +
          opened};
      break;
    default:
      break;
  }
  notes.insert(notes.end(), reasons.begin(), reasons.end());
  return notes;
}

}  // namespace qvtool
