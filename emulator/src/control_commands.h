// SPDX-License-Identifier: MIT
// The control channel's line commands, shared by the control socket, standard input and the
// in-process API. Each reply is zero or more lines starting with two spaces, then one line
// starting with "ok" or "error".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emulated_reader.h"
#include "event_loop.h"

namespace qvemu {

class ControlCommands {
 public:
  struct Session {
    std::size_t reader = 0;  // the reader that commands address, by index
  };

  ControlCommands(std::vector<EmulatedReader*> readers, EventLoop& loop,
                  std::function<std::string(const EmulatedReader&)> describe,
                  std::function<void()> quit);

  std::string run(std::string_view line, Session& session);

  // The typed operations behind the commands; they throw std::runtime_error when refused.
  void add(EmulatedReader& reader, const std::string& cardOrJson);
  void remove(EmulatedReader& reader, const std::string& card);
  void tap(EmulatedReader& reader, const std::string& card, std::chrono::milliseconds hold);
  void fault(EmulatedReader& reader, FaultKind kind, std::chrono::milliseconds delay);
  // Writes a card's memory image to `path` (empty: the card's "image" file); returns the path.
  std::string save(EmulatedReader& reader, const std::string& card, const std::string& path);

  EmulatedReader* find(const std::string& name) const;

 private:
  using Words = std::vector<std::string>;
  std::string dispatch(const Words& words, const std::string& rest, Session& session);
  std::string listField(const EmulatedReader& reader) const;
  std::string listReaders() const;
  std::string fieldState(EmulatedReader& reader, const Words& words);
  std::string faultCommand(EmulatedReader& reader, const Words& words);

  std::vector<EmulatedReader*> readers_;
  EventLoop& loop_;
  std::function<std::string(const EmulatedReader&)> describe_;
  std::function<void()> quit_;
};

}  // namespace qvemu
