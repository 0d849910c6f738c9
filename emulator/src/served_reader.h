// SPDX-License-Identifier: MIT
// One reader as the emulator serves it: the reader, its transports and the thread whose event
// loop runs them. Each reader has a loop and a thread of its own, so readers driven in parallel
// are answered in parallel, and a reader that waits (for a relayed card, say) holds up no other.
//
// mutex() guards the reader, its transports and its in-process link: the loop holds it while it
// runs their handlers, and every other thread (the control channel, the in-process API) takes it
// before it touches them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "driver_socket_transport.h"
#include "emulated_reader.h"
#include "frame_codec.h"
#include "loop_thread.h"
#include "pty_transport.h"
#include "qvemu/emulator.h"

namespace qvemu {

class ServedReader {
 public:
  ServedReader(ReaderConfig config, Trace& trace);
  ~ServedReader();
  ServedReader(const ServedReader&) = delete;
  ServedReader& operator=(const ServedReader&) = delete;

  const std::string& name() const { return name_; }  // fixed: no lock needed
  std::mutex& mutex() { return home_.mutex(); }
  // The rest: with mutex() held.
  EmulatedReader& reader() { return reader_; }
  const EmulatedReader& reader() const { return reader_; }
  EventLoop& loop() { return home_.loop(); }
  RequestAssembler& inProcessLink() { return inProcessLink_; }
  // The path the library opens on `transport`; empty when not served so.
  std::string devicePath(Transport transport) const;
  // "NAME FAMILY serial PATH usb PATH", as the control channel lists readers.
  std::string describe() const;

  // Registers the reader's transports below `driverDirectory` and starts its thread; throws
  // std::runtime_error, with nothing left registered. Without mutex() held.
  void serve(const std::string& driverDirectory, unsigned baud);
  // Stops the thread and removes the transports. Without mutex() held.
  void unserve();

 private:
  void removeTransports();

  const std::string name_;
  Trace& trace_;
  EmulatedReader reader_;
  LoopThread home_;
  std::unique_ptr<PtyTransport> pty_;
  std::unique_ptr<DriverSocketTransport> usb_;
  RequestAssembler inProcessLink_;
};

}  // namespace qvemu
