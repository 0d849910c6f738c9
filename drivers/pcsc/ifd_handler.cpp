// The entry points that pcscd calls: IFD handler API version 3. Each reader pcscd starts is one
// Channel, addressed by the reader half of the logical unit number.
// pcsc-lite declares the handler entry points without C linkage of their own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "channel.h"
#include "qvlib.h"

namespace qvifd {
namespace {

// The library opens at most this many readers at once, so the driver serves no more.
constexpr DWORD kMaxReaders = 10;

// A call holds its channel while it runs, so a close on another thread cannot free it under the
// call; the reader is closed when the last holder lets go.
std::mutex channelsMutex;
std::array<std::shared_ptr<Channel>, kMaxReaders> channels;

std::size_t ReaderIndex(DWORD lun) {
  return (lun >> 16) & 0xFFFF;
}

std::shared_ptr<Channel> ChannelOf(DWORD lun) {
  const std::size_t index = ReaderIndex(lun);
  if (index >= kMaxReaders) return nullptr;
  std::lock_guard lock(channelsMutex);
  return channels[index];
}

RESPONSECODE ResponseOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return IFD_SUCCESS;
    case Outcome::kNoCard:
      return IFD_ICC_NOT_PRESENT;
    case Outcome::kBufferTooSmall:
      return IFD_ERROR_INSUFFICIENT_BUFFER;
    case Outcome::kNoDevice:
      return IFD_NO_SUCH_DEVICE;
    case Outcome::kCommunication:
      break;
  }
  return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE OpenChannel(DWORD lun, const char* devicePath) {
  const std::size_t index = ReaderIndex(lun);
  if (index >= kMaxReaders || devicePath == nullptr) return IFD_COMMUNICATION_ERROR;
  auto channel = std::make_shared<Channel>();
  const Outcome opened = channel->Open(devicePath);
  if (opened != Outcome::kOk) return ResponseOf(opened);
  std::lock_guard lock(channelsMutex);
  channels[index] = std::move(channel);  // a channel left open under this number is closed
  return IFD_SUCCESS;
}

// Writes a capability of one byte or one DWORD-sized number.
template <typename T>
RESPONSECODE PutCapability(T value, PDWORD length, PUCHAR out) {
  if (*length < sizeof value) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, &value, sizeof value);
  *length = sizeof value;
  return IFD_SUCCESS;
}

}  // namespace
}  // namespace qvifd

using qvifd::ChannelOf;

