// SPDX-License-Identifier: MIT
// The frame trace: every frame in both directions, in hex, with a time stamp and the command; or
// a capture file (pcapng, the library's layout) of the frames as the reader saw them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "bytes.h"

namespace qvemu {

const char* commandName(std::uint8_t code);

class Trace {
 public:
  explicit Trace(std::ostream* out = nullptr) : out_(out) {}
  bool enabled() const { return out_ != nullptr || capture_.is_open(); }
  void setOutput(std::ostream* out) { out_ = out; }
  // Appends a new section to the capture file at `path`; false when it cannot be opened.
  bool openCapture(const std::string& path);
  // The family named in the interfaces of `reader` in the capture.
  void describe(const std::string& reader, const std::string& family);

  void request(std::string_view reader, std::string_view link, std::span<const std::uint8_t> frame);
  void reply(std::string_view reader, std::string_view link, std::span<const std::uint8_t> frame,
             std::string_view note = {});
  void notification(std::string_view reader, const Bytes& record);
  void note(std::string_view reader, std::string_view text);

 private:
  void line(std::string_view reader, std::string_view link, char direction, std::string_view text);
  void packet(std::string_view reader, std::string_view link, int direction,
              std::span<const std::uint8_t> frame, std::string_view comment);
  std::uint32_t interfaceOf(std::string_view reader, std::string_view link);

  std::ostream* out_;
  std::mutex mutex_;
  std::ofstream capture_;
  std::map<std::string, std::string, std::less<>> families_;
  std::map<std::string, std::uint32_t, std::less<>> interfaces_;  // by "reader link"
  std::map<std::string, std::string, std::less<>> lastLink_;      // by reader: for its notes
};

}  // namespace qvemu
