// SPDX-License-Identifier: MIT
// qvemu in-process API: serve emulated QV7200 and QV8800 readers from a scenario.
//
// Construct from a scenario, start() to serve the readers on pseudo-terminals and driver
// sockets from background threads (one per reader), open the printed device paths with the
// library, change the field or inject faults while it runs, stop() (or destroy) to remove every
// registration.
// All member functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvemu {

enum class Transport { kSerial, kUsb };

// What happens to the next reply of a reader; kSilent lasts until kNone clears it.
enum class FaultKind { kNone, kDrop, kTruncate, kDelay, kGarbage, kSilent, kHangup };

// Changes applied to a scenario as it is loaded.
struct ScenarioOverrides {
  bool serial = false;  // serve every reader on a pseudo-terminal (with usb: on both)
  bool usb = false;     // serve every reader on a driver socket
  std::string name;     // the reader's name; with several readers, NAME-0, NAME-1, ...
};

struct ServeOptions {
  std::string driverDirectory;  // empty: $QVLIB_DRIVER_DIR, $XDG_RUNTIME_DIR/qvlib, /tmp/qvlib-UID
  bool control = false;         // open the control socket
  std::string controlPath;      // empty: DRIVER_DIRECTORY/qvemu.control
  bool trace = false;           // print every frame to standard error
  std::string traceFile;        // with trace: a capture file (.pcapng) to write instead
  unsigned baud = 0;            // throttle serial readers to this line speed; 0 = no throttle
};

class Emulator {
 public:
  // Each throws std::runtime_error with a readable message when the scenario is wrong.
  static Emulator fromJson(const std::string& scenarioJson,
                           const ScenarioOverrides& overrides = {});
  static Emulator fromFile(const std::string& path, const ScenarioOverrides& overrides = {});
  static Emulator withDefaultScenario(const ScenarioOverrides& overrides = {});

  Emulator(Emulator&&) noexcept;
  Emulator& operator=(Emulator&&) noexcept;
  ~Emulator();  // stops serving

  // Registers the readers and starts the background thread; throws std::runtime_error.
  void start(const ServeOptions& options = {});
  void stop();

  std::vector<std::string> readers() const;
  std::string family(const std::string& reader) const;  // "QV7200" or "QV8800"
  // The path the library opens: "\\.\pts/N" or the socket path; empty when not served so.
  std::string devicePath(const std::string& reader, Transport transport) const;
  std::string driverDirectory() const;
  std::string controlPath() const;  // empty without a control socket

  // Field and fault operations; throw std::runtime_error when refused (unknown card, ...).
  // A card is the name of a scenario card, or a JSON card description.
  void add(const std::string& reader, const std::string& card);
  void remove(const std::string& reader, const std::string& card);
  void tap(const std::string& reader, const std::string& card,
           std::chrono::milliseconds hold = std::chrono::milliseconds(500));
  void notify(const std::string& reader, std::uint8_t code, std::uint32_t value);
  void injectFault(const std::string& reader, FaultKind fault,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Runs one control-channel command line and returns its reply ("ok ..." or "error ...").
  std::string command(const std::string& line);
  // True once a "quit" command came (from the control socket or command()).
  bool quitRequested() const;

  // The in-process link: raw request bytes in, the reply bytes the reader sends out.
  std::vector<std::uint8_t> exchange(const std::string& reader,
                                     const std::vector<std::uint8_t>& requestBytes);

 private:
  struct Impl;
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvemu
