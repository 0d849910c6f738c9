// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "qvemu/emulator.h"
#include "support.h"

namespace qvemu {
namespace {

// Talks to a running emulator over its text control socket and checks the replies and their effect
// on the readers, which some tests also reach directly through exchange(). The readers have no
// transports, and one client connection serves a whole test, so a "use" command holds for the
// lines after it. Until then commands that name no reader go to r1, and an "@" prefix redirects a
// single line.
constexpr const char* kScenario = R"({"readers": [
  {"name": "r1", "family": "QV7200", "transports": [],
   "field": [{"name": "a", "type": "iso14443a", "uid": "04A1B2C3D4E5F6"}],
   "spares": [{"name": "b", "type": "iso14443b", "uid": "1A2B3C4D", "presence": 4660}]},
  {"name": "r2", "family": "QV8800", "transports": []}]})";

const Bytes kIdentityRequest{0x00, 0x00};

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeOptions options;
    options.driverDirectory = dir.path();
    options.control = true;
    emulator.start(options);
    client = test::Socket(connectTo(emulator.controlPath(), SOCK_STREAM));
    ASSERT_GE(client.fd(), 0);
  }

  // Sends one line and returns the reply up to its "ok"/"error" line.
  std::string run(const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a closed connection into a failed send; without it SIGPIPE would end the
    // whole test program.
    send(client.fd(), text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    // A stream may deliver one reply in several pieces, so reading goes on until the verdict line.
    // When nothing more comes, the partial text is returned and shows up in the caller's
    // comparison.
    while (!endsWithVerdict(reply)) {
      auto chunk = client.receive();
      if (!chunk || chunk->empty()) return reply;
      reply.append(chunk->begin(), chunk->end());
    }
    return reply;
  }

  static bool endsWithVerdict(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    // The search starts before the closing newline, to find the one that ends the previous line.
    // For a lone newline the subtraction wraps to npos, the newline itself is found and the last
    // line is empty, so it is no verdict.
    const auto lineStart = reply.find_last_of('\n', reply.size() - 2);
    const std::string last = reply.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    return last.rfind("ok", 0) == 0 || last.rfind("error", 0) == 0;
  }

  test::TempDirectory dir;
  Emulator emulator = Emulator::fromJson(kScenario);
  test::Socket client;
};

TEST_F(ControlChannelTest, ListsReadersAndTheirField) {
  EXPECT_EQ(run("readers"), "  r1 QV7200\n  r2 QV8800\nok 2 readers\n");
  EXPECT_EQ(
      run("list"), "  a iso14443a 04A1B2C3D4E5F6 presence 0x" + [] {
        char text[16];
        // Card a sets no presence, so the listing shows the FNV-1a hash of its UID bytes; card b
        // shows its own 4660 as 0x1234.
        std::snprintf(text, sizeof text, "%x", fnv1a(parseHex("04A1B2C3D4E5F6")));
        return std::string(text);
      }() + " in-field\n  b iso14443b 1A2B3C4D presence 0x1234 spare\nok 1 in the field of r1\n");
}

TEST_F(ControlChannelTest, FieldCommandsChangeWhatTheReaderSees) {
  EXPECT_EQ(run("add b"), "ok added\n");
  EXPECT_EQ(run("remove a"), "ok removed a\n");
  EXPECT_EQ(run("list").substr(0, 4), "  b ");
  EXPECT_EQ(run("remove a"), "error a is not in the field\n");
  EXPECT_EQ(run("add nothing"), "error no card nothing (see list)\n");

  EXPECT_EQ(run(R"(@r2 add {"name": "t", "type": "qtag", "id": "01020304"})"), "ok added\n");
  // Status 0, then 8 data bytes: a count of 1 and one 7-byte entry that begins with the tag's id.
  EXPECT_EQ(emulator.exchange("r2", {0x42, 0x00}), parseHex("00 08 01 01020304 C8 0000"));
  EXPECT_EQ(run(R"(add {"type": "qtag", "id": "01020304"})").substr(0, 6), "error ")
      << "a QV7200 cannot see a 2.4 GHz tag";
}

TEST_F(ControlChannelTest, TapAddsAndRemovesAfterTheHold) {
  EXPECT_EQ(run("tap b 50"), "ok tapped b for 50 ms\n");
  EXPECT_NE(run("list").find("b iso14443b 1A2B3C4D presence 0x1234 in-field"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_NE(run("list").find("presence 0x1234 spare"), std::string::npos);
}

TEST_F(ControlChannelTest, FaultsApplyToTheAddressedReader) {
  ASSERT_EQ(run("use r2"), "ok using r2\n");
  EXPECT_EQ(run("fault drop"), "ok fault drop\n");
  EXPECT_EQ(emulator.exchange("r1", kIdentityRequest).size(), 15u);
  // A drop swallows one reply and is then spent, while the silent fault below lasts until it is
  // cleared.
  EXPECT_TRUE(emulator.exchange("r2", kIdentityRequest).empty());
  EXPECT_EQ(emulator.exchange("r2", kIdentityRequest).size(), 15u);

  EXPECT_EQ(run("fault silent"), "ok fault silent\n");
  EXPECT_TRUE(emulator.exchange("r2", kIdentityRequest).empty());
  EXPECT_TRUE(emulator.exchange("r2", kIdentityRequest).empty());
  EXPECT_EQ(run("fault clear"), "ok fault clear\n");
  EXPECT_EQ(emulator.exchange("r2", kIdentityRequest).size(), 15u);
  EXPECT_EQ(run("fault delay"), "error fault delay MS\n");
}

TEST_F(ControlChannelTest, FieldSwitchAndUnknownCommands) {
  EXPECT_EQ(run("field"), "ok field on scanning no power-down no\n");
  EXPECT_EQ(run("field off"), "ok field off scanning no power-down no\n");
  EXPECT_EQ(run("frobnicate"), "error unknown or incomplete command: frobnicate (try help)\n");
  EXPECT_EQ(run("@r9 list"), "error no reader r9\n");
  EXPECT_EQ(run("notify 300 1"), "error a notification code is one byte\n");
  const std::string help = run("help");
  EXPECT_EQ(help.substr(help.rfind('\n', help.size() - 2) + 1), "ok commands\n");
}

TEST_F(ControlChannelTest, QuitIsSeenByTheProgram) {
  EXPECT_FALSE(emulator.quitRequested());
  EXPECT_EQ(run("quit"), "ok stopping\n");
  // The flag has to be set before the reply is sent, as it is read right after the reply arrives.
  EXPECT_TRUE(emulator.quitRequested());
}

}  // namespace
}  // namespace qvemu
