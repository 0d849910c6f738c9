// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link/commands.h"
#include "qvemu/emulator.h"
#include "qvemu/vicc_card.h"
#include "support.h"

namespace qvemu {
namespace {

using test::ask;

namespace cmd = qv::command;

// A vpcd card on loopback: answers get-ATR with 3B 00 and every APDU with `response`, and
// records every message it receives. A held card answers an APDU only once released.
class FakeVpcdCard {
 public:
  explicit FakeVpcdCard(Bytes response, bool held = false)
      : response_(std::move(response)), held_(held) {
    listener_ = qvemu::listenOnLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVpcdCard() {
    release();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    arrived_.notify_all();
  }
  std::string relay() const { return "127.0.0.1:" + std::to_string(port_); }

  // The messages received so far, once there are at least `count` (or after a second).
  std::vector<Bytes> messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The wait's result is ignored: after a timeout the caller gets the shorter list, and its
    // comparison fails.
    arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  void serve() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    for (;;) {
      std::uint8_t length[2];
      if (recv(peer, length, 2, MSG_WAITALL) != 2) break;
      Bytes message(static_cast<std::size_t>(length[0] << 8 | length[1]));
      if (recv(peer, message.data(), message.size(), MSG_WAITALL) !=
          static_cast<ssize_t>(message.size()))
        break;
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
      }
      arrived_.notify_all();
      if (message == Bytes{4}) answer(peer, parseHex("3B00"));
      if (message.size() > 1) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !held_; });
        answer(peer, response_);
      }
    }
    close(peer);
  }
  static void answer(int peer, const Bytes& message) {
    Bytes wire{static_cast<std::uint8_t>(message.size() >> 8),
               static_cast<std::uint8_t>(message.size())};
    wire.insert(wire.end(), message.begin(), message.end());
    send(peer, wire.data(), wire.size(), MSG_NOSIGNAL);
  }

  Bytes response_;
  bool held_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> messages_;
};

std::unique_ptr<EmulatedReader> relayedCard(const std::string& relay) {
  // The first raw string ends with the quote that opens the relay value, and the second begins
  // with the quote that closes it.
  auto reader = test::readerFrom(R"({"family": "QV7200", "field": [{"name": "r",
      "type": "iso14443a", "uid": "01020304", "apdu": {"relay": ")" +
                                 relay + R"("}}]})");
  Bytes record = ask(*reader, cmd::kSearchTypeA, {0}).data;
  EXPECT_EQ(ask(*reader, cmd::kActivateCard, record).status, 0);
  return reader;
}

TEST(VpcdRelay, PowersTheCardOnAtFirstUseAndOffWhenTheLinkEnds) {
  FakeVpcdCard card(parseHex("6F00 9000"));
  auto reader = relayedCard(card.relay());
  EXPECT_EQ(ask(*reader, cmd::kApduPiece, parseHex("00A4000C023F00")).data, parseHex("6F009000"));
  EXPECT_EQ(card.messages(3), (std::vector<Bytes>{{1}, {4}, parseHex("00A4000C023F00")}));

  ask(*reader, cmd::kEndCardLink);
  EXPECT_EQ(card.messages(4).back(), Bytes{0}) << "power off";
  ask(*reader, cmd::kActivateCard, ask(*reader, cmd::kSearchTypeA, {1}).data);
  ask(*reader, cmd::kApduPiece, parseHex("0084000008"));
  // Three messages from the first use, one power-off and three from the second use make seven, so
  // begin() + 4 skips exactly the earlier ones.
  const auto messages = card.messages(7);
  EXPECT_EQ(std::vector<Bytes>(messages.begin() + 4, messages.end()),
            (std::vector<Bytes>{{1}, {4}, parseHex("0084000008")}))
      << "the same connection, powered on again";
}

