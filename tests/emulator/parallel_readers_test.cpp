// SPDX-License-Identifier: MIT
// Readers of one emulator served at the same time, each on its own thread, while the control
// channel and the in-process API change their fields and faults (run under TSan too).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "qvemu/emulator.h"
#include "support.h"

namespace qvemu {
namespace {

constexpr int kReaders = 4;
constexpr int kExchanges = 200;
const Bytes kIdentityRequest{0x00, 0x00};

std::string scenario() {
  std::string readers;
  for (int i = 0; i < kReaders; ++i)
    readers += (i == 0 ? "" : ",") + std::string(R"({"name": "r)") + std::to_string(i) +
               R"(", "family": "QV7200", "transports": ["usb"], "spares": [{"name": "b",
                  "type": "iso14443b", "uid": "1A2B3C4D"}, {"name": "c", "type": "iso14443a",
                  "uid": "04A1B2C3D4E5F6"}]})";
  return R"({"readers": [)" + readers + "]}";
}

// One command line over a control connection; the reply's last line.
std::string run(const test::Socket& control, const std::string& line) {
  const std::string text = line + "\n";
  send(control.fd(), text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  while (reply.empty() || reply.back() != '\n') {
    const auto chunk = control.receive();
    if (!chunk || chunk->empty()) return reply;
    reply.append(chunk->begin(), chunk->end());
  }
  const auto lineStart = reply.find_last_of('\n', reply.size() - 2);
  return reply.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
}

TEST(ParallelReaders, EachAnswersItsClientWhileTheControlChannelChangesThemAll) {
  test::TempDirectory dir;
  Emulator emulator = Emulator::fromJson(scenario());
  ServeOptions options;
  options.driverDirectory = dir.path();
  options.control = true;
  emulator.start(options);

  std::vector<int> answered(kReaders, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kReaders; ++i)
    clients.emplace_back([&, i] {
      test::Socket device =
          test::connectSeqpacket(emulator.devicePath("r" + std::to_string(i), Transport::kUsb));
      if (device.receive() != Bytes{0, 0, 0, 0}) return;
      for (int n = 0; n < kExchanges; ++n) {
        device.sendBytes(kIdentityRequest);
        const auto reply = device.receive();
        if (reply && reply->size() == 15) ++answered[static_cast<std::size_t>(i)];
      }
    });

  const test::Socket control(connectTo(emulator.controlPath(), SOCK_STREAM));
  std::vector<std::string> verdicts;
  for (int round = 0; round < 10; ++round)
    for (int i = 0; i < kReaders; ++i) {
      const std::string at = "@r" + std::to_string(i) + " ";
      // The tap's hold ends on the reader's own loop, while its client runs.
      if (round == 0) verdicts.push_back(run(control, at + "tap c 5").substr(0, 2));
      for (const char* line : {"add b", "list", "remove b", "fault delay 1", "field on"})
        verdicts.push_back(run(control, at + line).substr(0, 2));
      verdicts.push_back(run(control, "readers").substr(0, 2));
      verdicts.push_back(emulator.command(at + "fault clear").substr(0, 2));
      emulator.exchange("r" + std::to_string(i), kIdentityRequest);
    }
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(answered, std::vector<int>(kReaders, kExchanges));
  EXPECT_EQ(verdicts, std::vector<std::string>(verdicts.size(), "ok"));
}

}  // namespace
}  // namespace qvemu
