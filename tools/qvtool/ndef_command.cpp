// SPDX-License-Identifier: MIT
// qvtool ndef read|write|format: NDEF messages on the tags a QV7200 serves, Type 5 tags (ISO
// 15693), Type 4 tags (ISO 14443-4), Type 2 tags and Mifare Classic cards with a MAD, found in
// the field or named by --uid.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "card_listing.h"
#include "card_reader.h"
#include "command.h"
#include "errors.h"
#include "exit_status.h"
#include "hex.h"
#include "input_limits.h"
#include "mifare_card.h"
#include "output.h"
#include "outside_text.h"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"
#include "reader_records.h"
#include "tag_uid.h"
#include "type2_card.h"
#include "uri_argument.h"

namespace qvtool {
namespace {

struct NdefArguments {
  ReaderTarget target{"", Family::kQV7200, ""};
  std::string uid;
  std::string uri, text, language = "en";
  std::vector<std::string> mime;  // TYPE and FILE
  std::string keyBFile;           // format: the Mifare key B, from a file
  bool utf16 = false;
};

// A Mifare Classic card, by its record.
struct MifareTarget {
  CardInfo card;
};

// A Type 2 tag, by its record.
struct Type2Target {
  CardInfo card;
};

// A tag the field holds: a Type 5 tag by its UID (link order), a Type 4 card, a Mifare Classic
// card or a Type 2 tag by its record.
using NdefTarget = std::variant<qv::Reader::TagUid, CardInfo, MifareTarget, Type2Target>;

constexpr std::uint8_t kIso15693UidPrefix = 0xE0;

Json TargetRecord(const NdefTarget& target) {
  if (const auto* uid = std::get_if<qv::Reader::TagUid>(&target))
    return {{"family", "type5"}, {"uid", LabelUid(*uid)}};
  if (const auto* mifare = std::get_if<MifareTarget>(&target))
    return {{"family", "mifare-classic"}, {"uid", ToCompactHex(CardUid(mifare->card))}};
  if (const auto* type2 = std::get_if<Type2Target>(&target))
    return {{"family", "type2"}, {"uid", ToCompactHex(CardUid(type2->card))}};
  return {{"family", "type4"}, {"uid", ToCompactHex(CardUid(std::get<CardInfo>(target)))}};
}

// A card named by its UID as a target: a Mifare Classic card, a card whose type byte names no
// kind as a Type 2 tag (which it must then show it is), or one that may hold a Type 4
// application.
NdefTarget CardTarget(const CardInfo& card) {
  if (LayoutOfCard(card)) return MifareTarget{card};
  if (qv::CardKindOfType(card.type) == qv::CardKind::kUnknown) return Type2Target{card};
  return card;
}

// --uid as written: an ISO 15693 UID (8 bytes, E0 first) names a Type 5 tag, any other a card
// of the field, a Mifare Classic card or not as its record says.
std::optional<NdefTarget> NamedTarget(const qv::Reader& reader, const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::vector<std::uint8_t> bytes = ParseHexArgument(text, "UID");
  if (bytes.size() == 8 && bytes[0] == kIso15693UidPrefix)
    return qv::Reader::TagUidFromLabel(std::span<const std::uint8_t, 8>(bytes.data(), 8));
  if (bytes.size() != 4 && bytes.size() != 7 && bytes.size() != 10)
    throw UsageError("UID \"" + text + "\" is neither an ISO 15693 nor an ISO 14443 UID");
  for (const CardInfo& card : ListCardsInField(reader))
    if (std::ranges::equal(CardUid(card), bytes)) return CardTarget(card);
  throw qv::Error("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD);
}

// Runs `use` on the tag: a Type 5 tag as it is, a Mifare Classic card once selected, a Type 4
// card once connected.
template <typename Use>
auto WithTag(const qv::Reader& reader, const NdefTarget& target, Use&& use) {
  if (const auto* uid = std::get_if<qv::Reader::TagUid>(&target)) {
    const qv::ndef::Type5Tag tag(reader, *uid);
    return use(tag);
  }
  if (const auto* mifare = std::get_if<MifareTarget>(&target)) {
    const auto uid = CardUid(mifare->card);
    const MifareCard card =
        SelectMifareCard(reader, std::vector<std::uint8_t>(uid.begin(), uid.end()));
    const qv::ndef::MifareClassicTag tag(reader, card.serial, card.layout.sectors);
    return use(tag);
  }
  if (const auto* type2 = std::get_if<Type2Target>(&target)) {
    const qv::ndef::Type2Tag tag(reader, SelectType2Tag(reader, CardUid(type2->card)));
    return use(tag);
  }
  const CardInfo& named = std::get<CardInfo>(target);
  const auto card = FindCardToConnect(reader, CardUid(named));
  if (!card) throw qv::Error("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD);
  const qv::Card connection = reader.ConnectCard(*card);
  const qv::ndef::Type4Tag tag(connection);
  return use(tag);
}

// The named tag, or the first in the field for which `use` succeeds (a tag without NDEF is
// passed over): the ISO 15693 tags first, then the cards that take APDUs and the Mifare Classic
// cards, the cards listed only when no tag held NDEF. `use`'s result with the tag it ran on.
template <typename Use>
auto OnNdefTag(const qv::Reader& reader, const std::string& uidText, Use&& use) {
  using Result = decltype(WithTag(reader, std::declval<const NdefTarget&>(), use));
  if (const auto named = NamedTarget(reader, uidText))
    return std::make_pair(*named, WithTag(reader, *named, use));
  std::optional<std::pair<NdefTarget, Result>> found;
  std::optional<qv::ndef::Error> lastRefusal;
  const auto holdsNdef = [&](const NdefTarget& target) {
    try {
      found.emplace(target, WithTag(reader, target, use));
      return true;
    } catch (const qv::ndef::Error& e) {
      if (e.kind() != qv::ndef::ErrorKind::kNotFormatted) throw;
      lastRefusal = e;
      return false;
    }
  };
  for (const ISO15693TagEntry& entry : reader.ListISO15693Tags())
    if (holdsNdef(qv::Reader::TagUidOf(entry))) return std::move(*found);
  for (const CardInfo& card : ListCardsInField(reader)) {
    if (TakesApdus(card) || LayoutOfCard(card)) {
      if (holdsNdef(CardTarget(card))) return std::move(*found);
    } else if (KindOfListedCard(reader, card) == qv::CardKind::kType2 &&
               holdsNdef(Type2Target{card})) {
      return std::move(*found);
    }
  }
  if (lastRefusal) throw *lastRefusal;
  throw qv::Error("QV7200_ListISO15693Tag", QV_SCARD_E_NO_SMARTCARD);
}

std::string_view AsText(const qv::ndef::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const char* TnfName(qv::ndef::Tnf tnf) {
  constexpr const char* kNames[] = {"empty",    "well-known", "mime",      "absolute-uri",
                                    "external", "unknown",    "unchanged", "reserved"};
  return kNames[static_cast<int>(tnf) & 7];
}

constexpr const char* kActions[] = {"do", "save", "open"};
// Nested messages (a Smart Poster's, a handover's) are decoded this deep, then left raw.
constexpr int kDeepestNesting = 4;

Json DescribeRecord(const qv::ndef::Record& record, int depth = 0);

Json DescribeRecords(std::span<const qv::ndef::Record> records, int depth) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(DescribeRecord(record, depth));
  return out;
}

Json DescribeSmartPoster(const qv::ndef::SmartPoster& poster, int depth) {
  Json out;
  PutOutsideText(out, "uri", poster.uri);
  Json titles = Json::array();
  for (const qv::ndef::Text& title : poster.titles) {
    Json entry;
    PutOutsideText(entry, "text", title.text);
    PutOutsideText(entry, "language", title.language);
    titles.push_back(entry);
  }
  if (!titles.empty()) out["titles"] = titles;
  if (poster.action)
    out["action"] = *poster.action < std::size(kActions) ? Json(kActions[*poster.action])
                                                         : Json(*poster.action);
  if (poster.size) out["size"] = *poster.size;
  if (poster.type) PutOutsideText(out, "type", *poster.type);
  out["records"] = DescribeRecords(poster.records, depth + 1);
  return out;
}

// The records a handover record nests after its version byte (major and minor nibbles).
void DescribeHandover(Json& out, const qv::ndef::Record& record, int depth) {
  if (record.payload.empty()) return;
  out["version"] =
      std::to_string(record.payload[0] >> 4) + "." + std::to_string(record.payload[0] & 0x0F);
  if (record.payload.size() > 1)
    out["records"] =
        DescribeRecords(qv::ndef::ParseMessage(std::span(record.payload).subspan(1)), depth + 1);
}

// One record as printed: its type and payload always, and what it says decoded: a URI, a text,
// a Smart Poster, a handover's nested records, a vCard's text; other kinds that readers meet
// named.
Json DescribeRecord(const qv::ndef::Record& record, int depth) {
  Json out{{"tnf", TnfName(record.tnf)}};
  PutOutsideText(out, "type", AsText(record.type));
  if (!record.id.empty()) PutOutsideText(out, "id", AsText(record.id));
  if (const std::string_view kind = qv::ndef::KindOf(record); !kind.empty()) out["kind"] = kind;
  if (record.tnf == qv::ndef::Tnf::kMime) PutOutsideText(out, "mime_type", AsText(record.type));
  if (const auto uri = qv::ndef::UriOf(record)) {
    PutOutsideText(out, "uri", *uri);
  } else if (const auto text = qv::ndef::TextOf(record)) {
    PutOutsideText(out, "text", text->text);
    PutOutsideText(out, "language", text->language);
    out["encoding"] = text->utf16 ? "UTF-16" : "UTF-8";
  } else if (out.value("kind", "") == "vCard") {
    PutOutsideText(out, "text", AsText(record.payload));
  } else if (depth < kDeepestNesting) {
    try {
      if (const auto poster = qv::ndef::SmartPosterOf(record)) {
        out["smart_poster"] = DescribeSmartPoster(*poster, depth);
      } else if (record.tnf == qv::ndef::Tnf::kWellKnown &&
                 (AsText(record.type) == "Hs" || AsText(record.type) == "Hr")) {
        DescribeHandover(out, record, depth);
      }
    } catch (const qv::ndef::Error& error) {
      // A nested message that cannot be decoded is still shown: the payload, and why.
      out["undecoded"] = error.what();
    }
  }
  out["payload"] = ToHex(record.payload);
  return out;
}

Json MessageRecord(const qv::ndef::Bytes& message) {
  return DescribeRecords(qv::ndef::ParseMessage(message), 0);
}

// The one record that write's options describe.
qv::ndef::Record RecordToWrite(const NdefArguments& arguments) {
  const int given = !arguments.uri.empty() + !arguments.text.empty() + !arguments.mime.empty();
  if (given != 1) throw UsageError("give one of --uri, --text or --mime TYPE FILE");
  if (!arguments.uri.empty()) {
    CheckUriArgument(arguments.uri);
    return qv::ndef::MakeUriRecord(arguments.uri);
  }
  if (!arguments.text.empty())
    return qv::ndef::MakeTextRecord({arguments.language, arguments.text, arguments.utf16});
  return qv::ndef::MakeMimeRecord(
      arguments.mime[0], ReadBoundedFile(arguments.mime[1], kNdefContentLimit, "the MIME content"));
}

Json Head(const OpenReader& reader, const NdefTarget& target) {
  return {{"reader", ReaderSummary(reader)}, {"tag", TargetRecord(target)}};
}

// A refusal of the tag's content: what it was and why, and what to do about it where the tool
// can tell; exit status kNdefRefused.
int ReportRefusal(const ToolContext& context, const qv::ndef::Error& error,
                  const std::string& hint) {
  if (context.json) {
    Json refusal{{"ndef", qv::ndef::ErrorKindName(error.kind())}, {"message", error.what()}};
    if (!hint.empty()) refusal["hint"] = hint;
    PrintRecord(context, {{"error", refusal}});
  } else {
    std::cerr << "qvtool: ndef: " << ForTerminal(error.what()) << " ("
              << qv::ndef::ErrorKindName(error.kind()) << ")\n";
    if (!hint.empty()) std::cerr << "qvtool: " << hint << '\n';
  }
  return kNdefRefused;
}

// Runs `run`, a refusal of the tag's content reported; `unformattedHint` follows a tag that
// holds no NDEF.
template <typename Run>
int Refusing(const ToolContext& context, Run&& run, const std::string& unformattedHint = "") {
  try {
    return run();
  } catch (const qv::ndef::Error& error) {
    const bool unformatted = error.kind() == qv::ndef::ErrorKind::kNotFormatted;
    return ReportRefusal(context, error, unformatted ? unformattedHint : "");
  }
}

constexpr const char* kFormatHint =
    "a Type 5 tag or a Mifare Classic card under its transport keys becomes an NDEF tag with "
    "`qvtool ndef format`";

int RunRead(const ToolContext& context, const NdefArguments& arguments) {
  return Refusing(context, [&] {
    const OpenReader reader = OpenCardReader(arguments.target);
    const auto [target, message] = OnNdefTag(reader.reader(), arguments.uid,
                                             [](const auto& tag) { return tag.ReadMessage(); });
    Json record = Head(reader, target);
    record["message"] = ToHex(message);
    record["records"] = MessageRecord(message);
    PrintRecord(context, record);
    return 0;
  });
}

int RunWrite(const ToolContext& context, const NdefArguments& arguments) {
  return Refusing(
      context,
      [&] {
        const qv::ndef::Bytes message = qv::ndef::BuildMessage(RecordToWrite(arguments));
        const OpenReader reader = OpenCardReader(arguments.target);
        const auto [target, written] =
            OnNdefTag(reader.reader(), arguments.uid, [&](const auto& tag) {
              tag.WriteMessage(message);
              return message.size();
            });
        Json record = Head(reader, target);
        record["written"] = Json{{"bytes", written}, {"message", ToHex(message)}};
        record["records"] = MessageRecord(message);
        PrintRecord(context, record);
        return 0;
      },
      kFormatHint);
}

// The one key of a key file (kept out of the command line and so of the shell's history).
qv::ndef::mifare::Key KeyBOf(const std::string& path) {
  const std::vector<MifareKey> keys = ReadKeyFile(path);
  if (keys.size() != 1)
    throw UsageError("the key file " + path + " holds " + std::to_string(keys.size()) +
                     " keys; --key-b-file takes a file of one key B (12 hex digits)");
  return keys.front();
}

// Formatting applies to Type 5 tags, Type 2 tags and Mifare Classic cards; without --uid the
// field must hold exactly one ISO 15693 tag.
int RunFormat(const ToolContext& context, const NdefArguments& arguments) {
  return Refusing(context, [&] {
    const OpenReader reader = OpenCardReader(arguments.target);
    std::optional<NdefTarget> target = NamedTarget(reader.reader(), arguments.uid);
    if (!target) {
      const auto tags = reader->ListISO15693Tags();
      if (tags.empty()) throw qv::Error("QV7200_ListISO15693Tag", QV_SCARD_E_NO_SMARTCARD);
      if (tags.size() > 1) throw UsageError("the field holds several tags: name one with --uid");
      target = qv::Reader::TagUidOf(tags[0]);
    }
    if (std::holds_alternative<CardInfo>(*target))
      throw UsageError(
          "format makes Type 5 tags, Type 2 tags and Mifare Classic cards NDEF tags, not this "
          "card");
    const bool mifare = std::holds_alternative<MifareTarget>(*target);
    if (!arguments.keyBFile.empty() && !mifare)
      throw UsageError("--key-b-file is for a Mifare Classic card; this tag has no keys");
    const qv::ndef::mifare::Key keyB =
        arguments.keyBFile.empty() ? qv::ndef::mifare::kTransportKey : KeyBOf(arguments.keyBFile);
    WithTag(reader.reader(), *target, [&](const auto& tag) {
      if constexpr (requires { tag.Format(keyB); })
        tag.Format(keyB);
      else if constexpr (requires { tag.Format(); })
        tag.Format();
      return 0;
    });
    Json record = Head(reader, *target);
    record["formatted"] = true;
    PrintRecord(context, record);
    return 0;
  });
}

constexpr const char* kFirstNdefTag =
    "The tag or card with this UID (hex, as on its label) rather than the first in the field "
    "that holds NDEF";

CLI::App* AddNdefCommand(CLI::App& group, ToolContext& context, const char* name,
                         const char* description, const char* example,
                         int (*run)(const ToolContext&, const NdefArguments&),
                         std::shared_ptr<NdefArguments> arguments,
                         const char* uidHelp = kFirstNdefTag) {
  CLI::App* command = group.add_subcommand(name, description);
  command->footer(std::string("Example:\n  ") + example);
  AddReaderTarget(*command, arguments->target, false);
  command->add_option("-u,--uid", arguments->uid, uidHelp);
  OnSelected(*command, context, arguments, run);
  return command;
}

void AddNdefCommands(CLI::App& tool, ToolContext& context) {
  CLI::App* group = tool.add_subcommand(
      "ndef",
      "NDEF messages on Type 5 (ISO 15693), Type 4 (ISO 14443-4), Type 2 and Mifare Classic tags");
  group->require_subcommand(1);
  group->fallthrough();
  group->footer(
      "Without --uid, read and write use the first tag in the field that holds NDEF (ISO "
      "15693 tags first, then cards that take APDUs, Mifare Classic cards and Type 2 tags).\nA "
      "refusal of the "
      "tag's content (not "
      "NDEF, malformed, read-only, too large) exits with status 7.");

  AddNdefCommand(*group, context, "read", "Read the NDEF message and decode its records",
                 "qvtool ndef read -r 0 --json", RunRead, std::make_shared<NdefArguments>());

  auto write = std::make_shared<NdefArguments>();
  CLI::App* writeCommand = AddNdefCommand(
      *group, context, "write", "Write a message of one record",
      "qvtool ndef write -r 0 --uri https://example.com --uid E004010055667788", RunWrite, write);
  writeCommand->add_option("--uri", write->uri, "A URI record");
  writeCommand->add_option("--text", write->text, "A text record (UTF-8 text)");
  writeCommand->add_option("--lang", write->language, "The text's language (default en)");
  writeCommand->add_flag("--utf16", write->utf16, "Store the text as UTF-16");
  // Both words belong to the option, so that the device path stays the one positional word.
  writeCommand->add_option("--mime", write->mime, "A MIME record of TYPE holding FILE")
      ->expected(2)
      ->option_text("TYPE FILE");

  auto formatArguments = std::make_shared<NdefArguments>();
  CLI::App* format = AddNdefCommand(
      *group, context, "format",
      "Make a Type 5 tag, a Type 2 tag or a Mifare Classic card (transport keys) an empty NDEF tag",
      "qvtool ndef format -r 0 --uid E004010012345678", RunFormat, formatArguments,
      "The Type 5 tag, Type 2 tag or Mifare Classic card with this UID (hex, as on its label); "
      "without it, the one ISO 15693 tag in the field");
  format
      ->add_option("--key-b-file", formatArguments->keyBFile,
                   "Mifare Classic: key B of every sector, from this file (one key of 12 hex "
                   "digits); without it key B stays FFFFFFFFFFFF and anyone may rewrite the MAD "
                   "and the trailers. Keep the file: the key is needed to change them again")
      ->type_name("FILE");
}

const RegisterCommand kNdefRegistration{"ndef", AddNdefCommands};

}  // namespace
}  // namespace qvtool
