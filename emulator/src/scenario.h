// SPDX-License-Identifier: MIT
// Scenario files: the readers to emulate and what lies in their fields (format in
// docs/emulator.md).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "firmware.h"

namespace qvemu {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReaderConfig {
  std::string name;
  bool serial = false;
  bool usb = false;
  ReaderState state;  // family, identity, serial number, field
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
