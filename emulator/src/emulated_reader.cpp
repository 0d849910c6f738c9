// SPDX-License-Identifier: MIT
#include "emulated_reader.h"

#include <algorithm>

#include "link/commands.h"

namespace qvemu {

// Answers request frames for one emulated reader and passes its notifications to listeners.
// respond traces a request, has the firmware handle it and gives the reply to send, which encodes
// it into a member buffer, applies any armed fault and returns a pointer to that buffer, or null
// when nothing is to go out. The next reply overwrites the buffer, so callers must use the result
// first. The state's notify hook and notify() both end in raise; the hook captures this, so the
// object must stay where it was built.
EmulatedReader::EmulatedReader(ReaderConfig config, Trace& trace)
    : config_(std::move(config)),
      firmware_(config_.state),
      fieldOnAtStart_(config_.state.rfOn),
      trace_(trace) {
  config_.state = {};  // the firmware holds the live state from here on
  firmware_.state().notify = [this](const Notification& n) { raise(n); };
}

const Transmission* EmulatedReader::respond(const FrameEvent& event, std::string_view linkName) {
  trace_.request(name(), linkName, event.frame);
  if (faults_.silent()) {
    trace_.note(name(), "silent: request ignored");
    return nullptr;
  }
  switch (event.kind) {
    case FrameEvent::Kind::kSegment:
      return send(Reply{qv::command::kSendNextFrame, {}}, linkName);
    case FrameEvent::Kind::kOverflow:
      return send(refuse(status::kBadPayload), linkName);
    case FrameEvent::Kind::kRequest:
      break;
  }
  const Reply reply = firmware_.handle(*event.request);
  if (reply.silent) {
    trace_.note(name(), "no answer from the card: reply not sent");
    return nullptr;
  }
  const Transmission* transmission = send(reply, linkName);
  if (transmission) takeCommandTime(event.request->command);
  return transmission;
}

// The reader's own time for the command delays its reply, after any delay a fault added.
void EmulatedReader::takeCommandTime(std::uint8_t command) {
  const auto time = config_.timing.find(command & 0x7F);
  if (time != config_.timing.end()) outgoing_.delay += time->second;
}

const Transmission* EmulatedReader::refuseBrokenFrame(std::string_view linkName) {
  if (faults_.silent()) return nullptr;
  return send(refuse(status::kBadPayload), linkName);
}

const Transmission* EmulatedReader::send(const Reply& reply, std::string_view linkName) {
  // Read before apply, which may use up the fault, so that the trace can still name it.
  const FaultKind fault = faults_.armed();
  encodeReply(reply, outgoing_.frames);
  if (!faults_.apply(outgoing_)) {
    if (trace_.enabled()) trace_.note(name(), std::string(faultName(fault)) + ": reply not sent");
    return nullptr;
  }
  if (outgoing_.hangup) {
    // A device that drops off its host and comes back is a reader that starts afresh.
    trace_.note(name(), "hangup: link closed, reader restarted");
    state().restart(fieldOnAtStart_);
  }
  const std::string_view note = fault == FaultKind::kNone ? "" : faultName(fault);
  for (std::size_t i = 0; i < outgoing_.frames.count(); ++i)
    trace_.reply(name(), linkName, outgoing_.frames[i], note);
  return &outgoing_;
}

int EmulatedReader::addListener(Listener listener) {
  listeners_.emplace_back(nextListener_, std::move(listener));
  return nextListener_++;
}

void EmulatedReader::removeListener(int id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void EmulatedReader::notify(const Notification& notification) {
  raise(notification);
}

// Listeners are called while the list is being walked, so a listener must not add or remove one
// from its callback.
void EmulatedReader::raise(const Notification& notification) {
  trace_.notification(name(), notification.record());
  for (const auto& [id, listener] : listeners_) listener(notification);
}

// A card already present counts as success but is not announced again.
bool EmulatedReader::add(const std::string& name) {
  if (state().field.isPresent(name)) return true;
  const FieldObject* object = state().field.bringIn(name);
  if (!object) return false;
  state().announce(*object);
  return true;
}

// The name is copied because the object is moved away. Searching the present cards afterwards
// means that one placed among the spares is not announced.
void EmulatedReader::addObject(FieldObject object) {
  const std::string objectName = object.name;
  state().field.place(std::move(object));
  for (const auto& present : state().field.present())
    if (present.name == objectName) state().announce(present);
}

bool EmulatedReader::remove(const std::string& name) {
  return state().field.takeOut(name);
}

}  // namespace qvemu
