// SPDX-License-Identifier: MIT
// Scenario files: the readers to emulate and what lies in their fields (format in
// docs/emulator.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware.h"

namespace qvemu {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reader's own time to carry out each command, by command code, on top of the time its
// bytes take on the wire; a command not listed answers as soon as it is carried out.
using CommandTimes = std::map<std::uint8_t, std::chrono::milliseconds>;

struct ReaderConfig {
  std::string name;
  bool serial = false;
  bool usb = false;
  ReaderState state;  // family, identity, serial number, field
  CommandTimes timing;
};

struct Scenario {
  std::vector<ReaderConfig> readers;
};

Scenario parseScenario(const std::string& jsonText);
Scenario loadScenarioFile(const std::string& path);
// The scenario served when none is given (scenarios/default.json, built in).
const std::string& defaultScenarioJson();

// Parses one card or tag for a reader, as a scenario entry or as the control channel gives it.
FieldObject parseFieldObject(const ReaderState& reader, const std::string& jsonText,
                             const std::string& defaultName);

}  // namespace qvemu
