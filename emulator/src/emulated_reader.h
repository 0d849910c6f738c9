// One emulated reader: its firmware, its fault injector and the links that reach it.
//
// Transports hand it the bytes of one link with that link's RequestAssembler and send back the
// transmissions it returns, in order. Not thread-safe: the owner serialises all calls.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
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

  // Handles bytes that arrived on one link and returns what the reader sends back.
  std::vector<Transmission> receive(RequestAssembler& link, std::span<const std::uint8_t> bytes,
                                    std::string_view linkName);
  // The answer to a message that ended inside a frame (a USB message is one whole frame).
  std::optional<Transmission> refuseBrokenFrame(std::string_view linkName);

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
  std::optional<Transmission> answer(const FrameEvent& event, std::string_view linkName);
  std::optional<Transmission> send(const Reply& reply, std::string_view linkName);
  void raise(const Notification& notification);

  ReaderConfig config_;
  Firmware firmware_;
  FaultInjector faults_;
  Trace& trace_;
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListener_ = 1;
};

}  // namespace qvemu
