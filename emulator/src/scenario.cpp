// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "checked_numbers.h"

namespace qvemu {

namespace {

using nlohmann::json;

constexpr std::size_t kIdentityBytes = 13;
constexpr std::size_t kSerialNumberBytes = 16;
constexpr std::uint16_t kDefaultVersion = 0x0107;
constexpr std::uint64_t kLastCommandCode = 0x7F;
constexpr std::uint64_t kLongestCommandMs = 10000;  // below the library's own time-outs

Family parseFamily(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (upper == "QV7200") return Family::kQV7200;
  if (upper == "QV8800") return Family::kQV8800;
  throw ScenarioError("unknown family \"" + text + "\" (QV7200 or QV8800)");
}

// The fallback is parsed and measured like a given value, so it must itself be hex of exactly the
// size asked for.
Bytes hexField(const json& reader, const char* key, const std::string& fallback, std::size_t size) {
  const Bytes bytes = parseHex(reader.value(key, fallback));
  if (bytes.size() != size)
    throw ScenarioError(std::string("\"") + key + "\" has " + std::to_string(size) + " bytes");
  return bytes;
}

// Model (6), hardware revision (2), firmware version (2, LE), firmware build date (3, BCD).
Bytes identityRecord(Family family, const json& reader) {
  // A given "info" replaces the whole record: "hardware", "version" and "build" are then not read.
  if (reader.contains("info")) return hexField(reader, "info", "", kIdentityBytes);
  const std::string model = familyName(family);
  // The total of 13 bytes relies on a six-character model name: 6 + 2 + 2 + 3.
  Bytes record(model.begin(), model.end());
  const Bytes hardware = hexField(reader, "hardware", "0100", 2);
  record.insert(record.end(), hardware.begin(), hardware.end());
  // Low byte first: the default 0x0107 is stored as 07 01.
  appendLe16(record,
             static_cast<std::uint16_t>(numberField(reader, "version", kDefaultVersion, 0xFFFF)));
  const Bytes build = hexField(reader, "build", "240517", 3);
  record.insert(record.end(), build.begin(), build.end());
  return record;
}

// ASCII, padded with zero bytes; by default the model and nine digits drawn from the name.
Bytes serialNumberRecord(Family family, const std::string& name, const json& reader) {
  std::string text;
  if (reader.contains("serial_number")) {
    text = reader["serial_number"].get<std::string>();
  } else {
    // The remainder has nine digits at most and %09u pads to nine, so ten bytes are used with the
    // terminator. The same name gives the same number on every run.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09u",
                  fnv1a(Bytes(name.begin(), name.end())) % 1000000000u);
    text = std::string(familyName(family)) + "-" + digits;
  }
  // Checked before the resize below, which would silently cut a longer text. A text of exactly 16
  // characters gets no zero byte.
  if (text.size() > kSerialNumberBytes)
    throw ScenarioError("a serial number has 16 characters at most");
  Bytes record(text.begin(), text.end());
  record.resize(kSerialNumberBytes, 0);
  return record;
}

void checkName(const std::string& name) {
  const bool fine = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  if (!fine) throw ScenarioError("reader name \"" + name + "\": use letters, digits, - _ .");
}

// Without the key a reader gets USB only. A given list replaces that default, may name both
// transports, and is matched case-sensitively.
void readTransports(const json& reader, ReaderConfig& config) {
  for (const auto& transport : reader.value("transports", json::array({"usb"}))) {
    const std::string kind = transport.get<std::string>();
    if (kind == "serial")
      config.serial = true;
    else if (kind == "usb")
      config.usb = true;
    else
      throw ScenarioError("unknown transport \"" + kind + "\" (serial or usb)");
  }
}

// "qtag \"tag1\": " for a message about that entry that does not name it already.
std::string objectPrefix(const json& entry, const std::string& defaultName,
                         const std::string& message) {
  if (!entry.is_object()) return "";
  // A const json must not be indexed with a missing key, hence the contains test. The null used
  // instead fails is_string below, which selects the defaults.
  const json& type = entry.contains("type") ? entry["type"] : json();
  const json& name = entry.contains("name") ? entry["name"] : json();
  const std::string quoted =
      "\"" + (name.is_string() ? name.get<std::string>() : defaultName) + "\"";
  if (message.find(quoted) != std::string::npos) return "";
  return (type.is_string() ? type.get<std::string>() : std::string("card")) + " " + quoted + ": ";
}

FieldObject objectFor(const ReaderState& state, const json& entry, const std::string& defaultName) {
  FieldObject object;
  try {
    object = FieldObject::fromJson(entry, defaultName);
  } catch (const std::invalid_argument& e) {
    throw ScenarioError(objectPrefix(entry, defaultName, e.what()) + e.what());
  }
  if (!state.canSee(object))
    throw ScenarioError(std::string(familyName(state.family)) + " cannot see " +
                        kindName(object.kind) + " \"" + object.name + "\"");
  return object;
}

// The counter runs across field and spares and advances for named entries too: a named and an
// unnamed field entry, then an unnamed spare, give "card2" and "card3" as defaults.
void readField(const json& reader, ReaderState& state) {
  int counter = 0;
  auto nextName = [&] { return "card" + std::to_string(++counter); };
  for (const auto& entry : reader.value("field", json::array()))
    state.field.place(objectFor(state, entry, nextName()));
  for (const auto& entry : reader.value("spares", json::array()))
    state.field.keepSpare(objectFor(state, entry, nextName()));
}

// "timing": {"CODE": MS, ...}, the command code in decimal.
CommandTimes readTiming(const json& reader) {
  CommandTimes times;
  if (!reader.contains("timing")) return times;
  const json& timing = reader["timing"];
  if (!timing.is_object()) throw ScenarioError("\"timing\" is an object from command code to ms");
  for (const auto& [code, ms] : timing.items()) {
    const auto command = parseDecimal(code, kLastCommandCode, "a \"timing\" command code");
    const json entry{{code, ms}};
    times[static_cast<std::uint8_t>(command)] =
        std::chrono::milliseconds(numberField(entry, code.c_str(), 0, kLongestCommandMs));
  }
  return times;
}

ReaderConfig readReader(const json& reader, int familyIndex) {
  if (!reader.is_object()) throw ScenarioError("a reader is a JSON object");
  ReaderConfig config;
  config.state.family = parseFamily(reader.value("family", std::string()));
  std::string lower = familyName(config.state.family);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  config.name = reader.value("name", lower + "-" + std::to_string(familyIndex));
  checkName(config.name);
  try {
    readTransports(reader, config);
    config.state.identity = identityRecord(config.state.family, reader);
    config.state.serialNumber = serialNumberRecord(config.state.family, config.name, reader);
    config.state.rfOn = reader.value("rf_field", true);
    config.state.iso14443.splitLongResponses = reader.value("split_long_responses", true);
    config.state.iso14443.authenticationSelectsBySerial = reader.value("mifare_auth_selects", true);
    config.state.iso14443.type2BlockCommands = reader.value("type2_block_commands", true);
    config.timing = readTiming(reader);
    readField(reader, config.state);
  } catch (const std::exception& e) {
    throw ScenarioError("reader \"" + config.name + "\": " + e.what());
  }
  return config;
}

}  // namespace

