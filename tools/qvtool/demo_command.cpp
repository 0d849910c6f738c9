// SPDX-License-Identifier: MIT
// qvtool demo: the built-in emulator started in-process with its default scenario, served on a
// pseudo-terminal and a driver socket in a private driver directory, and the library walked
// through everything it does: listing, opening both families over both transports, reader
// information, the RF field, a card tap seen by the scan callback, Qtag data, ISO 14443 cards
// (listing, two connected at once, APDUs, one relayed to vicc when it is installed), Mifare
// Classic, ISO 15693 tags and power-down. Every library call goes through the C++ interface.
// Linux only: the emulator needs pseudo-terminals and Unix-domain sockets.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "address_modes.h"
#include "card_listing.h"
#include "card_presence.h"
#include "command.h"
#include "errors.h"
#include "hex.h"
#include "outside_text.h"
#include "qvemu/emulator.h"
#include "qvemu/vicc_card.h"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"
#include "reader.h"
#include "reader_records.h"
#include "status_words.h"
#include "tag_uid.h"

namespace qvtool {
namespace {

using Clock = std::chrono::steady_clock;
using qvemu::Transport;

// A step whose outcome is not what the library promises.
struct DemoFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long the scan callback may take to report the tapped card.
constexpr auto kTapWait = std::chrono::seconds(3);
// The card the demo taps: its presence value is what the callback must report.
constexpr std::uint32_t kTapPresence = 0xC0DE;
constexpr const char* kTapCardName = "demo-card";
// Cards of the default scenario, and the one added for the relay.
constexpr std::string_view kDesfireUid = "04A1B2C3D4E5F6";
constexpr std::string_view kTransitUid = "5A6B7C8D";
constexpr std::string_view kMifareUid = "A1B2C3D4";
constexpr std::string_view kViccUid = "04564943430001";
// Mifare Classic: key A, the increment operation, and two blocks of sector 1.
constexpr std::uint32_t kKeyA = QV_MIFARE_KEY_A;
constexpr std::uint32_t kIncrement = QV_MIFARE_INCREMENT;
constexpr std::uint32_t kDataBlock = 4;
constexpr std::uint32_t kValueBlock = 5;
constexpr const char* kTapCard =
    R"({"name": "demo-card", "type": "iso14443a", "uid": "04C0DE00C0DE00", "atqa": "0044",)"
    R"( "sak": "00", "presence": 49374})";

// A driver directory of our own, so the demo neither sees nor disturbs other readers; the
// library finds it through QVLIB_DRIVER_DIR.
class PrivateDriverDirectory {
 public:
  PrivateDriverDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtool-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw DemoFailure("cannot create a temporary directory");
    path_ = pattern;
    setenv("QVLIB_DRIVER_DIR", path_.c_str(), 1);
  }
  ~PrivateDriverDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDriverDirectory(const PrivateDriverDirectory&) = delete;
  PrivateDriverDirectory& operator=(const PrivateDriverDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One emulated reader as the demo uses it.
struct DemoReader {
  std::string name;
  Family family;
  std::string serialPath;
  std::string usbPath;
  const std::string& path(Transport transport) const {
    return transport == Transport::kSerial ? serialPath : usbPath;
  }
};

void Heading(int number, std::string_view title) {
  std::cout << "\n" << number << ". " << title << "\n";
}

// A step's line, which may quote what a reader, card or tag sent.
void Line(std::string_view text) {
  std::cout << "   " << ForTerminal(text) << "\n";
}

void Expect(bool condition, const std::string& failure) {
  if (!condition) throw DemoFailure(failure);
}

std::string TransportName(Transport transport) {
  return transport == Transport::kSerial ? "serial" : "USB";
}

class Demo {
 public:
  explicit Demo(bool traceFrames)
      : emulator_(qvemu::Emulator::withDefaultScenario()), traceFrames_(traceFrames) {}

  void Run() {
    StartEmulator();
    ListReaders();
    OpenEveryWay();
    SwitchRFField();
    WatchCardTap();
    QueryQtags();
    ListCards();
    TwoCardsAtOnce();
    MifareClassic();
    Iso15693Tags();
    RelayToVicc();
    PowerDown();
    emulator_.stop();
  }

 private:
  void StartEmulator() {
    Heading(1, "Start the built-in emulator with its default scenario");
    qvemu::ServeOptions options;
    options.driverDirectory = directory_.path();
    // The emulator's trace shows every frame as it crossed the wire, in both directions.
    options.trace = traceFrames_;
    emulator_.start(options);
    Line("driver directory " + directory_.path() + " (QVLIB_DRIVER_DIR)");
    for (const std::string& name : emulator_.readers()) {
      const std::string family = emulator_.family(name);
      DemoReader reader{name, family == "QV7200" ? Family::kQV7200 : Family::kQV8800,
                        emulator_.devicePath(name, Transport::kSerial),
                        emulator_.devicePath(name, Transport::kUsb)};
      Line(family + " \"" + name + "\": serial " + reader.serialPath + ", USB " + reader.usbPath);
      if (reader.family == Family::kQV7200 && !qv7200_) qv7200_ = reader;
      if (reader.family == Family::kQV8800 && !qv8800_) qv8800_ = reader;
    }
    Expect(qv7200_ && qv8800_, "the default scenario lacks a QV7200 or a QV8800 reader");
    for (const DemoReader* reader : {&*qv7200_, &*qv8800_}) {
      Expect(!reader->serialPath.empty() && !reader->usbPath.empty(),
             reader->name + " is not served on both transports");
    }
  }

  void ListReaders() {
    Heading(2, "List the attached readers (QV7200_ListReaders, QV8800_ListReaders)");
    for (Family family : {Family::kQV7200, Family::kQV8800}) {
      const std::vector<std::string> paths = qv::ListReaders(family);
      Line(ExportName(family, "ListReaders") + ": " + std::to_string(paths.size()) + " readers");
      for (const std::string& path : paths)
        Line("  " + std::string(TransportOf(path)) + "  " + path);
      auto listed = [&](const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
      };
      // Both families list every USB reader; a serial port only when its family answers there.
      const DemoReader& own = family == Family::kQV7200 ? *qv7200_ : *qv8800_;
      const DemoReader& other = family == Family::kQV7200 ? *qv8800_ : *qv7200_;
      Expect(listed(own.usbPath) && listed(other.usbPath) && listed(own.serialPath),
             ExportName(family, "ListReaders") + " missed an emulated reader");
      Expect(!listed(other.serialPath),
             ExportName(family, "ListReaders") + " listed the other family's serial reader");
    }
  }

  void OpenEveryWay() {
    Heading(3, "Open both families over both transports and read their information");
    for (const DemoReader* reader : {&*qv7200_, &*qv8800_}) {
      for (Transport transport : {Transport::kSerial, Transport::kUsb}) {
        OpenReader open({reader->path(transport), reader->family});
        const Json details = QueryReaderDetails(open);
        open.Close();
        Line(std::string(FamilyName(reader->family)) + " over " + TransportName(transport) +
             ": model " + details["model"].get<std::string>() + ", version " +
             details["version"].get<std::string>() + ", record " +
             details["raw"].get<std::string>());
        if (details.contains("serial_number")) {
          const Json& serial = details["serial_number"];
          Line("  serial number " + serial.value("text", std::string()) + " (" +
               serial["hex"].get<std::string>() + ")");
        }
        Expect(details["model"] == FamilyName(reader->family),
               "the model does not match the family");
      }
    }
    // A reader of the other family fails the identity test, which is how `qvtool` tells the
    // family of a path.
    try {
      qv::Reader wrong(Family::kQV8800, qv7200_->serialPath);
      throw DemoFailure("QV8800_OpenReader accepted a QV7200 reader");
    } catch (const qv::Error& error) {
      Expect(error.code() == QV_ERROR_INVALID_HANDLE,
             "QV8800_OpenReader on a QV7200 failed otherwise: " + std::string(error.what()));
      Line("QV8800_OpenReader on the QV7200 refuses it: " + FormatError(error.code()));
    }
  }

  void SwitchRFField() {
    Heading(4, "Switch the RF field (SwitchRFField)");
    reader_ = std::make_unique<OpenReader>(ReaderTarget{qv7200_->usbPath, Family::kQV7200});
    for (const bool on : {false, true}) {
      (*reader_)->SwitchRFField(on);
      const std::string wanted = on ? "field on" : "field off";
      const std::string state = emulator_.command("@" + qv7200_->name + " field");
      Line("QV7200 over USB: switched the " + wanted + "; the emulated reader reports " +
           (state.find(wanted) != std::string::npos ? wanted : "\"" + state + "\""));
      Expect(state.find(wanted) != std::string::npos, "the emulated field did not follow");
    }
  }

  void WatchCardTap() {
    Heading(5, "Watch card presence: a card tap reaches the scan callback (ScanCard)");
    // The demo's own card, put among the spares first, so that its tap reports a known value.
    emulator_.add(qv7200_->name, kTapCard);
    emulator_.remove(qv7200_->name, kTapCardName);
    ClearCardPresence();
    (*reader_)->StartScan(0, 0, QueueCardPresence);
    const Clock::time_point start = Clock::now();
    Line("scanning; the emulator taps the card \"" + std::string(kTapCardName) + "\"");
    emulator_.tap(qv7200_->name, kTapCardName);
    bool tapSeen = false;
    while (!tapSeen) {
      const auto presence = NextCardPresence(start + kTapWait);
      if (!presence) break;
      char text[96];
      std::snprintf(
          text, sizeof text, "callback: value 0x%08X after %.3f s%s", unsigned{presence->value},
          std::chrono::duration<double>(presence->when - start).count(),
          presence->value == kTapPresence ? " (the tapped card)" : " (a card in the field)");
      Line(text);
      Expect(presence->reader == reader_->handle(), "the callback got another reader's handle");
      tapSeen = presence->value == kTapPresence;
    }
    (*reader_)->StopScan();
    Line("scan stopped (StopScanCard)");
    reader_->Close();
    reader_.reset();
    Expect(tapSeen, "the scan callback did not report the tapped card");
  }

  void QueryQtags() {
    Heading(
        6,
        "Query Qtag tags through the QV8800 (GetQtagFullBand, GetQtagSingleBand, GetScanResult)");
    OpenReader reader({qv8800_->usbPath, Family::kQV8800});
    reader.SwitchRFFieldOn();
    auto show = [&](const std::string& what, const std::vector<std::uint8_t>& data) {
      Expect(!data.empty(), what + " found no tag");
      Line(what + ": " + std::to_string(data.size()) + " bytes: " + ToHex(data));
    };
    show("QV8800_GetQtagFullBand", reader->GetQtagFullBand());
    show("QV8800_GetQtagSingleBand", reader->GetQtagSingleBand(0));
    show("QV8800_GetScanResult", reader->GetScanResult());
    reader.Close();
  }

  // The QV7200 over `transport` with its field on, for the card steps.
  OpenReader OpenCardReader(Transport transport) const {
    OpenReader reader({qv7200_->path(transport), Family::kQV7200});
    reader.SwitchRFFieldOn();
    return reader;
  }

  // The card of the field with `uid` (written as in the scenario), left as the last listed.
  static CardInfo FindCard(const OpenReader& reader, std::string_view uid) {
    const std::vector<std::uint8_t> bytes = ParseHexArgument(uid, "UID");
    const std::optional<CardInfo> card = FindCardToConnect(reader.reader(), bytes);
    Expect(card.has_value(), "the card " + std::string(uid) + " is not in the field");
    return *card;
  }

  // Sends `command` (hex) and shows the exchange; the status word must be `expected`.
  static void ShowApdu(const qv::Card& card, std::string_view who, std::string_view command,
                       std::uint16_t expected = 0x9000) {
    const std::vector<std::uint8_t> bytes = ParseHexArgument(command, "APDU");
    const std::vector<std::uint8_t> response = card.Transmit(bytes);
    const std::uint16_t statusWord = qv::StatusWord(response);
    Line(std::string(who) + " > " + ToHex(bytes));
    Line(std::string(who) + " < " + ToHex(response) + "  (" + DescribeStatusWord(statusWord) + ")");
    Expect(statusWord == expected, std::string(who) + " answered " + ToHex(response));
  }

  void ListCards() {
    Heading(7, "List the ISO 14443 cards in the field (QV7200_ListCard, QV7200_HaltCard)");
    Line("a field reset, then a request after the halt of each card found, type A then type B");
    OpenReader reader = OpenCardReader(Transport::kUsb);
    const std::vector<CardInfo> cards = ListCardsInField(reader.reader());
    for (const CardInfo& card : cards) {
      const std::string family = CardFamilyName(card);
      Line(std::string("type ") + CardTypeName(card) + "  UID " + ToCompactHex(CardUid(card)) +
           (family.empty() ? "" : "  " + family));
    }
    reader.Close();
    Expect(cards.size() >= 3, "the default field holds three ISO 14443 cards");
  }

  void TwoCardsAtOnce() {
    Heading(8,
            "Connect two cards at once and alternate APDUs between them (QV7200_ConnectCard, "
            "QV7200_TransmitAPDU, QV7200_QueryCardProperties, QV7200_DisconnectCard)");
    OpenReader reader = OpenCardReader(Transport::kSerial);
    // Each connect takes the card that the last listing found; the first keeps its link while
    // the second is found, since a linked card answers no search.
    qv::Card desfire = reader->ConnectCard(FindCard(reader, kDesfireUid), 0);
    qv::Card transit = reader->ConnectCard(FindCard(reader, kTransitUid), 1);
    for (const qv::Card* card : {&desfire, &transit}) {
      const CardProperties props = card->Properties();
      Line(std::string("connected type ") + (qv::IsTypeB(props.type) ? "B" : "A") + " UID " +
           ToCompactHex(std::span(props.uid, std::min<std::size_t>(props.uidLength, 10))) +
           " under CID " + std::to_string(props.cid));
    }
    ShowApdu(desfire, "CID 0", "00 A4 00 0C 02 3F 00");
    ShowApdu(transit, "CID 1", "00 A4 04 00 07 A0 00 00 00 04 10 10 00");
    ShowApdu(desfire, "CID 0", "00 84 00 00 08");
    ShowApdu(transit, "CID 1", "00 B2 01 0C 00");
    ShowApdu(desfire, "CID 0", "00 B0 00 00 04", 0x6A82);
    desfire.Disconnect();
    transit.Disconnect();
    reader.Close();
  }

  void MifareClassic() {
    Heading(9,
            "Mifare Classic: store a key, authenticate, write and read a block, increment a "
            "value (QV7200_Mifare*)");
    OpenReader reader = OpenCardReader(Transport::kUsb);
    // The Mifare commands address the card that the last search selected.
    const CardInfo card = FindCard(reader, kMifareUid);
    Line("selected " + CardFamilyName(card) + " UID " + ToCompactHex(CardUid(card)));
    const std::optional<qv::Reader::CardSerial> serial = qv::Reader::MifareSerialOf(CardUid(card));
    Expect(serial.has_value(), "the Mifare card's UID is too short for a serial");
    const qv::Reader::Key transportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    reader->MifareSaveKey(kKeyA, 0, transportKey);
    reader->MifareAuthStoredKey(kKeyA, 0, kDataBlock, *serial);
    Line("key A FFFFFFFFFFFF stored as key 0; sector 1 authenticated with it");
    const std::string text = "QVLIB demo block";
    reader->MifareWrite(kDataBlock,
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::vector<std::uint8_t> block = reader->MifareRead(kDataBlock);
    Line("block " + std::to_string(kDataBlock) + ": " + ToHex(block) + "  \"" +
         PrintableText(block) + "\"");
    Expect(PrintableText(block) == text, "the block read back is not the one written");
    reader->MifareInitValue(kValueBlock, 100);
    const std::int32_t value = reader->MifareValueOper(kIncrement, kValueBlock, kValueBlock, 25);
    Line("block " + std::to_string(kValueBlock) + " made a value block of 100, incremented by " +
         "25: " + std::to_string(value) +
         " (read back: " + std::to_string(reader->MifareGetValue(kValueBlock)) + ")");
    Expect(value == 125, "the increment gave " + std::to_string(value));
    reader.Close();
  }

  void Iso15693Tags() {
    Heading(10,
            "ISO 15693 tags: inventory, a block read and the URI on an NDEF tag "
            "(QV7200_ListISO15693Tag, QV7200_ISO15693Read)");
    OpenReader reader = OpenCardReader(Transport::kUsb);
    const std::vector<ISO15693TagEntry> tags = reader->ListISO15693Tags();
    for (const ISO15693TagEntry& tag : tags) {
      Line("tag " + LabelUid(tag.uid) + "  DSFID " + ToHex(std::span(&tag.dsfid, 1)));
    }
    Expect(!tags.empty(), "the inventory found no tag");
    const qv::Reader::TagUid uid = qv::Reader::TagUidOf(tags.front());
    const std::vector<std::uint8_t> blocks = reader->ISO15693Read(0, kAddressed, &uid, 0, 4);
    Line("blocks 0 to 3 of the first tag: " + ToHex(blocks) + "  \"" + PrintableText(blocks) +
         "\"");
    Expect(blocks.size() == 16, "four blocks are 16 bytes");
    ReadNdefUri(reader, tags);
    reader.Close();
  }

  // The first tag that holds an NDEF message (a Type 5 tag) and the URI in it.
  void ReadNdefUri(const OpenReader& reader, const std::vector<ISO15693TagEntry>& tags) {
    for (const ISO15693TagEntry& tag : tags) {
      const qv::Reader::TagUid uid = qv::Reader::TagUidOf(tag);
      try {
        const auto records =
            qv::ndef::ParseMessage(qv::ndef::Type5Tag(reader.reader(), uid).ReadMessage());
        const auto uri = records.empty() ? std::nullopt : qv::ndef::UriOf(records.front());
        if (!uri) continue;
        Line("NDEF on tag " + LabelUid(tag.uid) + ": URI " + *uri);
        return;
      } catch (const qv::ndef::Error&) {
        // Not an NDEF tag: try the next.
      }
    }
    Expect(false, "no tag held an NDEF URI");
  }

  void RelayToVicc() {
    Heading(11, "Relay an APDU to an external card emulator (vicc)");
    qvemu::ViccCard vicc;
    if (!vicc.start()) {
      Line("skipped: " + vicc.whyNot());
      return;
    }
    emulator_.add(qv7200_->name, R"({"name": "vicc", "type": "iso14443a", "uid": ")" +
                                     std::string(kViccUid) + R"(", "apdu": {"relay": ")" +
                                     vicc.relay() + R"("}})");
    Line("a card whose APDUs go to vicc at " + vicc.relay() + " is in the field");
    OpenReader reader = OpenCardReader(Transport::kUsb);
    qv::Card card = reader->ConnectCard(FindCard(reader, kViccUid));
    // SELECT of the MF without the FCI: Debian 12's vicc stops on a SELECT that asks for it.
    ShowApdu(card, "vicc", "00 A4 00 0C 02 3F 00");
    card.Disconnect();
    reader.Close();
    emulator_.remove(qv7200_->name, "vicc");
  }

  void PowerDown() {
    Heading(12, "Send the readers into power-down (EnterPowerDown) and close them");
    for (const DemoReader* demoReader : {&*qv7200_, &*qv8800_}) {
      OpenReader reader({demoReader->serialPath, demoReader->family});
      reader->EnterPowerDown();
      reader.Close();
      Line(std::string(FamilyName(demoReader->family)) + " over serial: powered down, closed");
    }
  }

  PrivateDriverDirectory directory_;
  qvemu::Emulator emulator_;
  std::optional<DemoReader> qv7200_;
  std::optional<DemoReader> qv8800_;
  std::unique_ptr<OpenReader> reader_;
  bool traceFrames_;
};

// The folders of this build's (or installation's) qvemu and qvtool that PATH lacks: qvtool's
// own, and qvemu's, beside it when installed, in the build tree's emulator folder otherwise.
std::vector<std::string> FoldersMissingFromPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  std::vector<std::filesystem::path> folders{self.parent_path()};
  const std::filesystem::path built = self.parent_path().parent_path().parent_path() / "emulator";
  if (!std::filesystem::exists(self.parent_path() / "qvemu", error) &&
      std::filesystem::exists(built / "qvemu", error))
    folders.push_back(built.lexically_normal());
  const char* path = getenv("PATH");
  const std::string searched = std::string(":") + (path != nullptr ? path : "") + ":";
  std::vector<std::string> missing;
  for (const std::filesystem::path& folder : folders)
    if (searched.find(":" + folder.string() + ":") == std::string::npos)
      missing.push_back(folder.string());
  return missing;
}

void PrintHowToRunByHand() {
  std::cout << R"(
All steps passed.

To run the emulator and the tool against each other by hand:
)";
  // After a build, neither program is on PATH.
  if (const std::vector<std::string> missing = FoldersMissingFromPath(); !missing.empty()) {
    std::cout << "  0. In each terminal:  export PATH=\"";
    for (const std::string& folder : missing) std::cout << folder << ':';
    std::cout << "$PATH\"\n";
  }
  std::cout << R"(  1. In one terminal:   qvemu
     It serves the default scenario and prints the path of each reader, serial (\\.\pts/N)
     and USB (a socket in the driver directory); type "help" there for its commands.
  2. In another:        qvtool list --identify
                        qvtool info 'PATH'
                        qvtool rf 'PATH' on
                        qvtool qtag full 'PATH'         (a QV8800)
                        qvtool scan 'PATH'              (a USB path; Ctrl-C stops)
                        qvtool cards 'PATH'             (a QV7200)
                        qvtool apdu 'PATH' '00A4000C023F00 = 9000'
                        qvtool watch 'PATH'             (Ctrl-C stops)
     While the scan or the watch runs, type "use qv7200-0" and "tap badge" in the qvemu
     terminal.
  Quote the paths: serial paths begin with backslashes.
  If qvemu was started with --driver-dir DIR, set QVLIB_DRIVER_DIR=DIR for qvtool too.
)";
}

int RunDemo(const ToolContext& context, const bool&) {
  std::cout << "qvtool demo: the QVLIB library against its built-in reader emulator\n";
  try {
    Demo demo(context.verbose);
    demo.Run();
  } catch (const std::exception& error) {
    std::cout << "\nDEMO FAILED: " << error.what() << "\n";
    return 1;
  }
  PrintHowToRunByHand();
  return 0;
}

void AddDemoCommand(CLI::App& tool, ToolContext& context) {
  CLI::App* command = tool.add_subcommand(
      "demo", "Walk through the library against the built-in emulator (no hardware needed)");
  OnSelected(*command, context, std::make_shared<bool>(), RunDemo);
}

const RegisterCommand kDemoRegistration{"demo", AddDemoCommand};

}  // namespace
}  // namespace qvtool
