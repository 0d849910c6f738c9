// SPDX-License-Identifier: MIT
#include "cards/scripted_responder.h"

#include <stdexcept>

#include "cards/ndef_type4_responder.h"
#include "cards/vpcd_relay.h"

namespace qvemu {

namespace {

// Instruction not supported: what a card says to a command it does not know.
const char* const kDefaultStatusWord = "6D00";

}  // namespace

ScriptedResponder::ScriptedResponder(std::map<Bytes, std::optional<Bytes>> responses,
                                     Bytes fallback)
    : responses_(std::move(responses)), fallback_(std::move(fallback)) {}

std::unique_ptr<ScriptedResponder> ScriptedResponder::fromJson(const nlohmann::json& apdu) {
  std::map<Bytes, std::optional<Bytes>> responses;
  const nlohmann::json table = apdu.value("responses", nlohmann::json::object());
  if (!table.is_object())
    throw std::invalid_argument("\"responses\" maps command hex to response hex");
  for (const auto& [command, response] : table.items()) {
    if (!response.is_null() && !response.is_string())
      throw std::invalid_argument("an APDU response is a hex string or null");
    responses[parseHex(command)] =
        response.is_null() ? std::nullopt
                           : std::optional<Bytes>(parseHex(response.get<std::string>()));
  }
  return std::make_unique<ScriptedResponder>(
      std::move(responses), parseHex(apdu.value("default", std::string(kDefaultStatusWord))));
}

std::optional<Bytes> ScriptedResponder::respond(const Bytes& command) {
  const auto found = responses_.find(command);
  return found == responses_.end() ? fallback_ : found->second;
}

std::unique_ptr<ApduResponder> makeApduResponder(const nlohmann::json& apdu) {
  if (!apdu.is_null() && !apdu.is_object())
    throw std::invalid_argument(
        "\"apdu\" is an object with \"responses\", \"relay\" or \"ndef_tag\"");
  if (apdu.is_object() && apdu.contains("ndef_tag")) {
    if (apdu.size() != 1)
      throw std::invalid_argument("\"apdu\" with \"ndef_tag\" has nothing else");
    return NdefType4Responder::fromJson(apdu["ndef_tag"]);
  }
  if (apdu.is_object() && apdu.contains("relay")) {
    if (apdu.contains("responses"))
      throw std::invalid_argument("\"apdu\" has either \"responses\" or \"relay\"");
    return VpcdRelay::fromAddress(apdu["relay"].get<std::string>());
  }
  return ScriptedResponder::fromJson(apdu.is_object() ? apdu : nlohmann::json::object());
}

}  // namespace qvemu
