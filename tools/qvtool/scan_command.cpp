// SPDX-License-Identifier: MIT
// qvtool scan: switches the RF field on, starts card-presence scanning and prints each notification
// until Ctrl-C, a count or a time-out ends it; then stops the scan and closes the reader.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "card_presence.h"
#include "command.h"
#include "errors.h"
#include "interrupt.h"
#include "output.h"
#include "reader.h"
#include "timeout_option.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks at the interrupt flag while no notification comes.
constexpr auto kInterruptPoll = std::chrono::milliseconds(100);
// Filled in by the option parser before RunScan reads it. An empty count sets no limit on
// notifications, whereas a count of 0 ends the scan before the first wait.
struct ScanArguments {
  ReaderTarget target;
  std::uint32_t arg1 = 0;
  std::uint32_t arg2 = 0;
  std::optional<unsigned> count;
  std::optional<double> timeout;
};

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void PrintPresence(const ToolContext& context, const CardPresence& presence,
                   Clock::time_point start) {
  // Measured from the time stored with the notification, so a delay in printing does not change
  // the figure.
  const double elapsed = SecondsBetween(start, presence.when);
  if (context.json) {
    PrintJsonLine({{"event", "card_presence"}, {"value", presence.value}, {"seconds", elapsed}});
    return;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%9.3f s  card presence, value 0x%08X (%u)", elapsed,
                unsigned{presence.value}, unsigned{presence.value});
  std::cout << line << std::endl;
}

void PrintStopped(const ToolContext& context, std::string_view reason, unsigned notifications) {
  if (context.json) {
    PrintJsonLine({{"event", "stopped"}, {"reason", reason}, {"notifications", notifications}});
    return;
  }
  std::cout << "stopped (" << reason << ") after " << notifications << " notification"
            << (notifications == 1 ? "" : "s") << std::endl;
}

int RunScan(const ToolContext& context, const ScanArguments& arguments) {
  InterruptFlag interrupt;
  OpenReader reader(arguments.target);
  // Has to come before StartScan: clearing later could drop notifications of this scan.
  ClearCardPresence();
  reader.SwitchRFFieldOn();
  // The library is given QueueCardPresence as its callback, and the loop below takes the
  // notifications out with NextCardPresence, so all printing stays on this thread.
  reader->StartScan(arguments.arg1, arguments.arg2, QueueCardPresence);
  // Taken once the scan has started, so the time spent opening the reader counts neither in the
  // printed seconds nor against the time-out.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = DeadlineAfter(arguments.timeout);
  if (TransportOf(reader.path()) == "serial") {
    std::cerr << "qvtool: note: " << reader.path()
              << " is a serial port, over which a reader sends no card-presence notifications: "
                 "none can arrive here (scan the reader's USB path to see them)"
              << std::endl;
  }
  if (context.json) {
    PrintJsonLine(
        {{"event", "scanning"}, {"path", reader.path()}, {"family", FamilyName(reader.family())}});
  } else {
    std::cout << "scanning " << reader.path() << " (" << FamilyName(reader.family())
              << "); Ctrl-C stops" << std::endl;
  }
  unsigned notifications = 0;
  std::string_view reason = "interrupted";
  while (!interrupt.raised()) {
    // Tested before the deadline: if the last notification wanted arrives just as time runs out,
    // the scan still ends as "count reached" with status 0.
    if (arguments.count && notifications >= *arguments.count) {
      reason = "count reached";
      break;
    }
    if (Clock::now() >= deadline) {
      reason = "timed out";
      break;
    }
    // Waits until the next interrupt check or the deadline, whichever is earlier. With a time-out
    // of 0.25 s and no cards, the waits are about 100, 100 and 50 ms.
    const auto presence = NextCardPresence(std::min(Clock::now() + kInterruptPoll, deadline));
    if (!presence) continue;
    PrintPresence(context, *presence, start);
    ++notifications;
  }
  // The scan is stopped while the reader is still open, and the closing line is printed last, so
  // an exception from either call leaves no "stopped" report.
  reader->StopScan();
  reader.Close();
  PrintStopped(context, reason, notifications);
  // A time-out is a failure only when a count was asked for: -n 3 -t 10 with two notifications
  // returns kCountNotReached, while -t 10 alone returns 0.
  return reason == "timed out" && arguments.count ? kCountNotReached : 0;
}

void AddScanCommand(CLI::App& tool, ToolContext& context) {
  // The options write into this object after the function has returned, so it is shared with
  // OnSelected rather than kept on the stack.
  auto arguments = std::make_shared<ScanArguments>();
  CLI::App* command =
      tool.add_subcommand("scan", "Watch card presence: print each notification until Ctrl-C");
  AddReaderTarget(*command, arguments->target);
  command->add_option("--arg1", arguments->arg1, "First scan argument, passed to the reader")
      ->check(CLI::Range(0u, 255u));
  command->add_option("--arg2", arguments->arg2, "Second scan argument, passed to the reader")
      ->check(CLI::Range(0u, 255u));
  command->add_option("-n,--count", arguments->count, "Stop after this many notifications");
  command
      ->add_option("-t,--timeout", arguments->timeout,
                   "Stop after this many seconds (exit status 3 if --count was not reached)")
      ->check(CLI::Validator(CheckTimeout, "SECONDS"));
  OnSelected(*command, context, arguments, RunScan);
}

const RegisterCommand kScanRegistration{"scan", AddScanCommand};

}  // namespace
}  // namespace qvtool