TEST(VpcdRelay, ADeadOrSilentRelayMakesAMuteCardWithinABoundedTime) {
  // Nothing listens on the port of a closed socket; a listener that never accepts is silent.
  const std::string nobody = [] {
    FakeVpcdCard gone(Bytes{});
    return gone.relay();
  }();
  int silentPort = 0;
  // The kernel completes connections to this listener without an accept, so connecting works and
  // only the wait for an answer can run out.
  const int silent = qvemu::listenOnLoopback(&silentPort);
  const std::string silentRelay = "127.0.0.1:" + std::to_string(silentPort);

  for (const std::string& relay : {nobody, silentRelay}) {
    auto reader = relayedCard(relay);
    RequestAssembler link;
    const auto start = std::chrono::steady_clock::now();
    // An empty result is the expected outcome here: the reader sends no reply at all for the APDU.
    EXPECT_TRUE(test::exchange(*reader, link, parseHex("15 05 0084000008")).empty()) << relay;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << relay;
    EXPECT_EQ(ask(*reader, cmd::kReadCardState).data.at(0) & 0x10, 0) << relay;
  }
  close(silent);
}

// One request frame over a driver socket; the data of the one-message reply, or nullopt.
std::optional<Bytes> askOver(const test::Socket& device, std::uint8_t code, const Bytes& payload) {
  Bytes frame{code, static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  device.sendBytes(frame);
  const auto reply = device.receive(3000);
  if (!reply || reply->size() < 2) return std::nullopt;
  return Bytes(reply->begin() + 2, reply->end());
}

test::Socket openDevice(const std::string& path) {
  test::Socket device = test::connectSeqpacket(path);
  EXPECT_EQ(device.receive(), (Bytes{0, 0, 0, 0})) << "open granted";
  return device;
}

// The relay is answered only after another reader of the same emulator has answered: a reader
// that waits for its card must not hold up the others, as two real readers do not.
TEST(VpcdRelay, AReaderWaitingForItsRelayedCardHoldsUpNoOtherReader) {
  FakeVpcdCard card(parseHex("9000"), true);
  test::TempDirectory dir;
  Emulator emulator = Emulator::fromJson(R"({"readers": [
    {"name": "relayed", "family": "QV7200", "transports": ["usb"], "field": [{"name": "r",
     "type": "iso14443a", "uid": "01020304", "apdu": {"relay": ")" +
                                         card.relay() + R"("}}]},
    {"name": "other", "family": "QV7200", "transports": ["usb"]}]})");
  ServeOptions options;
  options.driverDirectory = dir.path();
  emulator.start(options);
  test::Socket relayed = openDevice(emulator.devicePath("relayed", Transport::kUsb));
  test::Socket other = openDevice(emulator.devicePath("other", Transport::kUsb));
  const auto record = askOver(relayed, cmd::kSearchTypeA, {0});
  ASSERT_TRUE(record);
  ASSERT_TRUE(askOver(relayed, cmd::kActivateCard, *record));

  std::optional<Bytes> answer;
  std::thread apdu([&] { answer = askOver(relayed, cmd::kApduPiece, parseHex("0084000008")); });
  ASSERT_EQ(card.messages(3).size(), 3u) << "power on, get ATR, the APDU";
  const auto info = askOver(other, cmd::kReaderInfo, {});
  card.release();
  apdu.join();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 13u);
  EXPECT_EQ(answer, parseHex("9000"))
      << "the other reader answered while the relay waited, within its answer time";
}

TEST(VpcdRelay, ApdusReachViccAndItsAnswersComeBack) {
  qvemu::ViccCard vicc;
  if (!vicc.start()) GTEST_SKIP() << vicc.whyNot();
  auto reader = relayedCard(vicc.relay());
  EXPECT_EQ(ask(*reader, cmd::kApduPiece, parseHex("00A4000C023F00")).data, parseHex("9000"));
  const Bytes first = ask(*reader, cmd::kApduPiece, parseHex("0084000008")).data;
  const Bytes second = ask(*reader, cmd::kApduPiece, parseHex("0084000008")).data;
  // Eight challenge bytes and two status bytes. This has to be an ASSERT, since the next check
  // steps back two bytes from the end.
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(Bytes(first.end() - 2, first.end()), parseHex("9000"));
  EXPECT_NE(first, second) << "a challenge is random";
}

}  // namespace
}  // namespace qvemu
