// SPDX-License-Identifier: MIT
// qvemu: serve emulated readers until Ctrl-C or a "quit" on the control channel.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qvemu/emulator.h"

namespace {

// Exit status of a command line that was not understood, as qvtool's.
constexpr int kUsageError = 2;
constexpr const char* kPrompt = "qvemu> ";

// Connects the signal handler to the main loop: onSignal writes to the second descriptor and
// waitForEnd polls the first. Both are -1 until installSignalHandlers has run.
int signalPipe[2] = {-1, -1};

// Does nothing but write one byte, since write is among the few calls allowed inside a signal
// handler. The result is dropped because a handler could do nothing about a failure; the byte's
// value doesn't matter, as its arrival alone ends waitForEnd.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void installSignalHandlers() {
  // The pipe has to exist before the handlers are set, or an early signal would write to
  // descriptor -1 and be lost.
  if (pipe(signalPipe) != 0) throw std::runtime_error("pipe failed");
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Without this, writing to a pipe or socket whose other end has closed would kill the process
  // instead of failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

void announce(const qvemu::Emulator& emulator) {
  for (const std::string& name : emulator.readers()) {
    const std::string family = emulator.family(name);
    // An empty path skips that transport, so a reader with both paths gets two lines.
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

// Shown on an interactive terminal only, so that output piped to a file stays plain.
void prompt() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) std::cout << kPrompt << std::flush;
}

// The folders a scenario given by name is looked up in: the installed scenarios, found from the
// program's own folder (in the build tree, a link there leads to the source tree's).
std::vector<std::filesystem::path> scenarioFolders() {
  std::error_code error;
  // Linux keeps this link pointing at the running executable, so the lookup works from whatever
  // folder the program was started in. On failure the list is empty and only the given path
  // counts.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // Normalizing works on the text alone: "/usr/bin/../share" becomes "/usr/share". If the macro
  // held an absolute path, operator/ would drop the program's folder.
  return {(program.parent_path() / QVEMU_INSTALLED_SCENARIOS).lexically_normal()};
}

// Replaces a scenario name ("qv8800-qtags", with or without ".json") by the file of that name in
// the scenario folders; leaves a file that exists as given. Returns what went wrong, or "".
std::string resolveScenario(std::string& given) {
  // Checked first, so a file in the current folder wins over an installed scenario of the same
  // name.
  if (std::filesystem::is_regular_file(given)) return "";
  // A slash marks a path, which is never looked up in the scenario folders.
  const bool plainName = given.find('/') == std::string::npos;
  if (plainName) {
    const std::string file = given.ends_with(".json") ? given : given + ".json";
    for (const auto& folder : scenarioFolders()) {
      if (!std::filesystem::is_regular_file(folder / file)) continue;
      // CLI11 hands over the option's text by reference, so this change is what ends up in
      // scenarioFile. A non-empty return makes the parse fail with that text.
      given = (folder / file).string();
      return "";
    }
  }
  std::string message = "no scenario file " + given;
  if (plainName) {
    message += " (looked in the current folder";
    for (const auto& folder : scenarioFolders())
      message += ", " + folder.lexically_normal().string();
    message += ")";
  }
  return message;
}

// Reads complete lines from standard input and runs them as control commands.
bool serveStdinLine(qvemu::Emulator& emulator, std::string& pending) {
  char buffer[512];
  const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
  // End of input (0) and a read error (-1) both make the caller stop polling standard input; the
  // emulator keeps running.
  if (count <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(count));
  // A read may end in mid-line or bring several lines, so the rest waits in pending. For example,
  // "he" followed by "lp\nquit\n" runs help, then quit, and leaves pending empty.
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line.find_first_not_of(" \t\r") != std::string::npos)
      std::cout << emulator.command(line) << "\n" << std::flush;
    if (!emulator.quitRequested()) prompt();
  }
  return true;
}

void waitForEnd(qvemu::Emulator& emulator) {
  // Input that is not a terminal, such as /dev/null or a pipe, is never read, so its end cannot
  // affect a run in the background.
  bool readStdin = isatty(STDIN_FILENO) != 0;
  std::string pending;
  if (readStdin) prompt();
  while (!emulator.quitRequested()) {
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // A quit that arrives over the control channel does not wake this poll, so the 250 ms timeout
    // bounds how long it goes unnoticed. A poll interrupted by a signal returns -1 and also loops;
    // the next one then finds the handler's byte waiting.
    if (poll(fds, readStdin ? 2 : 1, 250) <= 0) continue;
    if (fds[0].revents) return;
    // Tests for any event, not just POLLIN: after a hang-up the read fails or returns 0, which
    // clears readStdin and keeps the loop from spinning.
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
  app.set_version_flag("-V,--version", QVEMU_VERSION);
  app.add_option("scenario,--scenario", scenarioFile,
                 "scenario file (JSON) or the name of an installed one (e.g. qv8800-qtags); "
                 "default: the built-in demo scenario")
      ->transform(CLI::Validator(resolveScenario, "SCENARIO"));
  app.add_flag("--serial", overrides.serial, "serve every reader on a pseudo-terminal");
  app.add_flag("--usb", overrides.usb, "serve every reader on a driver socket");
  app.add_option("--name", overrides.name, "reader name (NAME-0, NAME-1, ... for several)");
  std::string traceFile;
  app.add_option("--trace", traceFile,
                 "print every frame to standard error; with FILE.pcapng, write them to that "
                 "capture file (a new section at its end) instead")
      ->expected(0, 1)
      ->type_name("[FILE.pcapng]")
      ->check(CLI::Validator(
          [](std::string& file) {
            return file.empty() || file.ends_with(".pcapng") ? ""
                                                             : "a capture file ends in .pcapng";
          },
          "FILE.pcapng"));
  app.add_option("--baud", options.baud, "throttle serial readers to this line speed (e.g. 57600)");
  app.add_option("--control", options.controlPath, "control socket path");
  app.add_option("--driver-dir", options.driverDirectory, "driver directory");
  app.footer(
      "Examples:\n"
      "  qvemu                          the built-in scenario: a QV7200 and a QV8800 on a\n"
      "                                 pseudo-terminal and a driver socket each\n"
      "  qvemu qv8800-qtags --usb --trace\n"
      "                                 an installed scenario, by name\n"
      "  qvemu --trace reader.pcapng    the frames as a capture file for Wireshark\n"
      "  qvemu ./my-readers.json        a scenario file of your own\n"
      "Type 'help' at the prompt (or send it to the control socket) for the run-time commands.\n"
      "Open the printed paths with the library or qvtool; see qvemu(1) and docs/emulator.md.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kUsageError;
  }
  options.trace = app.count("--trace") > 0;
  options.traceFile = traceFile;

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
