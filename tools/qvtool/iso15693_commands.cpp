// SPDX-License-Identifier: MIT
// qvtool iso15693 ...: ISO 15693 tags through a QV7200: inventory, block read and write
// (addressed, to the selected tag, or to the one tag in the field), lock, tag and data
// control, and raw request frames.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>

#include "address_modes.h"
#include "card_reader.h"
#include "command.h"
#include "errors.h"
#include "exit_status.h"
#include "hex.h"
#include "output.h"
#include "qviso15693.hpp"
#include "reader_records.h"
#include "tag_inventory.h"
#include "tag_refusal.h"
#include "tag_uid.h"

namespace qvtool {
namespace {

// A one-byte code as written where it is defined and as the options take it: "0x42".
std::string ByteCode(std::uint8_t code) {
  return "0x" + ToCompactHex(std::span(&code, 1));
}

struct TagArguments {
  ReaderTarget target{"", Family::kQV7200, ""};
  std::string uid;
  bool selected = false;
  bool security = false;
  bool write = false;
  std::string first, second;  // the positional words after PATH, by command
  std::string afi = "0";
  bool oneRound = false;
};

constexpr std::size_t kTagBlockSize = 4;

// The one tag that a command addresses: by UID, the selected tag, or (neither) any one tag.
struct Addressing {
  std::uint32_t mode = kNonAddressed;
  std::optional<qv::Reader::TagUid> uid;
  const qv::Reader::TagUid* pointer() const { return uid ? &*uid : nullptr; }

  // What a refusal of a command with this addressing is checked against.
  TagTarget Target(std::optional<std::uint32_t> firstBlock = std::nullopt,
                   std::uint32_t blockCount = 1, bool changesBlocks = false) const {
    return {mode, pointer(), firstBlock, blockCount, changesBlocks};
  }
};

Addressing AddressingOf(const TagArguments& arguments) {
  if (!arguments.uid.empty() && arguments.selected)
    throw UsageError("give --uid or --selected, not both");
  if (!arguments.uid.empty()) return {kAddressed, LinkUid(arguments.uid)};
  if (arguments.selected) return {kSelected, std::nullopt};
  return {};
}

Json AddressingRecord(const Addressing& addressing) {
  if (addressing.uid) return {{"mode", "addressed"}, {"uid", LabelUid(*addressing.uid)}};
  return {{"mode", addressing.mode == kSelected ? "selected" : "non-addressed"}};
}

Json Head(const OpenReader& reader) {
  return {{"reader", ReaderSummary(reader)}};
}

// ---- commands ----

int RunInventory(const ToolContext& context, const TagArguments& arguments) {
  const std::uint32_t afi = ParseNumber(arguments.afi, 255, "AFI");
  const OpenReader reader = OpenCardReader(arguments.target);
  const TagInventory inventory = ListTags(reader.reader(), afi, !arguments.oneRound);
  Json tags = Json::array();
  for (const ISO15693TagEntry& entry : inventory.tags)
    tags.push_back({{"uid", LabelUid(entry.uid)}, {"dsfid", ByteCode(entry.dsfid)}});
  Json record = Head(reader);
  record["tags"] = tags;
  // The field has more tags than those listed.
  if (inventory.more) record["more"] = true;
  PrintRecord(context, record);
  return inventory.tags.empty() ? kNothingPresent : 0;
}

int RunRead(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first, &given.second}, 1);
  if (given.first.empty()) throw UsageError("no block given");
  const std::uint32_t first = ParseNumber(given.first, 255, "block");
  // One reply holds 256 bytes: 64 blocks, or 51 with their lock status.
  const std::uint32_t most = given.security ? 51 : 64;
  const std::uint32_t count = given.second.empty() ? 1 : ParseNumber(given.second, most, "count");
  if (count == 0 || first + count > 256)
    throw UsageError("read at least one block, and none beyond block 255");
  const Addressing addressing = AddressingOf(given);
  const OpenReader reader = OpenCardReader(given.target);
  // Form 3 reads blocks with their lock status; form 0 (option 0, one block) or 2 without.
  const std::uint32_t option = given.security ? 3 : 0;
  const std::vector<std::uint8_t> data =
      ExplainingTagRefusals(reader.reader(), addressing.Target(first, count), [&] {
        return reader->ISO15693Read(option, addressing.mode, addressing.pointer(), first, count);
      });
  // The reply holds `count` blocks of the tag's own size (4 bytes on most tags, 8 on some).
  const std::size_t status = given.security ? 1 : 0;
  const std::size_t stride = data.size() % count == 0 && data.size() / count > status
                                 ? data.size() / count
                                 : kTagBlockSize + status;
  const std::size_t blockBytes = stride - status;
  Json blocks = Json::array();
  for (std::size_t offset = 0; offset + stride <= data.size(); offset += stride) {
    const auto bytes = std::span(data).subspan(offset + status, blockBytes);
    Json block{{"block", first + offset / stride}, {"data", ToHex(bytes)}};
    if (given.security) block["locked"] = data[offset] != 0;
    blocks.push_back(block);
  }
  Json record = Head(reader);
  record["addressing"] = AddressingRecord(addressing);
  if (context.json) {
    record["blocks"] = blocks;
    PrintRecord(context, record);
    return 0;
  }
  // One line a block, as mifare read prints them; the reader and addressing with -v.
  if (context.verbose) PrintRecord(context, record);
  for (const Json& block : blocks) {
    std::cout << "block " << block["block"].get<unsigned>() << "  "
              << block["data"].get<std::string>();
    if (block.contains("locked")) std::cout << (block["locked"].get<bool>() ? "  locked" : "");
    std::cout << '\n';
  }
  return 0;
}

