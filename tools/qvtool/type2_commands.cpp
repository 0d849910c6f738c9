// SPDX-License-Identifier: MIT
// qvtool type2 read|write|dump: the pages of an NFC Forum Type 2 tag (Ultralight, NTAG) through
// a QV7200's Mifare block commands.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>

#include "card_listing.h"
#include "card_reader.h"
#include "command.h"
#include "errors.h"
#include "hex.h"
#include "output.h"
#include "reader_records.h"
#include "type2_card.h"

namespace qvtool {
namespace {

struct Type2Arguments {
  ReaderTarget target{"", Family::kQV7200, ""};
  std::string uid;
  std::string first, second;  // PAGE and COUNT, PAGE and HEX, or FILE
};

struct Type2Session {
  OpenReader reader;
  CardInfo card;
};

Type2Session OpenType2Tag(const Type2Arguments& arguments) {
  const std::vector<std::uint8_t> uid = ParseHexArgument(arguments.uid, "UID");
  OpenReader reader = OpenCardReader(arguments.target);
  const CardInfo card = SelectType2Tag(reader.reader(), uid);
  return {std::move(reader), card};
}

std::size_t Type2PageArgument(const std::string& text) {
  if (text.empty()) throw UsageError("no page given");
  return ParseNumber(text, qv::type2::kMostPages - 1, "page");
}

Json Type2PageRecord(std::size_t page, std::span<const std::uint8_t> data) {
  return {{"page", page}, {"data", ToHex(data)}};
}

// The reader and tag come first in --json; for a person only with -v.
void PrintType2Result(const ToolContext& context, const Type2Session& session, const Json& result) {
  Json record = context.json || context.verbose ? Json{{"reader", ReaderSummary(session.reader)},
                                                       {"tag", DescribeCard(session.card)}}
                                                : Json::object();
  record.update(result);
  PrintRecord(context, record);
}

int RunType2Read(const ToolContext& context, const Type2Arguments& arguments) {
  Type2Arguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first, &given.second}, 1);
  const std::size_t first = Type2PageArgument(given.first);
  const std::size_t count =
      given.second.empty()
          ? 1
          : ParseNumber(given.second, static_cast<std::uint32_t>(qv::type2::kMostPages - first),
                        "count");
  const Type2Session session = OpenType2Tag(given);
  const qv::Type2Tag tag(session.reader.reader(), session.card);
  // A page at a time: a READ that starts on the last pages wraps to page 0, so only the page it
  // starts on is known to be the one asked for.
  Json pages = Json::array();
  for (std::size_t page = first; page < first + count; ++page) {
    const std::vector<std::uint8_t> data = ExplainingPageRefusals(
        session.reader.reader(), session.card, page, false, [&] { return tag.Read(page); });
    pages.push_back(Type2PageRecord(page, std::span(data).first(qv::type2::kPageBytes)));
  }
  if (context.json) {
    PrintType2Result(context, session, {{"pages", pages}});
    return 0;
  }
  if (context.verbose) PrintType2Result(context, session, Json::object());
  for (const Json& page : pages)
    std::cout << "page " << page["page"].get<std::size_t>() << "  "
              << page["data"].get<std::string>() << '\n';
  return 0;
}

int RunType2Write(const ToolContext& context, const Type2Arguments& arguments) {
  Type2Arguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first, &given.second}, 2);
  const std::size_t page = Type2PageArgument(given.first);
  const std::vector<std::uint8_t> data = ParseHexArgument(given.second, "page data");
  if (data.size() != qv::type2::kPageBytes)
    throw UsageError("page data must be 4 bytes (8 hex digits), not " +
                     std::to_string(data.size()));
  const Type2Session session = OpenType2Tag(given);
  const qv::Type2Tag tag(session.reader.reader(), session.card);
  ExplainingPageRefusals(session.reader.reader(), session.card, page, true,
                         [&] { tag.WritePage(page, data); });
  PrintType2Result(context, session, {{"written", Type2PageRecord(page, data)}});
  return 0;
}

int RunType2Dump(const ToolContext& context, const Type2Arguments& arguments) {
  Type2Arguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first}, 1);
  if (given.first.empty()) throw UsageError("no file given");
  const Type2Session session = OpenType2Tag(given);
  const qv::Type2Tag tag(session.reader.reader(), session.card);
  const std::size_t pages = ExplainingPageRefusals(session.reader.reader(), session.card, 0, false,
                                                   [&] { return tag.CountPages(); });
  const std::vector<std::uint8_t> image = tag.ReadPages(0, pages);
  std::ofstream file(given.first, std::ios::binary);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  if (!file.flush()) throw UsageError("cannot write \"" + given.first + "\"");
  PrintType2Result(
      context, session,
      {{"dumped", {{"file", given.first}, {"pages", pages}, {"bytes", image.size()}}}});
  return 0;
}

void AddType2Subcommand(CLI::App& group, ToolContext& context, const char* name,
                        const char* description, const char* example,
                        int (*run)(const ToolContext&, const Type2Arguments&),
                        std::initializer_list<std::pair<const char*, const char*>> positionals) {
  auto arguments = std::make_shared<Type2Arguments>();
  CLI::App* command = group.add_subcommand(name, description);
  command->footer(std::string("Example:\n  ") + example);
  AddReaderTarget(*command, arguments->target, false);
  command->add_option("-u,--uid", arguments->uid,
                      "The tag with this UID (hex) rather than the first Type 2 tag in the field");
  std::string* slots[] = {&arguments->first, &arguments->second};
  std::size_t slot = 0;
  for (const auto& [option, help] : positionals) command->add_option(option, *slots[slot++], help);
  OnSelected(*command, context, arguments, run);
}

void AddType2Commands(CLI::App& tool, ToolContext& context) {
  CLI::App* group = tool.add_subcommand(
      "type2",
      "NFC Forum Type 2 tags (Ultralight, NTAG): pages through a QV7200's Mifare commands");
  group->require_subcommand(1);
  group->fallthrough();
  group->footer(
      "The first card in the field that answers as a Type 2 tag (a READ of page 0 that holds "
      "its UID) is used unless --uid names one. Pages are 4 bytes; pages 0 to 2 hold the UID "
      "and the static lock bytes, page 3 the capability container. A refused page says why: "
      "locked, past the tag's last page, or a reader that does not serve Type 2 tags.");
  AddType2Subcommand(*group, context, "read", "Read pages", "qvtool type2 read -r 0 4 8",
                     RunType2Read,
                     {{"page", "First page"}, {"count", "Number of pages (default 1)"}});
  AddType2Subcommand(*group, context, "write", "Write one page of 4 bytes",
                     "qvtool type2 write -r 0 4 0103A00C", RunType2Write,
                     {{"page", "Page number"}, {"data", "4 bytes in hex"}});
  AddType2Subcommand(*group, context, "dump",
                     "Write every page of the tag to FILE as a plain binary image",
                     "qvtool type2 dump -r 0 tag.bin", RunType2Dump, {{"file", "The image file"}});
}

const RegisterCommand kType2Registration{"type2", AddType2Commands};

}  // namespace
}  // namespace qvtool
