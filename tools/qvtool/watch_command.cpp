// SPDX-License-Identifier: MIT
// qvtool watch: ISO 14443 cards arriving in and leaving a QV7200's field, as they happen, until
// Ctrl-C, a count or a time-out; --wait: the first card's UID.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include "card_listing.h"
#include "card_presence.h"
#include "command.h"
#include "hex.h"
#include "interrupt.h"
#include "output.h"
#include "reader.h"
#include "timeout_option.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;

// How often the field is listed. A tap lasts a few hundred milliseconds at the least, and a
// listing of a few cards takes some tens: five listings a second see every tap and leave the
// reader most of its time. On USB a presence notification starts the next listing at once.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Each listing resets the field, and a scanning reader announces every card as the field comes
// on: those notifications, queued during the listing or just after it, are its own echo and
// start no new listing.
constexpr auto kListingEcho = std::chrono::milliseconds(50);
struct WatchArguments {
  ReaderTarget target{"", Family::kQV7200, ""};
  std::optional<unsigned> count;
  std::optional<double> timeout;
  bool wait = false;
};

// The wall-clock time of day with milliseconds, "06:12:45.120".
std::string TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[32];
  // Only the main thread asks for the time, so localtime's shared record is safe here.
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&seconds));
  std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), ".%03d",
                static_cast<int>(milliseconds));
  return text;
}

// Each JSON line names its reader (as -r takes it: its path's last part), so that the lines of
// many readers gathered in one place (a fleet's message broker) say where each card was.
void PrintEvent(const ToolContext& context, std::string_view reader, std::string_view event,
                const CardInfo& card) {
  Json record = DescribeCard(card);
  if (context.json) {
    Json line{{"event", event}, {"time", TimeOfDay()}, {"reader", reader}};
    line.update(record);
    PrintJsonLine(line);
    return;
  }
  std::string text = TimeOfDay() + "  " + std::string(event) + "  " +
                     record["type"].get<std::string>() + "  " + record["uid"].get<std::string>();
  if (record.contains("family")) text += "  " + record["family"].get<std::string>();
  std::cout << text << std::endl;
}

// The cards of `from` that are not in `in`.
std::vector<CardInfo> Missing(const std::vector<CardInfo>& from, const std::vector<CardInfo>& in) {
  std::vector<CardInfo> missing;
  for (const CardInfo& card : from) {
    const auto same = [&](const CardInfo& other) { return SameCard(card, other); };
    if (std::none_of(in.begin(), in.end(), same)) missing.push_back(card);
  }
  return missing;
}

int RunWatch(const ToolContext& context, const WatchArguments& arguments) {
  InterruptFlag interrupt;
  OpenReader reader(arguments.target);
  reader.SwitchRFFieldOn();
  // A USB reader announces each card that comes; a serial reader cannot, and polling alone
  // finds the cards there.
  const bool notified = TransportOf(reader.path()) == "usb";
  if (notified) {
    ClearCardPresence();
    reader->StartScan(0, 0, QueueCardPresence);
  }
  const Clock::time_point deadline = DeadlineAfter(arguments.timeout);
  if (!arguments.wait) {
    if (context.json) {
      // Its time makes each start's line differ from the last one's, where a broker's
      // redelivery repeats a line as it was.
      PrintJsonLine({{"event", "watching"}, {"time", TimeOfDay()}, {"path", reader.path()}});
    } else {
      std::cout << "watching " << reader.path() << "; Ctrl-C stops" << std::endl;
    }
  }
  const std::string readerName = reader.path().substr(reader.path().find_last_of("/\\") + 1);
  std::vector<CardInfo> present;
  unsigned events = 0;
  std::optional<CardInfo> waitedFor;
  std::string_view reason = "interrupted";
  while (!interrupt.raised()) {
    const std::vector<CardInfo> listed = ListCardsInField(reader.reader());
    const Clock::time_point listedAt = Clock::now();
    ClearCardPresence();
    if (arguments.wait && !listed.empty()) {
      waitedFor = listed.front();
      break;
    }
    // --count is kept to the event: a listing with more changes is cut there.
    const auto counted = [&] { return arguments.count && events >= *arguments.count; };
    for (const CardInfo& card : Missing(present, listed)) {
      if (counted()) break;
      PrintEvent(context, readerName, "departed", card);
      ++events;
    }
    for (const CardInfo& card : Missing(listed, present)) {
      if (counted()) break;
      PrintEvent(context, readerName, "arrived", card);
      ++events;
    }
    present = listed;
    if (counted()) {
      reason = "count reached";
      break;
    }
    if (Clock::now() >= deadline) {
      reason = "timed out";
      break;
    }
    // Waits for the next listing; a notification (queued only while scanning) cuts it short.
    const Clock::time_point nextListing = std::min(Clock::now() + kPollInterval, deadline);
    while (const std::optional<CardPresence> presence = NextCardPresence(nextListing)) {
      if (presence->when > listedAt + kListingEcho) break;
    }
    ClearCardPresence();
  }
  if (notified) reader->StopScan();
  reader.Close();
  if (arguments.wait) {
    if (!waitedFor) {
      if (context.json) {
        PrintJsonLine({{"event", "no card"}, {"reason", reason}});
      } else {
        std::cerr << "qvtool: no card came (" << reason << ")\n";
      }
      return kNothingPresent;
    }
    if (context.json) {
      PrintRecord(context, DescribeCard(*waitedFor));
    } else {
      std::cout << ToCompactHex(CardUid(*waitedFor)) << std::endl;
    }
    return 0;
  }
  if (context.json) {
    PrintJsonLine({{"event", "stopped"}, {"reason", reason}, {"events", events}});
  } else {
    std::cout << "stopped (" << reason << ") after " << events << " event"
              << (events == 1 ? "" : "s") << std::endl;
  }
  return reason == "timed out" && arguments.count ? kCountNotReached : 0;
}

void AddWatchCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<WatchArguments>();
  CLI::App* command = tool.add_subcommand(
      "watch", "Show ISO 14443 cards arriving in and leaving a QV7200's field, until Ctrl-C");
  AddReaderTarget(*command, arguments->target, false);
  command->add_option("-n,--count", arguments->count,
                      "Stop after this many arrivals and departures");
  command
      ->add_option("-t,--timeout", arguments->timeout,
                   "Stop after this many seconds (exit status 3 if --count was not reached; "
                   "with --wait, 4)")
      ->check(CLI::Validator(CheckTimeout, "SECONDS"));
  command->add_flag("-w,--wait", arguments->wait,
                    "Wait for one card (one already in the field counts), print its UID and "
                    "exit 0; no card before --timeout or Ctrl-C: exit status 4");
  command->footer(
      "The field is listed five times a second (on USB also at once when the reader announces "
      "a card); a card is departed when a listing no longer finds it.\n"
      "Examples:\n"
      "  qvtool watch -r qv7200-0\n"
      "  06:12:45.120  arrived  A  04A1B2C3D4E5F6  ISO 14443-4\n"
      "  06:12:47.410  departed  A  04A1B2C3D4E5F6  ISO 14443-4\n"
      "  uid=$(qvtool watch -r qv7200-0 --wait --timeout 10) && echo \"card $uid\"");
  OnSelected(*command, context, arguments, RunWatch);
}

const RegisterCommand kWatchRegistration{"watch", AddWatchCommand};

}  // namespace
}  // namespace qvtool
