// SPDX-License-Identifier: MIT
// The frame trace: every frame in both directions, in hex, with a time stamp and the command.
#pragma once

#include <cstdint>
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
  bool enabled() const { return out_ != nullptr; }
  void setOutput(std::ostream* out) { out_ = out; }

  void request(std::string_view reader, std::string_view link, std::span<const std::uint8_t> frame);
  void reply(std::string_view reader, std::string_view link, std::span<const std::uint8_t> frame,
             std::string_view note = {});
  void notification(std::string_view reader, const Bytes& record);
  void note(std::string_view reader, std::string_view text);

 private:
  void line(std::string_view reader, std::string_view link, char direction, std::string_view text);

  std::ostream* out_;
  std::mutex mutex_;
};

}  // namespace qvemu
