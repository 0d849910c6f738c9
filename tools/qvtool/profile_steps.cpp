// SPDX-License-Identifier: MIT
#include "profile_steps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "hex.h"
#include "input_limits.h"
#include "link/commands.h"
#include "outside_text.h"
#include "qvndef_tags.hpp"
#include "status_words.h"

namespace qvtool {

bool ProfilePrompter::Ask(const std::string& request) {
  if (ended_) return false;
  if (yes_) {
    out_ << "step: " << request << "\n";
    return true;
  }
  out_ << request
       << "\n  press Enter when it lies on the reader, or s and Enter to skip: " << std::flush;
  const auto answer = ReadBoundedLine(in_, "an answer to a prompt", kPromptAnswerLimit);
  if (!answer) {
    ended_ = true;
    out_ << "\n";
    return false;
  }
  return answer->empty() || (answer->front() != 's' && answer->front() != 'S');
}

void ProfilePrompter::Note(const std::string& text) {
  out_ << "  " << ForTerminal(text) << "\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// A search of this many cards in a row without the one asked for gives up: more cards than any
// field holds at once.
constexpr int kMostCardsInField = 16;
// Le 00: the whole of the current file, up to 256 bytes.
const std::vector<std::uint8_t> kReadBinaryAll{0x00, 0xB0, 0x00, 0x00, 0x00};
// A response this long is more than one reply of a reader that splits long responses.
constexpr std::size_t kLongestWholePart = 254;
namespace cmd = qv::command;

// What one profile collects: the scenario keys and, under "profile", the notes.
struct Profile {
  Json reader;
  Json notes = Json::object();
  Json skipped = Json::array();
  Json timing = Json::object();
  Json spread = Json::object();
  bool timed = false;
  int samples = 9;
};

void Skip(Profile& profile, ProfilePrompter& prompter, const std::string& step,
          const std::string& why) {
  profile.skipped.push_back({{"step", step}, {"why", why}});
  prompter.Note("skipped: " + why);
}

// The reader's own time for one command, as the median of `samples` round trips; the spread is
// the range of the middle eight tenths of them. Whole milliseconds are what the emulator takes.
void TimeCommand(Profile& profile, std::uint8_t code, const std::function<void()>& command) {
  if (!profile.timed) return;
  std::vector<double> ms;
  for (int i = 0; i < profile.samples; ++i) {
    const auto start = Clock::now();
    command();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const std::size_t tail = ms.size() / 10;
  const double spread = ms[ms.size() - 1 - tail] - ms[tail];
  const std::string key = std::to_string(code);
  const long whole = std::lround(median);
  if (whole > 0) profile.timing[key] = whole;
  profile.spread[key] = std::round(spread * 100) / 100;
}

bool IsIso14443_4(std::uint8_t type) {
  const auto family = qv::CardFamily(type);
  return !family || *family == QV_CARD_FAMILY_ISO14443_4;
}
bool IsMifareClassic(std::uint8_t type) {
  const auto family = qv::CardFamily(type);
  return family && (*family == QV_CARD_FAMILY_MIFARE_1K || *family == QV_CARD_FAMILY_MIFARE_4K ||
                    *family == QV_CARD_FAMILY_MIFARE_MINI);
}
bool IsOtherTypeA(std::uint8_t type) {
  const auto family = qv::CardFamily(type);
  return family && *family == QV_CARD_FAMILY_OTHER;
}

// The first card a search finds that `wanted` takes, among all cards or (without `wakeUp`) the
// idle ones only; the others it met are left halted.
std::optional<CardInfo> FindCard(const qv::Reader& reader,
                                 const std::function<bool(std::uint8_t)>& wanted,
                                 bool wakeUp = true) {
  auto card = reader.ListCard(qv::Reader::kTypeA | qv::Reader::kTypeB, wakeUp);
  for (int i = 0; card && i < kMostCardsInField; ++i) {
    if (wanted(card->type)) return card;
    reader.HaltCard(*card);
    card = reader.ListCard(qv::Reader::kTypeA | qv::Reader::kTypeB, false);
  }
  return std::nullopt;
}

void NoteType(Profile& profile, const char* kind, const CardInfo& card) {
  profile.notes["type_bytes"][kind] = ToCompactHex(std::span(&card.type, 1));
}

// Asks for the step's cards and finds the first that `wanted` takes; nullopt, with the step
// noted as skipped, when the user skips it or no such card is in the field.
std::optional<CardInfo> OpenStep(const OpenReader& reader, ProfilePrompter& prompter,
                                 Profile& profile, const std::string& step,
                                 const std::string& request, const std::string& kind,
                                 const std::function<bool(std::uint8_t)>& wanted) {
  if (!prompter.Ask(request)) {
    Skip(profile, prompter, step, "no " + kind + " was offered");
    return std::nullopt;
  }
  auto card = FindCard(reader.reader(), wanted);
  if (!card) Skip(profile, prompter, step, "no " + kind + " was found");
  return card;
}

std::span<const std::uint8_t> UidOf(const CardInfo& card) {
  return {card.uid, std::min<std::size_t>(card.uidLength, sizeof card.uid)};
}

void MeasureIdentity(const OpenReader& reader, Profile& profile) {
  const ReaderInfo info = reader->Info();
  std::uint8_t raw[sizeof info];
  std::memcpy(raw, &info, sizeof info);
  profile.reader["family"] = FamilyName(reader.family());
  profile.reader["transports"] = Json::array({TransportOf(reader.path())});
  profile.reader["hardware"] = ToCompactHex(std::span(raw + 6, 2));
  profile.reader["version"] = raw[8] | (raw[9] << 8);
  profile.reader["build"] = ToCompactHex(std::span(raw + 10, 3));
  TimeCommand(profile, cmd::kReaderInfo, [&] { reader->Info(); });
  TimeCommand(profile, cmd::kRfField, [&] { reader->SwitchRFField(true); });
  if (reader.family() != Family::kQV8800) return;
  const ReaderSerialNo serial = reader->GetSerialNo();
  std::string text(reinterpret_cast<const char*>(serial.bytes), sizeof serial.bytes);
  text.erase(text.find_last_not_of('\0') + 1);
  if (!text.empty() && PrintableText(std::span(serial.bytes, text.size())) == text)
    profile.reader["serial_number"] = text;
  else
    profile.notes["serial_number_hex"] = ToCompactHex(serial.bytes);
  TimeCommand(profile, cmd::kSerialNumber, [&] { reader->GetSerialNo(); });
}

// A response of more than one part: 254 bytes and 61 xx from a reader that splits it, the
// whole from one that does not.
void MeasureLongResponses(const OpenReader& reader, ProfilePrompter& prompter, Profile& profile,
                          const std::string& step) {
  const auto card = OpenStep(reader, prompter, profile, step,
                             "Put one ISO 14443-4 card (a card that takes APDUs) on the reader.",
                             "ISO 14443-4 card", IsIso14443_4);
  if (!card) return;
  NoteType(profile, "iso14443_4", *card);
  // A type A search alone is one command; a type B card is found only after it.
  if (!qv::IsTypeB(card->type))
    TimeCommand(profile, cmd::kSearchTypeA, [&] { reader->ListCard(qv::Reader::kTypeA, true); });
  const auto again = FindCard(reader.reader(), IsIso14443_4);
  if (!again) {
    Skip(profile, prompter, step, "the card left the field");
    return;
  }
  qv::Card connection = reader->ConnectCard(*again);
  const std::vector<std::uint8_t> response = connection.Transmit(kReadBinaryAll);
  profile.notes["read_binary_response_bytes"] = response.size();
  if (response.size() > kLongestWholePart + 2) {
    profile.reader["split_long_responses"] = false;
  } else if (response.size() == kLongestWholePart + 2 &&
             response[kLongestWholePart] == kMoreDataAvailable) {
    profile.reader["split_long_responses"] = true;
  } else {
    Skip(profile, prompter, step,
         "the card gave " + std::to_string(response.size()) +
             " bytes to READ BINARY with Le 00: too few to show how long responses come back");
  }
}

// Which card a search finds again while the card it found last is still selected: the other
// card (the selected one takes the search as unexpected and falls back), or the same one.
void NoteRepeatedSearch(const qv::Reader& reader, Profile& profile, const CardInfo& found) {
  const auto again = reader.ListCard(qv::Reader::kTypeA, true);
  if (!again) return;
  const bool same = std::ranges::equal(UidOf(*again), UidOf(found));
  profile.notes["repeated_search"] = same ? "the same card" : "another card";
}

bool Authenticates(const qv::Reader& reader, const CardInfo& card) {
  const auto serial = qv::Reader::MifareSerialOf(UidOf(card));
  if (!serial) return false;
  try {
    reader.MifareAuthKey(qv::ndef::mifare::kKeyA, qv::mifare::kTransportKey, 0, *serial);
    return true;
  } catch (const qv::Error& error) {
    if (error.code() != QV_SCARD_F_COMM_ERROR) throw;
    return false;
  }
}

// Authentication with the serial of a card that is not the selected one: a reader that selects
// by serial authenticates it, a strict one fails.
void MeasureMifareAuthentication(const OpenReader& reader, ProfilePrompter& prompter,
                                 Profile& profile, const std::string& step) {
  const auto first = OpenStep(reader, prompter, profile, step,
                              "Put two Mifare Classic cards with their transport keys (key A "
                              "FFFFFFFFFFFF) on the reader at once.",
                              "Mifare Classic card", IsMifareClassic);
  if (!first) return;
  NoteRepeatedSearch(reader.reader(), profile, *first);
  const auto listed = FindCard(reader.reader(), IsMifareClassic);
  if (!listed || !Authenticates(reader.reader(), *listed)) {
    Skip(profile, prompter, step, "the Mifare Classic card refused transport key A");
    return;
  }
  NoteType(profile, "mifare_classic", *listed);
  reader->HaltCard(*listed);
  // The other card, selected now, while the serial given is the halted card's.
  const auto second = FindCard(reader.reader(), IsMifareClassic, false);
  if (!second) {
    Skip(profile, prompter, step, "no second Mifare Classic card was found");
    return;
  }
  profile.reader["mifare_auth_selects"] = Authenticates(reader.reader(), *listed);
}

// Commands 26 on a Type 2 tag: a page read, or a refusal as for any card that is no Mifare card.
void MeasureType2Commands(const OpenReader& reader, ProfilePrompter& prompter, Profile& profile,
                          const std::string& step) {
  const auto tag = OpenStep(reader, prompter, profile, step,
                            "Put one Type 2 tag (Ultralight or NTAG) on the reader.", "Type 2 tag",
                            IsOtherTypeA);
  if (!tag) return;
  NoteType(profile, "type2", *tag);
  try {
    reader->MifareRead(0);
  } catch (const qv::Error& error) {
    // Only the reader's refusal answers the question; a link that failed says nothing.
    if (error.code() != QV_SCARD_F_COMM_ERROR) throw;
    profile.reader["type2_block_commands"] = false;
    return;
  }
  profile.reader["type2_block_commands"] = true;
  TimeCommand(profile, cmd::kMifareRead, [&] { reader->MifareRead(0); });
}

using Step = void (*)(const OpenReader&, ProfilePrompter&, Profile&, const std::string&);

// A step the reader fails (a card taken away, a refusal no step expects) decides nothing; the
// profile goes on with the next.
void RunStep(const OpenReader& reader, ProfilePrompter& prompter, Profile& profile,
             const std::string& step, Step measure) {
  try {
    measure(reader, prompter, profile, step);
  } catch (const qv::Error& error) {
    Skip(profile, prompter, step, error.what());
  }
}

}  // namespace

Json MeasureReader(const OpenReader& reader, ProfilePrompter& prompter, int samples) {
  Profile profile;
  profile.samples = samples;
  profile.timed = TransportOf(reader.path()) == "usb";
  reader.SwitchRFFieldOn();
  MeasureIdentity(reader, profile);
  if (!profile.timed)
    Skip(profile, prompter, "timing", "a serial link's bytes take longer than the reader itself");
  if (reader.family() == Family::kQV7200) {
    RunStep(reader, prompter, profile, "iso14443-4", MeasureLongResponses);
    RunStep(reader, prompter, profile, "mifare", MeasureMifareAuthentication);
    RunStep(reader, prompter, profile, "type2", MeasureType2Commands);
  }
  if (profile.timed) profile.reader["timing"] = profile.timing;
  profile.notes["timing_spread_ms"] = profile.spread;
  profile.notes["samples"] = samples;
  profile.notes["skipped"] = profile.skipped;
  profile.reader["profile"] = profile.notes;
  return profile.reader;
}

}  // namespace qvtool