int RunWrite(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first, &given.second}, 2);
  if (given.first.empty()) throw UsageError("no block given");
  const std::uint32_t first = ParseNumber(given.first, 255, "block");
  const std::vector<std::uint8_t> data = ParseHexArgument(given.second, "block data");
  if (data.empty() || data.size() % kTagBlockSize != 0)
    throw UsageError("block data must be whole blocks of 4 bytes, not " +
                     std::to_string(data.size()));
  const Addressing addressing = AddressingOf(given);
  const OpenReader reader = OpenCardReader(given.target);
  const auto blocks = static_cast<std::uint32_t>(data.size() / kTagBlockSize);
  ExplainingTagRefusals(reader.reader(), addressing.Target(first, blocks, true), [&] {
    return reader->ISO15693Write(addressing.mode, addressing.pointer(), first, data);
  });
  Json record = Head(reader);
  record["addressing"] = AddressingRecord(addressing);
  record["written"] = {
      {"first_block", first}, {"blocks", data.size() / kTagBlockSize}, {"data", ToHex(data)}};
  PrintRecord(context, record);
  return 0;
}

// Data control operations and what they take.
struct DataOperation {
  const char* name;
  std::uint32_t code;
  const char* value;  // the data byte's meaning, or nullptr when it takes none
};
constexpr DataOperation kDataOperations[] = {
    {"write-afi", 0, "AFI"},    {"write-dsfid", 1, "DSFID"}, {"lock-afi", 2, nullptr},
    {"lock-block", 3, "block"}, {"lock-dsfid", 4, nullptr},  {"info", 5, nullptr},
};
constexpr std::uint32_t kSystemInformation = 5;
constexpr std::uint32_t kLockBlock = 3;

// The system information, each field the tag sent, its codes (DSFID, AFI, IC reference) in hex
// as tags and their standards write them; the raw reply when it is cut short.
Json DecodeSystemInformation(const std::vector<std::uint8_t>& reply) {
  const auto info = qv::iso15693::ParseSystemInformation(reply);
  if (!info) return {{"raw", ToHex(reply)}};
  Json decoded{{"uid", LabelUid(info->uid)}};
  auto add = [&](const char* name, const auto& field) {
    if (field) decoded[name] = *field;
  };
  auto addCode = [&](const char* name, const std::optional<std::uint8_t>& code) {
    if (code) decoded[name] = ByteCode(*code);
  };
  addCode("dsfid", info->dsfid);
  addCode("afi", info->afi);
  add("blocks", info->blockCount);
  add("block_size", info->blockSize);
  addCode("ic_reference", info->icReference);
  return decoded;
}

