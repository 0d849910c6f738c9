// SPDX-License-Identifier: MIT
#include "trace.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "link/commands.h"
#include "link/pcapng.h"

namespace qvemu {

namespace cmd = qv::command;

// Bit 7 is masked off before the lookup, so 0x81 and 0x01 get the same name and a frame keeps its
// command name whatever that bit says. The result is a string literal, so callers never free it.
const char* commandName(std::uint8_t code) {
  switch (code & 0x7F) {
    case cmd::kReaderInfo:
      return "reader-info";
    case cmd::kPowerDown:
      return "power-down";
    case cmd::kRfField:
      return "rf-field";
    case cmd::kStartScan:
      return "start-scan";
    case cmd::kStopScan:
      return "stop-scan";
    case cmd::kLoadCardState:
      return "load-card-state";
    case cmd::kReadCardState:
      return "read-card-state";
    case cmd::kSerialNumber:
      return "serial-number";
    case cmd::kSearchTypeA:
      return "search-type-a";
    case cmd::kHaltTypeA:
      return "halt-type-a";
    case cmd::kSearchTypeB:
      return "search-type-b";
    case cmd::kHaltTypeB:
      return "halt-type-b";
    case cmd::kActivateCard:
      return "activate-card";
    case cmd::kApduPiece:
      return "apdu-piece";
    case cmd::kEndCardLink:
      return "end-card-link";
    case cmd::kMifareSaveKey:
      return "mifare-save-key";
    case cmd::kMifareAuthStoredKey:
      return "mifare-auth-stored-key";
    case cmd::kMifareAuthKey:
      return "mifare-auth-key";
    case cmd::kMifareRead:
      return "mifare-read";
    case cmd::kMifareWrite:
      return "mifare-write";
    case cmd::kMifareValueOperation:
      return "mifare-value";
    case cmd::kMifareInitValue:
      return "mifare-init-value";
    case cmd::kIso15693Inventory:
      return "iso15693-inventory";
    case cmd::kIso15693TagControl:
      return "iso15693-tag-control";
    case cmd::kIso15693DataControl:
      return "iso15693-data-control";
    case cmd::kIso15693Read:
      return "iso15693-read";
    case cmd::kIso15693Write:
      return "iso15693-write";
    case cmd::kIso15693FreeWrite:
      return "iso15693-free-write";
    case cmd::kIso15693FreeRead:
      return "iso15693-free-read";
    case cmd::kQtagSingleBand:
      return "qtag-single-band";
    case cmd::kQtagFullBand:
      return "qtag-full-band";
    case cmd::kScanResult:
      return "scan-result";
    case cmd::kSynchronise:
      return "synchronise";
    default:
      return "unknown";
  }
}

namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds is the millisecond part: 1700000000123 ms since the epoch
  // leaves 123. It comes from the same clock reading as the seconds, so the two parts belong to
  // one instant.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // Fills the caller's own struct, unlike localtime, whose shared static result another thread
  // could overwrite.
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

namespace pcapng = qv::pcapng;

namespace {

std::uint64_t microsecondsSince1970() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void write(std::ofstream& out, const pcapng::Block& block) {
  out.write(reinterpret_cast<const char*>(block.bytes()), block.size());
  out.flush();
}

}  // namespace

bool Trace::openCapture(const std::string& path) {
  std::lock_guard lock(mutex_);
  capture_.open(path, std::ios::binary | std::ios::app);
  if (!capture_) return false;
  pcapng::Block block(pcapng::kSectionHeaderBlock);
  pcapng::SectionHeader(block, "qvemu");
  write(capture_, block);
  return true;
}

void Trace::describe(const std::string& reader, const std::string& family) {
  std::lock_guard lock(mutex_);
  families_[reader] = family;
}

// The interface of one reader's link, described when its first frame comes; mutex_ is held.
std::uint32_t Trace::interfaceOf(std::string_view reader, std::string_view link) {
  std::string key(reader);
  if (!link.empty()) (key += ' ') += link;
  if (const auto found = interfaces_.find(key); found != interfaces_.end()) return found->second;
  const auto family = families_.find(reader);
  const std::string description = (family == families_.end() ? std::string("QV") : family->second) +
                                  " reader, " + pcapng::kReaderSide + " (qvemu)";
  pcapng::Block block(pcapng::kInterfaceDescriptionBlock);
  pcapng::InterfaceDescription(block, key.c_str(), description.c_str());
  write(capture_, block);
  const auto number = static_cast<std::uint32_t>(interfaces_.size());
  interfaces_.emplace(std::move(key), number);
  return number;
}

// A frame, or with no bytes an event of the emulator, as one packet of the capture.
void Trace::packet(std::string_view reader, std::string_view link, int direction,
                   std::span<const std::uint8_t> frame, std::string_view comment) {
  std::lock_guard lock(mutex_);
  if (!capture_.is_open()) return;
  if (link.empty()) {
    const auto last = lastLink_.find(reader);
    if (last != lastLink_.end()) link = last->second;
  } else {
    lastLink_[std::string(reader)] = std::string(link);
  }
  const std::uint32_t interface = interfaceOf(reader, link);
  const std::string text(comment);
  pcapng::Block block(pcapng::kEnhancedPacketBlock);
  pcapng::EnhancedPacket(block, interface, microsecondsSince1970(),
                         static_cast<pcapng::Direction>(direction), frame.data(),
                         static_cast<std::uint32_t>(frame.size()), text.c_str());
  write(capture_, block);
}

void Trace::request(std::string_view reader, std::string_view link,
                    std::span<const std::uint8_t> frame) {
  packet(reader, link, static_cast<int>(pcapng::Direction::kInbound), frame, {});
  if (!out_) return;
  std::string text = toHex(frame);
  text += "  ";
  text += commandName(frame.empty() ? 0 : frame[0]);
  if (!frame.empty() && (frame[0] & cmd::kMoreFollows)) text += " (more follows)";
  line(reader, link, '>', text);
}

void Trace::reply(std::string_view reader, std::string_view link,
                  std::span<const std::uint8_t> frame, std::string_view note) {
  packet(reader, link, static_cast<int>(pcapng::Direction::kOutbound), frame, note);
  if (!out_) return;
  std::string text = toHex(frame);
  if (!frame.empty()) text += "  status " + std::to_string(frame[0]);
  if (!note.empty()) (text += "  ") += note;
  line(reader, link, '<', text);
}

// The word "notify" stands where the other lines carry their link name, as a notification has no
// link argument.
void Trace::notification(std::string_view reader, const Bytes& record) {
  if (!out_) return;
  line(reader, "notify", '<', toHex(record));
}

void Trace::note(std::string_view reader, std::string_view text) {
  packet(reader, "", static_cast<int>(pcapng::Direction::kUnknown), {}, text);
  line(reader, "", '*', text);
}

// All trace lines end up here. The time stamp is taken with the mutex held, so lines from several
// threads stay whole and are stamped in the order they are written. The flush puts each line out
// at once, even if the process dies soon after.
void Trace::line(std::string_view reader, std::string_view link, char direction,
                 std::string_view text) {
  // note() relies on this test, having none of its own.
  if (!out_) return;
  std::lock_guard lock(mutex_);
  *out_ << timestamp() << ' ' << reader;
  if (!link.empty()) *out_ << ' ' << link;
  *out_ << ' ' << direction << ' ' << text << '\n' << std::flush;
}

}  // namespace qvemu
