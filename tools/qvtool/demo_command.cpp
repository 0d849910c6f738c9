// qvtool demo: the built-in emulator started in-process with its default scenario, served on a
// pseudo-terminal and a driver socket in a private driver directory, and the library walked
// through everything it does: listing, opening both families over both transports, reader
// information, the RF field, a card tap seen by the scan callback, Qtag data and power-down.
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

#include "card_presence.h"
#include "command.h"
#include "errors.h"
#include "hex.h"
#include "qvemu/emulator.h"
#include "reader.h"
#include "reader_records.h"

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

void Line(std::string_view text) {
  std::cout << "   " << text << "\n";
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
      const std::vector<std::string> paths = ListReaderPaths(family);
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
    QVReaderHandle wrong = QV8800_OpenReader(qv7200_->serialPath.c_str());
    const std::uint32_t code = QVLIB_GetLastError();
    if (wrong != nullptr) QV8800_CloseReader(wrong);
    Expect(wrong == nullptr && code == QV_ERROR_INVALID_HANDLE,
           "QV8800_OpenReader accepted a QV7200 reader");
    Line("QV8800_OpenReader on the QV7200 refuses it: " + FormatError(code));
  }

  void SwitchRFField() {
    Heading(4, "Switch the RF field (SwitchRFField)");
    reader_ = std::make_unique<OpenReader>(ReaderTarget{qv7200_->usbPath, Family::kQV7200});
    for (const std::uint32_t mode : {0u, 1u}) {
      Check(QV7200_SwitchRFField(reader_->handle(), mode), "QV7200_SwitchRFField");
      const std::string wanted = mode == 1 ? "field on" : "field off";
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
    Check(QV7200_ScanCard(reader_->handle(), 0, 0, QueueCardPresence), "QV7200_ScanCard");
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
    Check(QV7200_StopScanCard(reader_->handle()), "QV7200_StopScanCard");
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
    auto show = [&](const std::string& what, auto&& query) {
      std::uint8_t data[256];
      std::uint32_t length = sizeof data;
      Check(query(data, &length), what);
      Line(what + ": " + std::to_string(length) + " bytes: " + ToHex(std::span(data, length)));
    };
    show("QV8800_GetQtagFullBand", [&](std::uint8_t* data, std::uint32_t* length) {
      return QV8800_GetQtagFullBand(reader.handle(), data, length);
    });
    show("QV8800_GetQtagSingleBand", [&](std::uint8_t* data, std::uint32_t* length) {
      return QV8800_GetQtagSingleBand(reader.handle(), 0, data, length);
    });
    show("QV8800_GetScanResult", [&](std::uint8_t* data, std::uint32_t* length) {
      return QV8800_GetScanResult(reader.handle(), data, length);
    });
    reader.Close();
  }

  void PowerDown() {
    Heading(7, "Send the readers into power-down (EnterPowerDown) and close them");
    for (const DemoReader* demoReader : {&*qv7200_, &*qv8800_}) {
      OpenReader reader({demoReader->serialPath, demoReader->family});
      Check(reader.exports().enterPowerDown(reader.handle()), reader.ExportName("EnterPowerDown"));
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

void PrintHowToRunByHand() {
  std::cout << R"(
All steps passed.

To run the emulator and the tool against each other by hand:
  1. In one terminal:   qvemu
     It serves the default scenario and prints the path of each reader, serial (\\.\pts/N)
     and USB (a socket in the driver directory); type "help" there for its commands.
  2. In another:        qvtool list --identify
                        qvtool info 'PATH'
                        qvtool rf 'PATH' on
                        qvtool qtag full 'PATH'         (a QV8800)
                        qvtool scan 'PATH'              (a USB path; Ctrl-C stops)
     While the scan runs, type "use qv7200-0" and "tap badge" in the qvemu terminal.
  Quote the paths: serial paths begin with backslashes.
  If qvemu was started with --driver-dir DIR, set QVLIB_DRIVER_DIR=DIR for qvtool too.
)";
}

int RunDemo(const ToolContext& context, const bool&) {
  std::cout << "qvtool demo: the QVLIB library against its built-in reader emulator\n";
  try {
    Demo demo(context.verbose);
    demo.Run();
  } catch (const LibraryError& error) {
    std::cout << "\nDEMO FAILED: " << error.what() << "\n";
    return 1;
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

const RegisterCommand kRegistration{"demo", AddDemoCommand};

}  // namespace
}  // namespace qvtool
