// SPDX-License-Identifier: MIT
// The measuring steps of qvtool profile: each asks for the cards it needs, finds out one of the
// reader's choices, and adds the scenario key that replays it (or says why it could not).
#pragma once

#include <iosfwd>
#include <string>

#include "output.h"
#include "reader.h"

namespace qvtool {

// Asks the user to put cards on the reader. Each answer is one line: empty to go on, "s" to skip
// the step; the end of input skips every step left. With `yes` it goes on at once.
class ProfilePrompter {
 public:
  ProfilePrompter(std::istream& in, std::ostream& out, bool yes) : in_(in), out_(out), yes_(yes) {}
  // True when the step is to be measured now.
  bool Ask(const std::string& request);
  void Note(const std::string& text);

 private:
  std::istream& in_;
  std::ostream& out_;
  bool yes_;
  bool ended_ = false;
};

// The reader object of a scenario that behaves as the open reader: its identity, the firmware
// keys its steps decided, "timing" (USB only), and "profile" with what each step found or why
// it was skipped. `samples` round trips are timed per command.
Json MeasureReader(const OpenReader& reader, ProfilePrompter& prompter, int samples);

}  // namespace qvtool
