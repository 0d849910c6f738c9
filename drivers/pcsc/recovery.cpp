// SPDX-License-Identifier: MIT
// A reader that stops answering: given up at the first failure in transport, opened again by the
// next call that needs it.
#include <chrono>
#include <thread>

#include "channel.h"

namespace qvifd {
namespace {

// A field reset keeps the field off this long, so that every card loses its power (ISO/IEC
// 14443-3 asks for at least 5 ms).
constexpr auto kFieldResetTime = std::chrono::milliseconds(10);

}  // namespace

std::optional<ReaderInfo> ReadIdentity(QVReaderHandle reader) {
  ReaderInfo info{};
  if (QV7200_GetReaderInfo(reader, &info) == 0) return std::nullopt;
  return info;
}

// A reader lost to a failure in transport is opened again by the next call that needs it: a
// driver process restarted on the same path, or a serial line that came back, serves again
// without a pcscd restart.
QVReaderHandle Channel::Reader() {
  if (reader_ != nullptr || path_.empty()) return reader_;
  reader_ = QV7200_OpenReader(path_.c_str());
  if (reader_ == nullptr) return nullptr;
  // While the reader did not answer, a card may have been left in the middle of its activation,
  // holding a link that nobody will end and answering no search: a field reset starts every card
  // afresh.
  ResetField();
  identity_ = ReadIdentity(reader_);
  return reader_;
}

// A reader that refuses a command still answers; only a failure in transport means it is gone.
bool Channel::ReaderAnswers() {
  ReaderInfo info{};
  return QV7200_GetReaderInfo(reader_, &info) != 0 || QVLIB_GetLastError() == QV_ERROR_GEN_FAILURE;
}

// The card pcscd holds powered is given up with the reader; a card only reported present is
// looked for afresh once the reader is back; a field switched off stays off.
void Channel::LoseReader() {
  if (std::holds_alternative<slot::Powered>(slot_)) {
    Forget();
    slot_ = slot::Lost{};
  } else if (std::holds_alternative<slot::Present>(slot_)) {
    slot_ = slot::Empty{};
  }
  QV7200_CloseReader(reader_);
  reader_ = nullptr;
}

Outcome Channel::CheckReader(Outcome whenAnswering) {
  if (ReaderAnswers()) return whenAnswering;
  LoseReader();
  return Outcome::kCommunication;
}

void Channel::ResetField() {
  QV7200_SwitchRFField(reader_, 0);
  if (!FieldOn()) return;
  std::this_thread::sleep_for(kFieldResetTime);
  QV7200_SwitchRFField(reader_, 1);
}

}  // namespace qvifd
