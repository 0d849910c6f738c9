// SPDX-License-Identifier: MIT
#include "pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver_directory.h"

namespace qvemu {

namespace {

using Clock = EventLoop::Clock;

// A real reader drops a frame whose bytes stop coming, so a stray byte cannot stall the link.
constexpr std::chrono::milliseconds kFrameTimeout{100};
// With throttling on, bytes leave in chunks of about this much wire time.
constexpr std::chrono::microseconds kChunkTime{2000};
// A new terminal's own crossing time is the fastest of this many one-byte crossings, and never
// taken above kCrossingMost.
constexpr int kCrossingSamples = 32;
constexpr std::chrono::microseconds kCrossingMost{200};
constexpr int kCrossingWaitMs = 100;

}  // namespace

PtyTransport::PtyTransport(EmulatedReader& reader, EventLoop& loop, std::string serialDirectory,
                           unsigned baud)
    : reader_(reader), loop_(loop), linkPath_(serialDirectory + "/" + reader.name()), baud_(baud) {
  claimSerialLink(linkPath_);
  openTerminal();
}

PtyTransport::~PtyTransport() {
  closeTerminal();
  loop_.cancel(pumpTimer_);
  loop_.cancel(frameTimer_);
}

std::string PtyTransport::devicePath() const {
  return "\\\\.\\" + terminal_.substr(std::strlen("/dev/"));
}

void PtyTransport::openTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") +
                             std::strerror(errno));
  char name[64];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  terminal_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open " + terminal_);
  termios settings{};
  tcgetattr(slave_, &settings);
  cfmakeraw(&settings);
  cfsetspeed(&settings, B57600);
  tcsetattr(slave_, TCSANOW, &settings);
  crossing_ = measureCrossing();
  if (baud_ != 0) loop_.stampWakes(true);

  // Replaced in one step, so a client never finds the link missing during a hang-up.
  const std::string fresh = linkPath_ + ".new";
  unlink(fresh.c_str());
  if (symlink(terminal_.c_str(), fresh.c_str()) != 0 ||
      rename(fresh.c_str(), linkPath_.c_str()) != 0)
    throw std::runtime_error("cannot register " + linkPath_ + ": " + std::strerror(errno));
  loop_.watch(master_, POLLIN, [this](short revents) { onEvents(revents); });
}

// A pseudo-terminal hands bytes over through a kernel work queue: tens of microseconds each way
// on a busy machine, on top of the emulated wire. With throttling on, that crossing counts as
// part of the wire time, as a UART's interrupt is part of a real line's: a request is taken to
// have started crossing when the client wrote it, and a reply chunk is written that much before
// the end of its wire time, so the client sees the line's timing and not the terminal's. The
// fastest crossing measured is used, so that a byte is not there before the end of its wire time
// by more than the terminal, at some moment, crosses faster than it ever did here (a few us).
std::chrono::nanoseconds PtyTransport::measureCrossing() const {
  if (baud_ == 0) return {};
  // Back to back, as here, a byte crosses about as fast as the terminal ever lets it; with the
  // pauses of a line a crossing takes longer, by an amount that varies too much with the
  // machine's load to be taken off without making bytes early.
  std::chrono::nanoseconds fastest = kCrossingMost;
  for (int i = 0; i < kCrossingSamples; ++i) {
    const std::uint8_t probe = 0;
    const auto sent = Clock::now();
    if (write(master_, &probe, 1) != 1) return {};
    pollfd polled{slave_, POLLIN, 0};
    if (poll(&polled, 1, kCrossingWaitMs) != 1) return {};
    fastest = std::min<std::chrono::nanoseconds>(fastest, Clock::now() - sent);
    std::uint8_t taken = 0;
    if (read(slave_, &taken, 1) != 1) return {};
  }
  return fastest;
}

void PtyTransport::closeTerminal() {
  if (master_ < 0) return;
  removeOwnSerialLink(linkPath_, terminal_);
  loop_.unwatch(master_);
  close(master_);
  close(slave_);
  master_ = slave_ = -1;
  pending_.clear();
  assembler_.reset();
}