int RunDataControl(const ToolContext& context, const TagArguments& given,
                   const DataOperation& operation) {
  std::uint32_t value = 0;
  if (operation.value != nullptr) {
    if (given.first.empty()) throw UsageError(std::string("no ") + operation.value + " given");
    value = ParseNumber(given.first, 255, operation.value);
  }
  const Addressing addressing = AddressingOf(given);
  const OpenReader reader = OpenCardReader(given.target);
  const bool locksBlock = operation.code == kLockBlock;
  const TagTarget target = locksBlock ? addressing.Target(value, 1, true) : addressing.Target();
  const std::vector<std::uint8_t> reply = ExplainingTagRefusals(reader.reader(), target, [&] {
    return reader->ISO15693DataControl(operation.code, addressing.mode, addressing.pointer(),
                                       static_cast<std::uint8_t>(value));
  });
  Json record = Head(reader);
  record["addressing"] = AddressingRecord(addressing);
  record["operation"] = operation.name;
  if (operation.value != nullptr)
    record[operation.value == std::string("block") ? "block" : "value"] = value;
  if (operation.code == kSystemInformation)
    record["system_information"] = DecodeSystemInformation(reply);
  PrintRecord(context, record);
  return 0;
}

int RunData(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  // The operation is the first word after PATH (in `second`); its value, if any, the next.
  TakeArgumentsFromPath(given.target, {&given.second, &given.first}, 1);
  for (const DataOperation& operation : kDataOperations)
    if (given.second == operation.name) return RunDataControl(context, given, operation);
  std::string names;
  for (const DataOperation& operation : kDataOperations)
    names += (names.empty() ? "" : ", ") + std::string(operation.name);
  throw UsageError("\"" + given.second + "\" is not a data operation; they are: " + names);
}

int RunLock(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first}, 1);
  return RunDataControl(context, given, kDataOperations[kLockBlock]);
}

struct TagOperation {
  const char* name;
  std::uint32_t code;
  bool needsUid;
};
constexpr TagOperation kTagOperations[] = {
    {"quiet", 0, true}, {"select", 1, true}, {"reset", 2, false}, {"deselect", 3, false}};

int RunControl(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first}, 1);
  const auto operation =
      std::find_if(std::begin(kTagOperations), std::end(kTagOperations),
                   [&](const TagOperation& op) { return given.first == op.name; });
  if (operation == std::end(kTagOperations)) {
    throw UsageError("\"" + given.first +
                     "\" is not a tag control operation; they are: quiet, select, reset, deselect");
  }
  if (operation->needsUid && given.uid.empty())
    throw UsageError(std::string(operation->name) + " needs the tag's --uid");
  std::optional<qv::Reader::TagUid> uid;
  if (!given.uid.empty()) uid = LinkUid(given.uid);
  const OpenReader reader = OpenCardReader(given.target);
  const TagTarget target{uid ? kAddressed : kNonAddressed, uid ? &*uid : nullptr, std::nullopt, 1,
                         false};
  ExplainingTagRefusals(reader.reader(), target, [&] {
    return reader->ISO15693TagControl(operation->code, uid ? &*uid : nullptr);
  });
  Json record = Head(reader);
  record["operation"] = operation->name;
  if (uid) record["uid"] = LabelUid(*uid);
  PrintRecord(context, record);
  return 0;
}

// A raw frame's reply: response flags, then the data or, with the error flag, its code.
Json DecodeRawReply(const std::vector<std::uint8_t>& reply) {
  if (reply.empty()) return {{"data", ""}};
  Json record{{"flags", reply[0]}, {"error", (reply[0] & 0x01) != 0}};
  const auto rest = std::span(reply).subspan(1);
  if ((reply[0] & 0x01) != 0 && !rest.empty())
    record["error_code"] = rest[0];
  else
    record["data"] = ToHex(rest);
  return record;
}

int RunRaw(const ToolContext& context, const TagArguments& arguments) {
  TagArguments given = arguments;
  TakeArgumentsFromPath(given.target, {&given.first}, 1);
  const std::vector<std::uint8_t> frame = ParseHexArgument(given.first, "request frame");
  if (frame.empty() || frame.size() > 256) throw UsageError("a request frame has 1 to 256 bytes");
  const OpenReader reader = OpenCardReader(given.target);
  const std::vector<std::uint8_t> reply =
      given.write ? reader->ISO15693FreeWrite(frame) : reader->ISO15693FreeRead(frame);
  Json record = Head(reader);
  record["request"] = ToHex(frame);
  record["reply"] = DecodeRawReply(reply);
  PrintRecord(context, record);
  return 0;
}

// ---- the command line ----

struct TagCommand {
  CLI::App* command;
  TagArguments* arguments;
};

