// SPDX-License-Identifier: MIT
// One emulated reader: its firmware, its fault injector and the links that reach it.
//
// Transports hand it the bytes of one link with that link's RequestAssembler and send back the
// transmissions it delivers, in order. A transmission lives in the reader's own buffer and is
// valid until the reader answers again: the caller copies its bytes out before that. Not
// thread-safe: the owner serialises all calls.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faults.h"
#include "firmware.h"
#include "frame_codec.h"
#include "scenario.h"
#include "trace.h"

namespace qvemu {

class EmulatedReader {
 public:
  using Listener = std::function<void(const Notification&)>;

  EmulatedReader(ReaderConfig config, Trace& trace);
  EmulatedReader(const EmulatedReader&) = delete;
  EmulatedReader& operator=(const EmulatedReader&) = delete;

  const std::string& name() const { return config_.name; }
  Family family() const { return firmware_.state().family; }
  bool servesSerial() const { return config_.serial; }
  bool servesUsb() const { return config_.usb; }

  // Handles bytes that arrived on one link and calls deliver(const Transmission&) with each
  // reply the reader sends back.
  template <typename Deliver>
  void receive(RequestAssembler& link, std::span<const std::uint8_t> bytes,
               std::string_view linkName, Deliver&& deliver) {
    link.feed(bytes);
    while (const auto event = link.next())
      if (const Transmission* transmission = respond(*event, linkName)) deliver(*transmission);
  }
  // The answer to a message that ended inside a frame (a USB message is one whole frame).
  const Transmission* refuseBrokenFrame(std::string_view linkName);

  // Receives every notification the reader raises; returns a handle for removeListener.
  int addListener(Listener listener);
  void removeListener(int id);
  // Raises a notification with any code, whether or not the reader scans.
  void notify(const Notification& notification);

  // Field operations of the control channel. `add` brings a known spare in; false if unknown.
  bool add(const std::string& name);
  void addObject(FieldObject object);
  bool remove(const std::string& name);

  ReaderState& state() { return firmware_.state(); }
  const ReaderState& state() const { return firmware_.state(); }
  FaultInjector& faults() { return faults_; }

 private:
  // What the reader sends back for one frame of a link, or nullptr when it stays quiet.
  const Transmission* respond(const FrameEvent& event, std::string_view linkName);
  const Transmission* send(const Reply& reply, std::string_view linkName);
  void takeCommandTime(std::uint8_t command);
  void raise(const Notification& notification);

  ReaderConfig config_;
  Firmware firmware_;
  bool fieldOnAtStart_;  // the field as the reader starts, and starts again after a hangup
  FaultInjector faults_;
  Trace& trace_;
  Transmission outgoing_;  // reused for every reply
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListener_ = 1;
};

}  // namespace qvemu
