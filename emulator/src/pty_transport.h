// SPDX-License-Identifier: MIT
// A serial reader on a pseudo-terminal, registered as serial/NAME -> /dev/pts/N.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "emulated_reader.h"
#include "event_loop.h"
#include "outgoing_queue.h"

namespace qvemu {

class PtyTransport {
 public:
  // baud 0 sends at once; otherwise every byte takes 10 bit times on the emulated wire.
  PtyTransport(EmulatedReader& reader, EventLoop& loop, std::string serialDirectory, unsigned baud);
  ~PtyTransport();
  PtyTransport(const PtyTransport&) = delete;
  PtyTransport& operator=(const PtyTransport&) = delete;

  const std::string& terminal() const { return terminal_; }  // /dev/pts/N
  std::string devicePath() const;                            // \\.\pts/N
  // Told the new device path after a hang-up fault replaced the terminal.
  std::function<void(const std::string&)> onNewTerminal;

 private:
  void openTerminal();
  void closeTerminal();
  void onEvents(short revents);
  void readInput();
  void queue(const Transmission& transmission, EventLoop::Clock::time_point readyAt);
  void pump();
  void hangUp();
  std::chrono::nanoseconds wireTime(std::size_t bytes) const;
  std::size_t chunkSize(std::size_t unsent) const;
  std::chrono::nanoseconds measureCrossing() const;
  void scheduleFrameTimeout();

  EmulatedReader& reader_;
  EventLoop& loop_;
  std::string linkPath_;  // serial/NAME
  unsigned baud_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between clients
  std::string terminal_;
  RequestAssembler assembler_;
  OutgoingQueue pending_;  // one piece per reply
  EventLoop::Clock::time_point wireFree_{};
  std::chrono::nanoseconds crossing_{0};  // the terminal's own time for a byte to cross it
  EventLoop::TimerId pumpTimer_ = 0;
  EventLoop::TimerId frameTimer_ = 0;
};

}  // namespace qvemu
