// qvemu: serve emulated readers until Ctrl-C or a "quit" on the control channel.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "qvemu/emulator.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void installSignalHandlers() {
  if (pipe(signalPipe) != 0) throw std::runtime_error("pipe failed");
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void announce(const qvemu::Emulator& emulator) {
  for (const std::string& name : emulator.readers()) {
    const std::string family = emulator.family(name);
    if (auto path = emulator.devicePath(name, qvemu::Transport::kSerial); !path.empty())
      std::cout << family << " on serial: open " << path << "   (" << name << ")\n";
    if (auto path = emulator.devicePath(name, qvemu::Transport::kUsb); !path.empty())
      std::cout << family << " on USB: open " << path << "   (" << name << ")\n";
  }
  std::cout << "control: " << emulator.controlPath()
            << (isatty(STDIN_FILENO) ? "  (type help here, or send lines to the socket)"
                                     : "  (send lines to the socket, e.g. help)")
            << "; Ctrl-C to stop\n"
            << std::flush;
}

// Reads complete lines from standard input and runs them as control commands.
bool serveStdinLine(qvemu::Emulator& emulator, std::string& pending) {
  char buffer[512];
  const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
  if (count <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(count));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line.find_first_not_of(" \t\r") != std::string::npos)
      std::cout << emulator.command(line) << "\n" << std::flush;
  }
  return true;
}

void waitForEnd(qvemu::Emulator& emulator) {
  bool readStdin = isatty(STDIN_FILENO) != 0;
  std::string pending;
  while (!emulator.quitRequested()) {
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, readStdin ? 2 : 1, 250) <= 0) continue;
    if (fds[0].revents) return;
    if (readStdin && fds[1].revents) readStdin = serveStdinLine(emulator, pending);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "qvemu - emulated QV7200 and QV8800 readers on a pseudo-terminal and the driver socket"};
  std::string scenarioFile;
  qvemu::ScenarioOverrides overrides;
  qvemu::ServeOptions options;
  options.control = true;
  app.add_option("scenario,--scenario", scenarioFile,
                 "scenario file (JSON); default: the built-in demo scenario")
      ->check(CLI::ExistingFile);
  app.add_flag("--serial", overrides.serial, "serve every reader on a pseudo-terminal");
  app.add_flag("--usb", overrides.usb, "serve every reader on a driver socket");
  app.add_option("--name", overrides.name, "reader name (NAME-0, NAME-1, ... for several)");
  app.add_flag("--trace", options.trace, "print every frame to standard error");
  app.add_option("--baud", options.baud, "throttle serial readers to this line speed (e.g. 57600)");
  app.add_option("--control", options.controlPath, "control socket path");
  app.add_option("--driver-dir", options.driverDirectory, "driver directory");
  app.footer(
      "Examples:\n"
      "  qvemu                          the built-in scenario: a QV7200 and a QV8800 on a\n"
      "                                 pseudo-terminal and a driver socket each\n"
      "  qvemu scenarios/qv8800-qtags.json --usb --trace\n"
      "Type 'help' at the prompt (or send it to the control socket) for the run-time commands.\n"
      "Open the printed paths with the library or qvtool; see qvemu(1) and docs/emulator.md.");
  CLI11_PARSE(app, argc, argv);

  try {
    auto emulator = scenarioFile.empty() ? qvemu::Emulator::withDefaultScenario(overrides)
                                         : qvemu::Emulator::fromFile(scenarioFile, overrides);
    installSignalHandlers();
    emulator.start(options);
    announce(emulator);
    waitForEnd(emulator);
    emulator.stop();
    std::cout << "qvemu: stopped\n";
  } catch (const std::exception& e) {
    std::cerr << "qvemu: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
