// SPDX-License-Identifier: MIT
// The control channel's line commands, shared by the control socket, standard input and the
// in-process API. Each reply is zero or more lines starting with two spaces, then one line
// starting with "ok" or "error". run() may be called from any thread: it takes the lock of each
// reader it touches.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "served_reader.h"

namespace qvemu {

class ControlCommands {
 public:
  struct Session {
    std::size_t reader = 0;  // the reader that commands address, by index
  };

  ControlCommands(std::vector<ServedReader*> readers, std::function<void()> quit);

  std::string run(std::string_view line, Session& session);

  // The typed operations behind the commands, called with the reader's mutex held; they throw
  // std::runtime_error when refused.
  void add(ServedReader& served, const std::string& cardOrJson);
  void remove(ServedReader& served, const std::string& card);
  void tap(ServedReader& served, const std::string& card, std::chrono::milliseconds hold);
  void fault(ServedReader& served, FaultKind kind, std::chrono::milliseconds delay);
  // Writes a card's memory image to `path` (empty: the card's "image" file); returns the path.
  std::string save(ServedReader& served, const std::string& card, const std::string& path);

  ServedReader* find(const std::string& name) const;

 private:
  using Words = std::vector<std::string>;
  std::string dispatch(const Words& words, const std::string& rest, Session& session);
  // The commands that address the session's reader, with its mutex held.
  std::string readerCommand(ServedReader& served, const Words& words, const std::string& rest);
  std::string listField(const EmulatedReader& reader) const;
  std::string listReaders() const;
  std::string fieldState(EmulatedReader& reader, const Words& words);
  std::string faultCommand(ServedReader& served, const Words& words);
  std::size_t indexOf(const ServedReader* served) const;

  std::vector<ServedReader*> readers_;
  std::function<void()> quit_;
};

}  // namespace qvemu
