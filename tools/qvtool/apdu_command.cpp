// SPDX-License-Identifier: MIT
// qvtool apdu: connects an ISO 14443 card of a QV7200's field and sends it APDUs from the command
// line or a script, each response with its status word in words and checked against what was
// expected of it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "apdu_script.h"
#include "card_listing.h"
#include "card_reader.h"
#include "command.h"
#include "errors.h"
#include "hex.h"
#include "output.h"
#include "reader.h"
#include "reader_records.h"
#include "status_words.h"

namespace qvtool {
namespace {

// Room for the longest response there is: an extended-length one, 65536 bytes and the status.
constexpr std::uint32_t kResponseCapacity = 65536 + 2;

struct ApduArguments {
  ReaderTarget target{"", Family::kQV7200, ""};
  std::vector<std::string> apdus;
  std::string script;
  std::string uid;
  bool autoGetResponse = false;
};

struct Exchange {
  std::vector<std::uint8_t> command;
  std::vector<std::uint8_t> response;
};

// One step as it ran: every exchange it took, and the response they make together.
struct StepOutcome {
  std::vector<Exchange> exchanges;
  std::vector<std::uint8_t> response;
};

// Sends `command`; with `followUp`, a 61 xx fetches the rest by GET RESPONSE and a 6C xx sends
// the command again with Le xx.
StepOutcome Send(const qv::Card& card, const std::vector<std::uint8_t>& command, bool followUp) {
  StepOutcome outcome;
  auto record = [&](std::span<const std::uint8_t> sent, std::span<const std::uint8_t> got) {
    outcome.exchanges.push_back({{sent.begin(), sent.end()}, {got.begin(), got.end()}});
  };
  if (followUp) {
    outcome.response = qv::apdu::TransmitWhole(card, command, kResponseCapacity, record);
  } else {
    outcome.response = card.Transmit(command, kResponseCapacity);
    record(command, outcome.response);
  }
  return outcome;
}

std::string StatusWordText(std::uint16_t statusWord) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", unsigned{statusWord});
  return text;
}

Json ExchangeRecord(const ApduStep& step, const StepOutcome& outcome) {
  const std::vector<std::uint8_t>& response = outcome.response;
  const std::uint16_t statusWord = qv::StatusWord(response);
  Json record{{"command", ToHex(step.command)},
              {"response", ToHex(response)},
              // Every response has a status word: the library refuses a shorter reply.
              {"data", ToHex(std::span(response).first(response.size() -
                                                       std::min<std::size_t>(response.size(), 2)))},
              {"status_word", StatusWordText(statusWord)},
              {"meaning", DescribeStatusWord(statusWord)}};
  if (step.line != 0) record["line"] = step.line;
  if (outcome.exchanges.size() > 1) {
    Json sent = Json::array();
    for (const Exchange& exchange : outcome.exchanges) {
      sent.push_back(
          {{"command", ToHex(exchange.command)}, {"response", ToHex(exchange.response)}});
    }
    record["exchanges"] = sent;
  }
  if (step.expected) {
    record["expected"] = step.expected->text();
    record["matched"] = step.expected->Matches(response);
  }
  return record;
}

void PrintExchange(const Json& record, const StepOutcome& outcome) {
  for (const Exchange& exchange : outcome.exchanges) {
    std::cout << "> " << ToHex(exchange.command) << "\n< " << ToHex(exchange.response) << '\n';
  }
  if (outcome.response != outcome.exchanges.back().response) {
    std::cout << "= " << record["response"].get<std::string>() << "  (the parts joined)\n";
  }
  std::cout << "  " << record["status_word"].get<std::string>() << "  "
            << record["meaning"].get<std::string>() << '\n';
  if (record.contains("expected")) {
    std::cout << "  expected " << record["expected"].get<std::string>() << ": "
              << (record["matched"].get<bool>() ? "matched" : "MISMATCH") << '\n';
  }
  std::cout << std::flush;
}

// True when a word of the command line is meant as an APDU: hex digits before any '=' (a device
// path or reader name never is), so that a bad APDU there is reported as one.
bool IsApduWord(const std::string& word) {
  const std::string_view apdu = std::string_view(word).substr(0, word.find_first_of("=#"));
  return ParseHex(apdu).has_value() && apdu.find_first_not_of(" :\t") != std::string_view::npos;
}

// A word that names a device as a path does: a serial port's \\.\NAME, or a file path.
bool IsDevicePathWord(const std::string& word) {
  return word.starts_with("\\\\.\\") || word.find('/') != std::string::npos;
}

// Whether the word in PATH's place is the first APDU. With -r every word is one; with
// QVTOOL_READER alone a device path still names the reader, as PATH wins over it elsewhere.
bool PathWordIsApdu(const ReaderTarget& target) {
  if (target.path.empty()) return false;
  if (!target.reader.empty()) return true;
  if (!ReaderChoice(target).empty()) return !IsDevicePathWord(target.path);
  return IsApduWord(target.path);
}

// An APDU and its expected response written as separate words ("00A4 = 9000" unquoted): the
// shell split what is one step.
void RefuseSplitExpectation(const std::vector<std::string>& words, std::size_t i) {
  const std::string& word = words[i];
  if (word.empty() || (word.front() != '=' && word.back() != '=')) return;
  std::string joined = word;
  if (word.front() == '=' && i > 0) joined = words[i - 1] + " " + joined;
  if (word.back() == '=' && i + 1 < words.size()) joined += " " + words[i + 1];
  throw UsageError("apdu: APDU " + std::to_string(i + 1) + " is \"" + word +
                   "\": an APDU and the response it expects are one word; quote them together, "
                   "as in '" +
                   joined + "'");
}

// The APDUs of the command line, then those of the script.
std::vector<ApduStep> StepsOf(const ApduArguments& arguments) {
  std::vector<ApduStep> steps;
  for (std::size_t i = 0; i < arguments.apdus.size(); ++i) {
    RefuseSplitExpectation(arguments.apdus, i);
    const std::string where = "apdu: APDU " + std::to_string(i + 1);
    std::optional<ApduStep> step = ParseApduLine(arguments.apdus[i], where);
    if (!step) throw UsageError(where + " is empty");
    steps.push_back(std::move(*step));
  }
  // Without APDUs or a script, a script piped in is read, as a shell reads one.
  const std::string script =
      arguments.script.empty() && steps.empty() && !InputIsTerminal() ? "-" : arguments.script;
  if (!script.empty()) {
    std::vector<ApduStep> read = ReadApduScript(script);
    steps.insert(steps.end(), read.begin(), read.end());
  }
  if (steps.empty()) throw UsageError("apdu: give one or more APDUs in hex, or --script FILE");
  return steps;
}

std::vector<std::uint8_t> UidOf(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::uint8_t> uid = ParseHexArgument(text, "--uid");
  if (uid.empty() || uid.size() > sizeof CardInfo{}.uid) {
    throw UsageError("--uid \"" + text + "\" is not a UID: give 1 to 10 bytes in hex");
  }
  return uid;
}

CardInfo CardToConnect(const OpenReader& reader, const std::vector<std::uint8_t>& uid) {
  if (std::optional<CardInfo> card = FindCardToConnect(reader.reader(), uid)) return *card;
  const std::string missing = uid.empty()
                                  ? "no card that takes APDUs is in the field"
                                  : "no card with UID " + ToCompactHex(uid) + " is in the field";
  throw ExplainedError(qv::Error("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD), missing, {});
}

// Connects the card; a card that --uid named but that takes no APDUs is said to be one.
qv::Card Connect(const OpenReader& reader, const CardInfo& info) {
  try {
    return reader->ConnectCard(info);
  } catch (const qv::Error& error) {
    if (TakesApdus(info)) throw;
    throw ExplainedError(error, "",
                         {"the card " + ToCompactHex(CardUid(info)) + " is a " +
                          CardFamilyName(info) + " card, which takes no APDUs"});
  }
}

// A script's reset: the card's connection ended, the field switched off and on (the card loses
// power and forgets its state, as a reader's card reset does), the same card connected again.
qv::Card Reconnect(const OpenReader& reader, qv::Card card, const CardInfo& info) {
  card.Disconnect();
  reader->SwitchRFField(false);
  reader.SwitchRFFieldOn();
  const auto uid = CardUid(info);
  return Connect(reader, CardToConnect(reader, {uid.begin(), uid.end()}));
}

int RunApdu(const ToolContext& context, const ApduArguments& given) {
  ApduArguments arguments = given;
  // With the reader chosen by -r or QVTOOL_READER, the first APDU lands where PATH would be.
  if (PathWordIsApdu(arguments.target)) {
    arguments.apdus.insert(arguments.apdus.begin(), arguments.target.path);
    arguments.target.path.clear();
  }
  const std::vector<ApduStep> steps = StepsOf(arguments);
  const std::vector<std::uint8_t> uid = UidOf(arguments.uid);

  OpenReader reader(arguments.target);
  reader.SwitchRFFieldOn();
  const CardInfo info = CardToConnect(reader, uid);
  qv::Card card = Connect(reader, info);
  Json cardRecord = DescribeCard(info);
  cardRecord["cid"] = card.Properties().cid;
  Json document = ReaderSummary(reader);
  document["card"] = cardRecord;
  if (!context.json) {
    const std::string family = cardRecord.value("family", std::string());
    std::cout << "card  " << cardRecord["type"].get<std::string>() << "  "
              << cardRecord["uid"].get<std::string>() << (family.empty() ? "" : "  " + family)
              << ", CID " << cardRecord["cid"].get<unsigned>() << '\n';
  }
  Json exchanges = Json::array();
  unsigned checked = 0;
  unsigned mismatched = 0;
  try {
    for (const ApduStep& step : steps) {
      if (step.reset) {
        card = Reconnect(reader, std::move(card), info);
        Json record{{"reset", true}};
        if (step.line != 0) record["line"] = step.line;
        if (!context.json) std::cout << "reset: field off and on, card connected again\n";
        exchanges.push_back(record);
        continue;
      }
      const StepOutcome outcome = Send(card, step.command, arguments.autoGetResponse);
      const Json record = ExchangeRecord(step, outcome);
      if (step.expected) {
        ++checked;
        if (!record["matched"].get<bool>()) ++mismatched;
      }
      if (!context.json) PrintExchange(record, outcome);
      exchanges.push_back(record);
    }
  } catch (const qv::Error& error) {
    // A card that goes away in the middle: the exchanges so far are part of the answer.
    if (!context.json) throw;
    document["exchanges"] = exchanges;
    document["error"] = ErrorRecord(error);
    PrintRecord(context, document);
    return ExitStatusOf(error);
  }
  card.Disconnect();
  reader.Close();
  if (context.json) {
    document["exchanges"] = exchanges;
    document["expectations"] = {{"checked", checked}, {"mismatched", mismatched}};
    PrintRecord(context, document);
  } else if (checked > 0) {
    const auto sent =
        std::ranges::count_if(steps, [](const ApduStep& step) { return !step.reset; });
    std::cout << sent << " APDU" << (sent == 1 ? "" : "s") << ", " << checked - mismatched << " of "
              << checked << " expectations matched\n";
  }
  return mismatched > 0 ? kResponseMismatch : 0;
}

void AddApduCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<ApduArguments>();
  CLI::App* command = tool.add_subcommand(
      "apdu", "Send APDUs to a card in a QV7200's field and check their status words");
  AddReaderTarget(*command, arguments->target, false);
  command->add_option("apdus", arguments->apdus,
                      "APDUs in hex (spaces, colons and 0x allowed), each optionally followed by "
                      "'= PATTERN' (quote it)");
  command
      ->add_option("-s,--script", arguments->script,
                   "A file of APDUs, one a line, after those of the command line ('-': "
                   "standard input)")
      ->type_name("FILE");
  command
      ->add_option("-u,--uid", arguments->uid,
                   "Connect the card with this UID (hex); default: the first card that takes "
                   "APDUs (type A cards first)")
      ->type_name("UID");
  command->add_flag("-g,--auto-get-response", arguments->autoGetResponse,
                    "Answer 61 xx with GET RESPONSE (00 C0 00 00 xx) and 6C xx by sending the "
                    "command again with Le xx");
  command->footer(
      "A line of a script: an APDU in hex, then optionally '=' and the response expected: two "
      "bytes are the status word, more the whole response; '?' matches any hex digit and one "
      "'*' any number of bytes. '#' starts a comment. A line 'reset' switches the field off "
      "and on and connects the card again. Without APDUs or --script, a script piped to "
      "standard input is read.\n"
      "  00A4000C023F00 = 9000        # SELECT MF: must succeed\n"
      "  00 84 00 00 08 = ???????????????? 90 00\n"
      "  00B0000004 = 90??\n"
      "Exit status 5 when a response did not match; 4 when no card (or none with --uid) is "
      "there.\n"
      "Examples:\n"
      "  qvtool apdu -r qv7200-0 00A4040007A0000000031010 '00A4000C023F00 = 9000'\n"
      "  qvtool apdu -r qv7200-0 --uid 5A6B7C8D --script select.apdu");
  OnSelected(*command, context, arguments, RunApdu);
}

const RegisterCommand kApduRegistration{"apdu", AddApduCommand};

}  // namespace
}  // namespace qvtool