void PtyTransport::onEvents(short revents) {
  if (revents & POLLIN) readInput();
  if (revents & POLLOUT) pump();
}

void PtyTransport::readInput() {
  std::uint8_t buffer[512];
  const ssize_t count = read(master_, buffer, sizeof buffer);
  if (count <= 0) return;
  const auto bytes = std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count));
  // The reader hears the request only as fast as the wire brings it, from when the client wrote
  // it: a crossing before the loop woke for it.
  const auto heardAt = baud_ == 0 ? Clock::now() : loop_.wokeAt();
  const auto readyAt = heardAt - crossing_ + wireTime(bytes.size());
  reader_.receive(assembler_, bytes, "serial", [&](const Transmission& t) { queue(t, readyAt); });
  scheduleFrameTimeout();
  pump();
}

void PtyTransport::scheduleFrameTimeout() {
  loop_.cancel(frameTimer_);
  frameTimer_ = 0;
  if (!assembler_.midFrame()) return;
  frameTimer_ = loop_.after(kFrameTimeout, [this] {
    frameTimer_ = 0;
    assembler_.reset();
  });
}

void PtyTransport::queue(const Transmission& transmission, Clock::time_point readyAt) {
  pending_.push(readyAt + transmission.delay, transmission.hangup);
  pending_.addPiece(transmission.frames.bytes);
}

std::chrono::nanoseconds PtyTransport::wireTime(std::size_t bytes) const {
  if (baud_ == 0) return {};
  return std::chrono::nanoseconds(bytes * 10 * 1000000000ull / baud_);  // 10 bits a byte
}

// With throttling on, bytes leave in chunks of about kChunkTime of wire time, and a reply's last
// byte alone: a client that sleeps through the whole reply would wake from a long sleep, later
// the longer it slept, while on a line that hands bytes over as they come, it is woken by the
// bytes before and waits for the last one in a short sleep.
std::size_t PtyTransport::chunkSize(std::size_t unsent) const {
  if (baud_ == 0) return unsent;
  const std::size_t perChunk = std::max<std::size_t>(1, baud_ / 10 * kChunkTime.count() / 1000000);
  return unsent > 1 ? std::min(unsent - 1, perChunk) : unsent;
}

void PtyTransport::pump() {
  loop_.cancel(pumpTimer_);
  pumpTimer_ = 0;
  bool blocked = false;
  while (!pending_.empty() && !blocked) {
    const OutgoingQueue::Entry& front = pending_.front();
    const auto now = Clock::now();
    // The line carries this chunk from when it is free; its bytes are there once they have all
    // crossed it, so each chunk, the last one too, reaches the client at the end of its wire
    // time.
    const auto lineFrom = std::max(front.readyAt, wireFree_);
    if (front.hangup) {
      if (lineFrom > now) {
        pumpTimer_ = loop_.at(lineFrom, [this] { pump(); });
        break;
      }
      return hangUp();
    }
    const auto unsent = pending_.unsent();
    const std::size_t chunk = chunkSize(unsent.size());
    const auto handOver = lineFrom + wireTime(chunk) - crossing_;
    if (handOver > now) {
      pumpTimer_ = loop_.at(handOver, [this] { pump(); });
      break;
    }
    const ssize_t written = chunk == 0 ? 0 : write(master_, unsent.data(), chunk);
    if (written < 0) {
      blocked = errno == EAGAIN;
      if (!blocked) pending_.pop();
      continue;
    }
    if (baud_ != 0) wireFree_ = lineFrom + wireTime(static_cast<std::size_t>(written));
    pending_.markSent(static_cast<std::size_t>(written));
  }
  loop_.setEvents(master_, blocked ? POLLIN | POLLOUT : POLLIN);
}

// The line goes dead: the client's terminal hangs up and a new one takes its place.
void PtyTransport::hangUp() {
  const int oldMaster = master_;
  const int oldSlave = slave_;
  loop_.unwatch(oldMaster);
  pending_.clear();
  assembler_.reset();
  // The new terminal is registered before the old one goes, so the link is never stale.
  openTerminal();
  close(oldMaster);
  close(oldSlave);
  if (onNewTerminal) onNewTerminal(devicePath());
}

}  // namespace qvemu