extern "C" {

// The device name is the reader's device path: "\\.\NAME" for a serial port, the driver
// socket's path for a USB reader.
__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannelByName(DWORD Lun,
                                                                            LPSTR DeviceName) {
  try {
    return qvifd::OpenChannel(Lun, DeviceName);
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

// Channel n opens the n-th QV7200 reader that the library's listing finds.
__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  try {
    char* list = nullptr;
    std::uint32_t size = 0;
    if (QV7200_ListReaders(&list, &size) == 0 || list == nullptr) return IFD_NO_SUCH_DEVICE;
    std::string path;
    DWORD index = 0;
    for (const char* entry = list; *entry != '\0'; entry += std::strlen(entry) + 1, ++index) {
      if (index == Channel) path = entry;
    }
    QV7200_FreeMemory(list);
    if (path.empty()) return IFD_NO_SUCH_DEVICE;
    return qvifd::OpenChannel(Lun, path.c_str());
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  const std::size_t index = qvifd::ReaderIndex(Lun);
  if (index >= qvifd::kMaxReaders) return IFD_COMMUNICATION_ERROR;
  std::shared_ptr<qvifd::Channel> channel;
  {
    std::lock_guard lock(qvifd::channelsMutex);
    channel = std::move(qvifd::channels[index]);
  }
  return IFD_SUCCESS;  // the channel closes its reader as it goes
}

__attribute__((visibility("default"))) RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag,
                                                                        PDWORD Length,
                                                                        PUCHAR Value) {
  if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
  const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
  switch (Tag) {
    case TAG_IFD_ATR: {
      if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
      const qvifd::Atr& atr = channel->atr();
      if (*Length < atr.length) return IFD_ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(Value, atr.bytes.data(), atr.length);
      *Length = static_cast<DWORD>(atr.length);
      return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER:
      return qvifd::PutCapability<UCHAR>(1, Length, Value);
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return qvifd::PutCapability<UCHAR>(qvifd::kMaxReaders, Length, Value);
    // Readers are independent: each channel has a lock of its own.
    case TAG_IFD_THREAD_SAFE:
      return qvifd::PutCapability<UCHAR>(1, Length, Value);
    case TAG_IFD_SLOT_THREAD_SAFE:
      return qvifd::PutCapability<UCHAR>(0, Length, Value);
    default:
      return IFD_ERROR_TAG;
  }
}

__attribute__((visibility("default"))) RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD,
                                                                        PUCHAR) {
  return IFD_NOT_SUPPORTED;
}

// The reader carries whole APDUs over the card's block protocol, so T=1 is what it offers; T=0
// is accepted as the same exchange, for applications that ask for it first.
__attribute__((visibility("default"))) RESPONSECODE IFDHSetProtocolParameters(DWORD Lun,
                                                                              DWORD Protocol, UCHAR,
                                                                              UCHAR, UCHAR, UCHAR) {
  if (ChannelOf(Lun) == nullptr) return IFD_COMMUNICATION_ERROR;
  if (Protocol != SCARD_PROTOCOL_T1 && Protocol != SCARD_PROTOCOL_T0)
    return IFD_PROTOCOL_NOT_SUPPORTED;
  return IFD_SUCCESS;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action,
                                                                 PUCHAR Atr, PDWORD AtrLength) {
  const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
  if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
  if (AtrLength != nullptr && Action != IFD_POWER_UP && Action != IFD_RESET) *AtrLength = 0;
  switch (Action) {
    case IFD_POWER_DOWN:
      channel->PowerDown();
      return IFD_SUCCESS;
    case IFD_POWER_UP:
    case IFD_RESET: {
      if (Atr == nullptr || AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
      qvifd::Atr atr;
      const qvifd::Outcome outcome = channel->PowerUp(atr);
      if (outcome != qvifd::Outcome::kOk) {
        *AtrLength = 0;
        return outcome == qvifd::Outcome::kNoCard ? IFD_ERROR_POWER_ACTION
                                                  : qvifd::ResponseOf(outcome);
      }
      std::memcpy(Atr, atr.bytes.data(), atr.length);
      *AtrLength = static_cast<DWORD>(atr.length);
      return IFD_SUCCESS;
    }
    default:
      return IFD_NOT_SUPPORTED;
  }
}

__attribute__((visibility("default"))) RESPONSECODE IFDHTransmitToICC(
    DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
    PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
  if (channel == nullptr || TxBuffer == nullptr || RxBuffer == nullptr || RxLength == nullptr)
    return IFD_COMMUNICATION_ERROR;
  std::uint32_t length = static_cast<std::uint32_t>(*RxLength);
  const qvifd::Outcome outcome = channel->Transmit({TxBuffer, TxLength}, RxBuffer, &length);
  *RxLength = outcome == qvifd::Outcome::kOk ? length : 0;
  if (RecvPci != nullptr) RecvPci->Protocol = SendPci.Protocol;
  return qvifd::ResponseOf(outcome);
}

// The reader has no control codes of its own; the feature request is answered with no features.
__attribute__((visibility("default"))) RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode,
                                                                PUCHAR, DWORD, PUCHAR, DWORD,
                                                                LPDWORD pdwBytesReturned) {
  if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
  if (ChannelOf(Lun) == nullptr) return IFD_COMMUNICATION_ERROR;
  return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHICCPresence(DWORD Lun) {
  const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
  if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
  return channel->Present() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
