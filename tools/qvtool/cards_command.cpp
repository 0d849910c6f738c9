// SPDX-License-Identifier: MIT
// qvtool cards: every ISO 14443 card in a QV7200's field, with its type, UID, family and kind.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "card_listing.h"
#include "command.h"
#include "output.h"
#include "reader.h"
#include "reader_records.h"
#include "type2_card.h"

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
    line.resize(std::max<std::size_t>(line.size(), 26), ' ');
    line += "  " + card["label"].get<std::string>();
    std::cout << line << '\n';
  }
}

int RunCards(const ToolContext& context, const CardsArguments& arguments) {
  OpenReader reader(arguments.target);
  reader.SwitchRFFieldOn();
  const std::vector<CardInfo> cards = ListCardsInField(reader.reader());
  Json listed = Json::array();
  for (const CardInfo& card : cards) {
    const qv::CardKind kind = KindOfListedCard(reader.reader(), card);
    listed.push_back(DescribeCard(card));
    listed.back()["kind"] = qv::CardKindName(kind);
    listed.back()["label"] = CardLabel(card, kind);
  }
  reader.Close();
  if (context.json) {
    for (Json& card : listed) card.erase("label");
    Json record = ReaderSummary(reader);
    record["cards"] = listed;
    PrintRecord(context, record);
  } else {
    PrintCardTable(listed);
  }
  return cards.empty() ? kNothingPresent : 0;
}

void AddCardsCommand(CLI::App& tool, ToolContext& context) {
  auto arguments = std::make_shared<CardsArguments>();
  CLI::App* command = tool.add_subcommand(
      "cards", "List the ISO 14443 cards in a QV7200's field: type, UID and card kind");
  AddReaderTarget(*command, arguments->target, false);
  command->footer(
      "Type A cards come first, then type B. The RF field is reset first, so that cards left "
      "halted (by an earlier listing or another program) answer again; then each found card is "
      "halted so that the next search finds the next one, so the cards are left halted. No card "
      "in the field: exit status 4. A card whose type byte names no family (or \"other\") "
      "is named by what it does: a Type 2 tag answers a READ of page 0 with its UID, an ISO "
      "14443-4 card takes an activation, a Mifare Classic card an authentication with its "
      "transport key; a card that does none of these is \"unknown\".\n"
      "Example:\n"
      "  qvtool cards -r qv7200-0\n"
      "  A  04A1B2C3D4E5F6           ISO 14443-4\n"
      "  A  A1B2C3D4                 Mifare Classic 1K\n"
      "  A  04C1C2C3C4C5C6           Type 2 tag\n"
      "  B  5A6B7C8D                 ISO 14443-4");
  OnSelected(*command, context, arguments, RunCards);
}

const RegisterCommand kCardsRegistration{"cards", AddCardsCommand};

}  // namespace
}  // namespace qvtool
