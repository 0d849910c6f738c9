// SPDX-License-Identifier: MIT
// The in-process API: the served readers, each on its own loop thread, and the control channel.
#include "qvemu/emulator.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "control_channel.h"
#include "control_commands.h"
#include "driver_directory.h"
#include "loop_thread.h"
#include "scenario.h"
#include "served_reader.h"
#include "trace.h"

namespace qvemu {

namespace {

// Builds an emulator from a scenario and serves its readers on a loop thread, while callers on
// other threads reach the same readers directly. The overrides change the parsed scenario before
// the readers are built from it; start() then creates the transports and the control channel and
// launches the thread, and stop() undoes both. One mutex guards the shared state: the loop holds
// it while handlers run and lets it go while it waits, so API calls slip in between. Readers live
// as long as the emulator, transports only from start() to stop().
void applyOverrides(Scenario& scenario, const ScenarioOverrides& overrides) {
  for (std::size_t i = 0; i < scenario.readers.size(); ++i) {
    ReaderConfig& reader = scenario.readers[i];
    // Setting either flag replaces both settings of the reader: with serial alone, a reader the
    // scenario also puts on USB loses USB. With neither set, the scenario's choice stands.
    if (overrides.serial || overrides.usb) {
      reader.serial = overrides.serial;
      reader.usb = overrides.usb;
    }
    // A lone reader takes the name as it is; with two, "desk" becomes "desk-0" and "desk-1", so
    // the names stay distinct.
    if (!overrides.name.empty())
      reader.name =
          scenario.readers.size() == 1 ? overrides.name : overrides.name + "-" + std::to_string(i);
  }
}

}  // namespace

// Each reader is served by a thread of its own (see served_reader.h), the control channel by
// another. `mutex` guards what start() and stop() change; it is taken before any reader's.
struct Emulator::Impl {
  mutable std::mutex mutex;
  Trace trace;
  std::vector<std::unique_ptr<ServedReader>> readers;
  std::unique_ptr<ControlCommands> commands;
  std::mutex apiSessionMutex;
  ControlCommands::Session apiSession;
  LoopThread controlHome;
  std::unique_ptr<ControlChannel> control;
  std::string driverDirectory;
  std::vector<std::string> createdFolders;  // removed again when left empty
  bool running = false;
  // Set by the quit command's callback and polled through quitRequested(). It does not end the
  // loop; the owner has to call stop().
  std::atomic<bool> quit{false};

  explicit Impl(Scenario scenario) {
    std::vector<ServedReader*> plain;
    for (ReaderConfig& config : scenario.readers) {
      readers.push_back(std::make_unique<ServedReader>(std::move(config), trace));
      plain.push_back(readers.back().get());
    }
    commands = std::make_unique<ControlCommands>(plain, [this] { quit = true; });
  }

  ServedReader& reader(const std::string& name) const {
    ServedReader* found = commands->find(name);
    if (!found) throw std::runtime_error("no reader " + name);
    return *found;
  }

  // A capture file that cannot be opened is reported, and the trace goes to standard error. The
  // trace is shared by every reader's thread, so it is set up with all their locks held.
  void startTrace(const ServeOptions& options) {
    withEveryReaderLocked([&] {
      const bool toCapture = options.trace && !options.traceFile.empty();
      if (toCapture && trace.openCapture(options.traceFile)) {
        for (const auto& r : readers)
          trace.describe(r->reader().name(), familyName(r->reader().family()));
        return;
      }
      if (toCapture) {
        std::cerr << "qvemu: --trace " << options.traceFile
                  << ": the file cannot be opened; the trace goes to standard error\n";
      }
      trace.setOutput(options.trace ? &std::cerr : nullptr);
    });
  }

  void serve(const ServeOptions& options) {
    driverDirectory =
        options.driverDirectory.empty() ? standardDriverDirectory() : options.driverDirectory;
    createdFolders = prepareDriverDirectory(driverDirectory);
    startTrace(options);
    for (const auto& r : readers) r->serve(driverDirectory, options.baud);
    if (options.control) {
      const std::string path =
          options.controlPath.empty() ? driverDirectory + "/qvemu.control" : options.controlPath;
      {
        std::lock_guard lock(controlHome.mutex());
        control = std::make_unique<ControlChannel>(*commands, controlHome.loop(), path);
      }
      controlHome.start();
    }
  }

