// SPDX-License-Identifier: MIT
// qvtool cards: every ISO 14443 card in a QV7200's field, with its type, UID and family.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "card_listing.h"
#include "command.h"
#include "output.h"
#include "reader.h"
#include "reader_records.h"

namespace qvtool {
namespace {

// Lists the cards in the field once and reports them as a table or as JSON. The run function
// collects the cards, closes the reader, and only then builds one array of card records that
// serves both outputs. The registration at the end adds the subcommand, whose parsed arguments
// reach the run function through the context's action.
struct CardsArguments {
  ReaderTarget target{"", Family::kQV7200, ""};
};

void PrintCardTable(const Json& cards) {
  if (cards.empty()) {
    std::cout << "no card in the field\n";
    return;
  }
  for (const Json& card : cards) {
    std::string line = card["type"].get<std::string>() + "  " + card["uid"].get<std::string>();
    if (card.contains("family")) {
      // Pads to 26 columns and never shortens: type A with a 7-byte UID takes 3 + 14 = 17
      // characters, so 9 spaces are added.
      line.resize(std::max<std::size_t>(line.size(), 26), ' ');
      line += "  " + card["family"].get<std::string>();
    }
    std::cout << line << '\n';
  }
}

int RunCards(const ToolContext& context, const CardsArguments& arguments) {
  OpenReader reader(arguments.target);
  reader.SwitchRFFieldOn();
  const std::vector<CardInfo> cards = ListCardsInField(reader.reader());
  reader.Close();
  Json listed = Json::array();
  for (const CardInfo& card : cards) listed.push_back(DescribeCard(card));
  if (context.json) {
    Json record = ReaderSummary(reader);
    record["cards"] = listed;
    PrintRecord(context, record);
  } else {
    PrintCardTable(listed);
  }
  // An empty field gives this status in JSON mode too, where "cards" is then an empty array.
  return cards.empty() ? kNothingPresent : 0;
}

void AddCardsCommand(CLI::App& tool, ToolContext& context) {
  // Shared ownership keeps the arguments alive after this function returns, since the action reads
  // them only after parsing.
  auto arguments = std::make_shared<CardsArguments>();
  CLI::App* command = tool.add_subcommand(
      "cards", "List the ISO 14443 cards in a QV7200's field: type, UID and card family");
  AddReaderTarget(*command, arguments->target, false);
  command->footer(
      "Type A cards come first, then type B. The RF field is reset first, so that cards left "
      "halted (by an earlier listing or another program) answer again; then each found card is "
      "halted so that the next search finds the next one, so the cards are left halted. No card "
      "in the field: exit status 4.\n"
      "Example:\n"
      "  qvtool cards -r qv7200-0\n"
      "  A  04A1B2C3D4E5F6           ISO 14443-4\n"
      "  A  A1B2C3D4                 Mifare Classic 1K\n"
      "  B  5A6B7C8D");
  OnSelected(*command, context, arguments, RunCards);
}

const RegisterCommand kCardsRegistration{"cards", AddCardsCommand};

}  // namespace
}  // namespace qvtool