Scenario parseScenario(const std::string& jsonText) {
  Scenario scenario;
  try {
    const json root = json::parse(jsonText);
    // Indexed by the numeric value of Family, so a further family needs a larger array.
    int counts[2] = {0, 0};
    std::set<std::string> names;
    for (const auto& reader : root.at("readers")) {
      const Family family = parseFamily(reader.value("family", std::string()));
      // Named readers count as well: the second QV7200 defaults to "qv7200-1" whatever the first
      // is called.
      scenario.readers.push_back(readReader(reader, counts[static_cast<int>(family)]++));
      // Generated names take part, so an explicit "qv7200-1" on the first QV7200 clashes with the
      // second one's default.
      if (!names.insert(scenario.readers.back().name).second)
        throw ScenarioError("two readers are named \"" + scenario.readers.back().name + "\"");
    }
  } catch (const json::exception& e) {
    // ScenarioError derives from runtime_error and matches neither handler, so messages from
    // readReader pass through without this prefix.
    throw ScenarioError(std::string("scenario: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw ScenarioError(std::string("scenario: ") + e.what());
  }
  if (scenario.readers.empty()) throw ScenarioError("scenario: no readers");
  return scenario;
}

Scenario loadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError("cannot read scenario " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parseScenario(text.str());
}

FieldObject parseFieldObject(const ReaderState& reader, const std::string& jsonText,
                             const std::string& defaultName) {
  try {
    return objectFor(reader, json::parse(jsonText), defaultName);
  } catch (const json::exception& e) {
    throw ScenarioError(e.what());
  }
}

}  // namespace qvemu
