// SPDX-License-Identifier: MIT
// The in-process API: the served readers, their transports and the loop thread.
#include "qvemu/emulator.h"

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "control_channel.h"
#include "control_commands.h"
#include "driver_directory.h"
#include "driver_socket_transport.h"
#include "emulated_reader.h"
#include "event_loop.h"
#include "pty_transport.h"
#include "scenario.h"
#include "trace.h"

namespace qvemu {

namespace {

void applyOverrides(Scenario& scenario, const ScenarioOverrides& overrides) {
  for (std::size_t i = 0; i < scenario.readers.size(); ++i) {
    ReaderConfig& reader = scenario.readers[i];
    if (overrides.serial || overrides.usb) {
      reader.serial = overrides.serial;
      reader.usb = overrides.usb;
    }
    if (!overrides.name.empty())
      reader.name =
          scenario.readers.size() == 1 ? overrides.name : overrides.name + "-" + std::to_string(i);
  }
}

}  // namespace

struct Emulator::Impl {
  mutable std::mutex mutex;
  Trace trace;
  EventLoop loop;
  std::vector<std::unique_ptr<EmulatedReader>> readers;
  std::unique_ptr<ControlCommands> commands;
  ControlCommands::Session apiSession;
  std::map<std::string, std::unique_ptr<PtyTransport>> ptys;
  std::map<std::string, std::unique_ptr<DriverSocketTransport>> usbs;
  std::map<std::string, RequestAssembler> inProcessLinks;
  std::unique_ptr<ControlChannel> control;
  std::string driverDirectory;
  std::vector<std::string> createdFolders;  // removed again when left empty
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};

  explicit Impl(Scenario scenario) {
    std::vector<EmulatedReader*> plain;
    for (ReaderConfig& config : scenario.readers) {
      readers.push_back(std::make_unique<EmulatedReader>(std::move(config), trace));
      plain.push_back(readers.back().get());
    }
    commands = std::make_unique<ControlCommands>(
        plain, loop, [this](const EmulatedReader& r) { return describe(r); },
        [this] { quit = true; });
  }

  EmulatedReader& reader(const std::string& name) const {
    EmulatedReader* found = commands->find(name);
    if (!found) throw std::runtime_error("no reader " + name);
    return *found;
  }

  std::string pathOf(const std::string& name, Transport transport) const {
    if (transport == Transport::kSerial) {
      auto it = ptys.find(name);
      return it == ptys.end() ? "" : it->second->devicePath();
    }
    auto it = usbs.find(name);
    return it == usbs.end() ? "" : it->second->devicePath();
  }

  std::string describe(const EmulatedReader& r) const {
    std::string text = r.name() + " " + familyName(r.family());
    if (auto path = pathOf(r.name(), Transport::kSerial); !path.empty()) text += " serial " + path;
    if (auto path = pathOf(r.name(), Transport::kUsb); !path.empty()) text += " usb " + path;
    return text;
  }

  // A capture file that cannot be opened is reported, and the trace goes to standard error.
  void startTrace(const ServeOptions& options) {
    const bool toCapture = options.trace && !options.traceFile.empty();
    if (toCapture && trace.openCapture(options.traceFile)) {
      for (const auto& r : readers) trace.describe(r->name(), familyName(r->family()));
      return;
    }
    if (toCapture) {
      std::cerr << "qvemu: --trace " << options.traceFile
                << ": the file cannot be opened; the trace goes to standard error\n";
    }
    trace.setOutput(options.trace ? &std::cerr : nullptr);
  }

  void serve(const ServeOptions& options) {
    driverDirectory =
        options.driverDirectory.empty() ? standardDriverDirectory() : options.driverDirectory;
    createdFolders = prepareDriverDirectory(driverDirectory);
    startTrace(options);
    for (const auto& r : readers) {
      if (r->servesSerial()) {
        auto pty =
            std::make_unique<PtyTransport>(*r, loop, driverDirectory + "/serial", options.baud);
        pty->onNewTerminal = [this, name = r->name()](const std::string& path) {
          trace.note(name, "hung up; now on " + path);
          std::cerr << "qvemu: " << name << " hung up, now on serial: open " << path << "\n";
        };
        ptys[r->name()] = std::move(pty);
      }
      if (r->servesUsb())
        usbs[r->name()] =
            std::make_unique<DriverSocketTransport>(*r, loop, driverDirectory + "/usb");
    }
    if (options.control) {
      const std::string path =
          options.controlPath.empty() ? driverDirectory + "/qvemu.control" : options.controlPath;
      control = std::make_unique<ControlChannel>(*commands, loop, path);
    }
  }

  void unserve() {
    control.reset();
    ptys.clear();
    usbs.clear();
    removeEmptyFolders(createdFolders);
    createdFolders.clear();
  }

  void runLoop() {
    std::unique_lock lock(mutex);
    // stop() wakes the loop, so the wait needs no time-out of its own.
    while (running) loop.runOnce(lock, EventLoop::kNoLimit);
  }
};

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;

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
  impl_->thread = std::thread([impl = impl_.get()] { impl->runLoop(); });
}

void Emulator::stop() {
  if (!impl_->running.exchange(false)) return;
  impl_->loop.wake();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->unserve();
}

std::vector<std::string> Emulator::readers() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> names;
  for (const auto& r : impl_->readers) names.push_back(r->name());
  return names;
}

std::string Emulator::family(const std::string& reader) const {
  std::lock_guard lock(impl_->mutex);
  return familyName(impl_->reader(reader).family());
}

std::string Emulator::devicePath(const std::string& reader, Transport transport) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pathOf(reader, transport);
}

std::string Emulator::driverDirectory() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->driverDirectory;
}

std::string Emulator::controlPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->control ? impl_->control->path() : "";
}

void Emulator::add(const std::string& reader, const std::string& card) {
  std::lock_guard lock(impl_->mutex);
  impl_->commands->add(impl_->reader(reader), card);
}

void Emulator::remove(const std::string& reader, const std::string& card) {
  std::lock_guard lock(impl_->mutex);
  impl_->commands->remove(impl_->reader(reader), card);
}

void Emulator::tap(const std::string& reader, const std::string& card,
                   std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->mutex);
  impl_->commands->tap(impl_->reader(reader), card, hold);
}

void Emulator::notify(const std::string& reader, std::uint8_t code, std::uint32_t value) {
  std::lock_guard lock(impl_->mutex);
  impl_->reader(reader).notify({code, value});
}

void Emulator::injectFault(const std::string& reader, FaultKind fault,
                           std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->commands->fault(impl_->reader(reader), fault, delay);
}

std::string Emulator::command(const std::string& line) {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands->run(line, impl_->apiSession);
}

bool Emulator::quitRequested() const {
  return impl_->quit;
}

std::vector<std::uint8_t> Emulator::exchange(const std::string& reader,
                                             const std::vector<std::uint8_t>& requestBytes) {
  std::lock_guard lock(impl_->mutex);
  EmulatedReader& target = impl_->reader(reader);
  std::vector<std::uint8_t> out;
  target.receive(impl_->inProcessLinks[reader], requestBytes, "in-process",
                 [&out](const Transmission& t) {
                   out.insert(out.end(), t.frames.bytes.begin(), t.frames.bytes.end());
                 });
  return out;
}

}  // namespace qvemu
