// SPDX-License-Identifier: MIT
// An emulator that serves a scenario for the whole benchmark run, from a driver directory of its
// own that is removed when the run ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qvemu/emulator.h"

namespace qv::bench {

class ServedEmulator {
 public:
  // `options` are served with the new directory as their driver directory; with `listed`, the
  // library's reader listing looks in that directory too.
  ServedEmulator(const std::string& scenario, qvemu::ServeOptions options, bool listed)
      : emulator_(qvemu::Emulator::fromJson(scenario)) {
    char pattern[] = "/tmp/qvlib-bench-XXXXXX";
    directory_ = mkdtemp(pattern);
    if (listed) setenv("QVLIB_DRIVER_DIR", directory_.c_str(), 1);
    options.driverDirectory = directory_;
    emulator_.start(options);
  }
  ~ServedEmulator() {
    emulator_.stop();
    std::filesystem::remove_all(directory_);
  }
  ServedEmulator(const ServedEmulator&) = delete;
  ServedEmulator& operator=(const ServedEmulator&) = delete;

  std::string Path(const std::string& reader, qvemu::Transport transport) const {
    return emulator_.devicePath(reader, transport);
  }

 private:
  std::string directory_;
  qvemu::Emulator emulator_;
};

}  // namespace qv::bench