TagCommand AddTagCommand(CLI::App& group, ToolContext& context, const char* name,
                         const char* description, const char* example,
                         int (*run)(const ToolContext&, const TagArguments&)) {
  auto arguments = std::make_shared<TagArguments>();
  CLI::App* command = group.add_subcommand(name, description);
  command->footer(std::string("Example:\n  ") + example);
  AddReaderTarget(*command, arguments->target, false);
  OnSelected(*command, context, arguments, run);
  return {command, arguments.get()};
}

void AddAddressing(const TagCommand& added, bool withSelected = true) {
  added.command->add_option("-u,--uid", added.arguments->uid,
                            "Address the tag with this UID (16 hex digits, as on its label)");
  if (withSelected)
    added.command->add_flag("--selected", added.arguments->selected, "Address the selected tag");
}

void AddIso15693Commands(CLI::App& tool, ToolContext& context) {
  CLI::App* group = tool.add_subcommand("iso15693", "ISO 15693 tags through a QV7200 reader");
  group->require_subcommand(1);
  group->fallthrough();
  group->footer(
      "Without --uid or --selected a command goes to every tag that is not quiet, so it suits "
      "one tag in the field.\nExample:\n  qvtool iso15693 read -r 0 0 4 --uid E004010012345678");

  auto inventory = AddTagCommand(*group, context, "inventory", "List the tags in the field",
                                 "qvtool iso15693 inventory -r 0", RunInventory);
  inventory.command->add_option("--afi", inventory.arguments->afi,
                                "Only tags of this AFI (0: every tag)");
  inventory.command->add_flag("--one-round", inventory.arguments->oneRound,
                              "One inventory only: the 25 tags one reply holds, and \"more\" "
                              "when the field has others (by default the listed tags are sent "
                              "to quiet and the field listed again until every tag is listed)");

  auto read = AddTagCommand(*group, context, "read", "Read blocks",
                            "qvtool iso15693 read -r 0 0 4 --uid E004010012345678", RunRead);
  read.command->add_option("block", read.arguments->first, "First block");
  read.command->add_option("count", read.arguments->second, "Number of blocks (default 1)");
  read.command->add_flag("--security", read.arguments->security,
                         "Also read each block's lock status");
  AddAddressing(read);

  auto write =
      AddTagCommand(*group, context, "write", "Write whole blocks of 4 bytes",
                    "qvtool iso15693 write -r 0 2 CAFEF00D --uid E004010012345678", RunWrite);
  write.command->add_option("block", write.arguments->first, "First block");
  write.command->add_option("data", write.arguments->second, "The data in hex, 4 bytes a block");
  AddAddressing(write);

  auto lock = AddTagCommand(*group, context, "lock", "Lock a block for good",
                            "qvtool iso15693 lock -r 0 2 --uid E004010012345678", RunLock);
  lock.command->add_option("block", lock.arguments->first, "Block number");
  AddAddressing(lock);

  auto data = AddTagCommand(
      *group, context, "data",
      "Data control: write-afi V, write-dsfid V, lock-afi, lock-dsfid, lock-block N, info",
      "qvtool iso15693 data -r 0 info --uid E004010012345678", RunData);
  data.command->add_option("operation", data.arguments->second,
                           "write-afi, write-dsfid, lock-afi, lock-dsfid, lock-block or info");
  data.command->add_option("value", data.arguments->first, "The AFI, DSFID or block");
  AddAddressing(data);

  auto control =
      AddTagCommand(*group, context, "control", "Tag control: quiet, select, reset or deselect",
                    "qvtool iso15693 control -r 0 select --uid E004010012345678", RunControl);
  control.command->add_option("operation", control.arguments->first,
                              "quiet (--uid), select (--uid), reset or deselect");
  AddAddressing(control, false);

  auto raw = AddTagCommand(*group, context, "raw",
                           "Send a request frame composed whole (flags, command, parameters)",
                           "qvtool iso15693 raw -r 0 '02 20 05'", RunRaw);
  raw.command->add_option("frame", raw.arguments->first, "The frame in hex, without CRC");
  raw.command->add_flag("--write", raw.arguments->write,
                        "Send it as a write exchange (FreeWrite) rather than a read (FreeRead)");
}

const RegisterCommand kIso15693Registration{"iso15693", AddIso15693Commands};

}  // namespace
}  // namespace qvtool
