// SPDX-License-Identifier: MIT
#include "control_commands.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "scenario.h"

namespace qvemu {

namespace {

using std::chrono::milliseconds;

// Interprets one command line at a time and answers in text. run splits the line into words and
// settles which reader it addresses, dispatch picks the operation, and the typed operations do the
// work for dispatch or for a direct caller. A refusal thrown by an operation becomes an "error"
// line in run, whereas a direct caller gets the exception itself. Sessions refer to readers by
// index into the list given at construction; that list holds plain pointers, so the readers and
// the event loop must outlive this object.
constexpr milliseconds kDefaultTapHold{500};

constexpr const char* kHelp =
    "  readers                    list the readers and how to open them\n"
    "  use NAME                   address reader NAME (or prefix one command with @NAME)\n"
    "  list                       the cards and tags of the reader, in the field or spare\n"
    "  add CARD | add {json}      bring a known card into the field, or a new one\n"
    "  remove CARD                take a card out of the field\n"
    "  tap CARD [MS]              add, then remove after MS ms (default 500)\n"
    "  save CARD [PATH]           write a card's memory to PATH (default: its image)\n"
    "  notify CODE VALUE          send a 10-byte notification with any code\n"
    "  fault drop|truncate|garbage|hangup     spoil the next reply\n"
    "  fault delay MS             send the next reply MS ms late\n"
    "  fault silent | fault clear stop answering until cleared; clear any fault\n"
    "  field [on|off]             show the RF field and scanning state, or switch the field\n"
    "  quit                       stop the emulator\n"
    "ok commands";

// Base 0 lets stoull read prefixes, so 0x1F gives 31 and 010 gives 8. The length test refuses
// trailing text such as "12ms", and a result above 32 bits is refused rather than cut by the cast.
std::uint32_t parseNumber(const std::string& text) {
  std::size_t used = 0;
  const unsigned long long value = std::stoull(text, &used, 0);
  if (used != text.size() || value > 0xFFFFFFFFull) throw std::invalid_argument(text);
  return static_cast<std::uint32_t>(value);
}

// The text of line after its first `count` words.
std::string afterWords(std::string_view line, std::size_t count) {
  // Each turn skips blanks and then one word. For "@a add x" and a count of 2, `at` moves from 0
  // to 2 and then to 6, so the result is " x" with its leading blank kept.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    at = line.find_first_not_of(" \t", at);
    // A word that runs to the end of the line makes find_first_of return npos, for which substr
    // would throw; line.size() gives an empty rest instead.
    at = std::min(line.size(), line.find_first_of(" \t", at));
  }
  return std::string(line.substr(at));
}

std::string hex32(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

ControlCommands::ControlCommands(std::vector<ServedReader*> readers, std::function<void()> quit)
    : readers_(std::move(readers)), quit_(std::move(quit)) {}

ServedReader* ControlCommands::find(const std::string& name) const {
  for (ServedReader* served : readers_)
    if (served->name() == name) return served;
  return nullptr;
}

std::size_t ControlCommands::indexOf(const ServedReader* served) const {
  return static_cast<std::size_t>(std::find(readers_.begin(), readers_.end(), served) -
                                  readers_.begin());
}

std::string ControlCommands::run(std::string_view line, Session& session) {
  std::istringstream in{std::string(line)};
  Words words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error empty command (try help)";

  Session once = session;
  Session* target = &session;
  const bool addressed = words[0][0] == '@';
  if (addressed) {
    const ServedReader* served = find(words[0].substr(1));
    if (!served) return "error no reader " + words[0].substr(1);
    once.reader = indexOf(served);
    target = &once;
    words.erase(words.begin());
    if (words.empty()) return "error no command after " + std::string(line);
  }
  // The text after the command word, for JSON card descriptions.
  const std::string rest = afterWords(line, addressed ? 2 : 1);
  try {
    return dispatch(words, rest, *target);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

std::string ControlCommands::dispatch(const Words& words, const std::string& rest,
                                      Session& session) {
  const std::string& command = words[0];
  if (command == "help") return kHelp;
  if (command == "readers") return listReaders();
  if (command == "quit") {
    quit_();
    return "ok stopping";
  }
  if (command == "use") {
    if (words.size() != 2 || !find(words[1])) return "error use NAME (see readers)";
    session.reader = indexOf(find(words[1]));
    return "ok using " + words[1];
  }
  ServedReader& served = *readers_.at(session.reader);
  std::lock_guard lock(served.mutex());
  return readerCommand(served, words, rest);
}

std::string ControlCommands::readerCommand(ServedReader& served, const Words& words,
                                           const std::string& rest) {
  const std::string& command = words[0];
  EmulatedReader& reader = served.reader();
  if (command == "list") return listField(reader);
  if (command == "field") return fieldState(reader, words);
  if (command == "fault") return faultCommand(served, words);
  if (command == "add" && words.size() >= 2) {
    add(served, rest);
    return "ok added";
  }
  if (command == "remove" && words.size() == 2) {
    remove(served, words[1]);
    return "ok removed " + words[1];
  }
  if (command == "tap" && (words.size() == 2 || words.size() == 3)) {
    const milliseconds hold =
        words.size() == 3 ? milliseconds(parseNumber(words[2])) : kDefaultTapHold;
    tap(served, words[1], hold);
    return "ok tapped " + words[1] + " for " + std::to_string(hold.count()) + " ms";
  }
  if (command == "save" && (words.size() == 2 || words.size() == 3)) {
    const std::string path = save(served, words[1], words.size() == 3 ? words[2] : "");
    return "ok saved " + words[1] + " to " + path;
  }
  if (command == "notify" && words.size() == 3) {
    const std::uint32_t code = parseNumber(words[1]);
    if (code > 0xFF) return "error a notification code is one byte";
    reader.notify({static_cast<std::uint8_t>(code), parseNumber(words[2])});
    return "ok notified";
  }
  return "error unknown or incomplete command: " + command + " (try help)";
}

void ControlCommands::add(ServedReader& served, const std::string& cardOrJson) {
  EmulatedReader& reader = served.reader();
  const auto start = cardOrJson.find_first_not_of(' ');
  if (start == std::string::npos) throw std::runtime_error("add what?");
  if (cardOrJson[start] == '{') {
    const std::string defaultName =
        "card" + std::to_string(reader.state().field.present().size() +
                                reader.state().field.spares().size() + 1);
    reader.addObject(parseFieldObject(reader.state(), cardOrJson.substr(start), defaultName));
    return;
  }
  const std::string name = cardOrJson.substr(start, cardOrJson.find(' ', start) - start);
  if (!reader.add(name)) throw std::runtime_error("no card " + name + " (see list)");
}

void ControlCommands::remove(ServedReader& served, const std::string& card) {
  if (!served.reader().remove(card)) throw std::runtime_error(card + " is not in the field");
}

void ControlCommands::tap(ServedReader& served, const std::string& card, milliseconds hold) {
  EmulatedReader& reader = served.reader();
  if (reader.state().field.isPresent(card))
    throw std::runtime_error(card + " is already in the field");
  if (!reader.add(card)) throw std::runtime_error("no card " + card + " (see list)");
  // On the reader's own loop, which holds the reader's mutex while the timer runs.
  served.loop().after(hold, [&reader, card] { reader.remove(card); });
  served.loop().wake();
}

std::string ControlCommands::save(ServedReader& served, const std::string& card,
                                  const std::string& path) {
  const Field& field = served.reader().state().field;
  for (const auto* objects : {&field.present(), &field.spares()})
    for (const FieldObject& object : *objects) {
      if (object.name != card) continue;
      const std::string target =
          path.empty() ? object.description.value("image", std::string()) : path;
      if (target.empty()) throw std::runtime_error(card + " has no image file: save CARD PATH");
      if (!object.card) throw std::runtime_error(card + " keeps no memory image");
      object.card->saveImage(target);
      return target;
    }
  throw std::runtime_error("no card " + card + " (see list)");
}

void ControlCommands::fault(ServedReader& served, FaultKind kind, milliseconds delay) {
  served.reader().faults().arm(kind, delay);
}

std::string ControlCommands::listReaders() const {
  std::string out;
  for (ServedReader* served : readers_) {
    std::lock_guard lock(served->mutex());
    out += "  " + served->describe() + "\n";
  }
  return out + "ok " + std::to_string(readers_.size()) + " readers";
}

// Spares are listed after the cards in the field, but the count in the closing line leaves them
// out.
std::string ControlCommands::listField(const EmulatedReader& reader) const {
  std::string out;
  const Field& field = reader.state().field;
  auto describe = [&](const FieldObject& object, const char* where) {
    out += "  " + object.name + " " + kindName(object.kind) + " " + toHex(object.uid, false) +
           " presence " + hex32(object.presence) + " " + where + "\n";
  };
  for (const auto& object : field.present()) describe(object, "in-field");
  for (const auto& object : field.spares()) describe(object, "spare");
  return out + "ok " + std::to_string(field.present().size()) + " in the field of " + reader.name();
}

// Exactly two words switch the field, and any other count just reports. The reply is put together
// after the switch, so it shows the state that resulted.
std::string ControlCommands::fieldState(EmulatedReader& reader, const Words& words) {
  ReaderState& state = reader.state();
  if (words.size() == 2) {
    if (words[1] != "on" && words[1] != "off") return "error field on|off";
    state.switchField(words[1] == "on");
  }
  return std::string("ok field ") + (state.rfOn ? "on" : "off") + " scanning " +
         (state.scanning ? "yes" : "no") + " power-down " + (state.poweredDown ? "yes" : "no");
}

std::string ControlCommands::faultCommand(ServedReader& served, const Words& words) {
  const auto kind = words.size() >= 2 ? faultFromName(words[1]) : std::nullopt;
  if (!kind) return "error fault drop|truncate|delay MS|garbage|silent|hangup|clear";
  milliseconds delay{0};
  if (*kind == FaultKind::kDelay) {
    if (words.size() != 3) return "error fault delay MS";
    delay = milliseconds(parseNumber(words[2]));
  }
  fault(served, *kind, delay);
  return std::string("ok fault ") + faultName(*kind);
}

}  // namespace qvemu