  // For what every reader's thread shares, such as the trace: changed with all their locks held.
  template <typename Change>
  void withEveryReaderLocked(Change change) {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (const auto& r : readers) locks.emplace_back(r->mutex());
    change();
  }

  void unserve() {
    controlHome.stop();
    control.reset();
    for (const auto& r : readers) r->unserve();
    removeEmptyFolders(createdFolders);
    createdFolders.clear();
  }
};

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves only the pointer; the Impl keeps its address, on which its callbacks and the loop thread
// rely.
Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;

// A moved-from emulator has no Impl to stop. Otherwise the thread must be joined first, as
// destroying a joinable std::thread ends the program.
Emulator::~Emulator() {
  if (impl_) stop();
}

Emulator Emulator::fromJson(const std::string& scenarioJson, const ScenarioOverrides& overrides) {
  Scenario scenario = parseScenario(scenarioJson);
  applyOverrides(scenario, overrides);
  return Emulator(std::make_unique<Impl>(std::move(scenario)));
}

Emulator Emulator::fromFile(const std::string& path, const ScenarioOverrides& overrides) {
  Scenario scenario = loadScenarioFile(path);
  applyOverrides(scenario, overrides);
  return Emulator(std::make_unique<Impl>(std::move(scenario)));
}

Emulator Emulator::withDefaultScenario(const ScenarioOverrides& overrides) {
  return fromJson(defaultScenarioJson(), overrides);
}

void Emulator::start(const ServeOptions& options) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running) throw std::runtime_error("the emulator is already serving");
  try {
    impl_->serve(options);
  } catch (...) {
    impl_->unserve();
    throw;
  }
  impl_->running = true;
}

void Emulator::stop() {
  std::lock_guard lock(impl_->mutex);
  if (!std::exchange(impl_->running, false)) return;
  impl_->unserve();
}

std::vector<std::string> Emulator::readers() const {
  std::vector<std::string> names;
  for (const auto& r : impl_->readers) names.push_back(r->name());
  return names;
}

std::string Emulator::family(const std::string& reader) const {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  return familyName(served.reader().family());
}

std::string Emulator::devicePath(const std::string& reader, Transport transport) const {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  return served.devicePath(transport);
}

// Empty before the first start(); after stop() it still gives the last directory used.
std::string Emulator::driverDirectory() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->driverDirectory;
}

std::string Emulator::controlPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->control ? impl_->control->path() : "";
}

void Emulator::add(const std::string& reader, const std::string& card) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  impl_->commands->add(served, card);
}

void Emulator::remove(const std::string& reader, const std::string& card) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  impl_->commands->remove(served, card);
}

void Emulator::tap(const std::string& reader, const std::string& card,
                   std::chrono::milliseconds hold) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  impl_->commands->tap(served, card, hold);
}

void Emulator::notify(const std::string& reader, std::uint8_t code, std::uint32_t value) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  served.reader().notify({code, value});
}

void Emulator::injectFault(const std::string& reader, FaultKind fault,
                           std::chrono::milliseconds delay) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  impl_->commands->fault(served, fault, delay);
}

std::string Emulator::command(const std::string& line) {
  std::lock_guard lock(impl_->apiSessionMutex);
  return impl_->commands->run(line, impl_->apiSession);
}

// Reads the atomic without the mutex, so polling never waits for a running handler.
bool Emulator::quitRequested() const {
  return impl_->quit;
}

std::vector<std::uint8_t> Emulator::exchange(const std::string& reader,
                                             const std::vector<std::uint8_t>& requestBytes) {
  ServedReader& served = impl_->reader(reader);
  std::lock_guard lock(served.mutex());
  std::vector<std::uint8_t> out;
  served.reader().receive(served.inProcessLink(), requestBytes, "in-process",
                          [&out](const Transmission& t) {
                            out.insert(out.end(), t.frames.bytes.begin(), t.frames.bytes.end());
                          });
  return out;
}

}  // namespace qvemu
