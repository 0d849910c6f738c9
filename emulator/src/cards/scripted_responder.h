// SPDX-License-Identifier: MIT
// Answers each command APDU from a table of whole commands, with a default for the others.
#pragma once

#include <map>

#include "cards/apdu_responder.h"

namespace qvemu {

class ScriptedResponder : public ApduResponder {
 public:
  // A response of nullopt makes the card mute for that command.
  ScriptedResponder(std::map<Bytes, std::optional<Bytes>> responses, Bytes fallback);
  // From {"responses": {"COMMAND HEX": "RESPONSE HEX" or null}, "default": "6D00"}.
  static std::unique_ptr<ScriptedResponder> fromJson(const nlohmann::json& apdu);

  std::optional<Bytes> respond(const Bytes& command) override;

 private:
  std::map<Bytes, std::optional<Bytes>> responses_;
  Bytes fallback_;
};

}  // namespace qvemu
