// SPDX-License-Identifier: MIT
// The entry points that pcscd calls: IFD handler API version 3. Each reader pcscd starts is one
// Channel, addressed by the reader half of the logical unit number.
// pcsc-lite declares the handler entry points without C linkage of their own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "channel.h"
#include "qvlib.h"
#include "reader_functions.h"

namespace qvifd {
namespace {

// The library opens at most this many readers at once, so the driver serves no more.
constexpr DWORD kMaxReaders = 10;

// A call holds its channel while it runs, so a close on another thread cannot free it under the
// call; the reader is closed when the last holder lets go.
struct ChannelTable {
  std::mutex mutex;
  std::array<std::shared_ptr<Channel>, kMaxReaders> channels;
};

// Never destroyed: the daemon may exit without closing its channels while its threads still poll
// presence, and a table torn down with the static objects at exit would be freed under them.
ChannelTable& Channels() {
  static ChannelTable* table = new ChannelTable;
  return *table;
}

std::size_t ReaderIndex(DWORD lun) {
  return (lun >> 16) & 0xFFFF;
}

std::shared_ptr<Channel> ChannelOf(DWORD lun) {
  const std::size_t index = ReaderIndex(lun);
  if (index >= kMaxReaders) return nullptr;
  ChannelTable& table = Channels();
  std::lock_guard lock(table.mutex);
  return table.channels[index];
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
    // An exchange with an unpowered card fails as one the card did not take. "Not present" would
    // make pcscd take the reader for empty without a removal event, while the card is still
    // there and presence says so.
    case Outcome::kUnpowered:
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
  ChannelTable& table = Channels();
  std::lock_guard lock(table.mutex);
  table.channels[index] = std::move(channel);  // a channel left open under this number is closed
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

RESPONSECODE PutBytes(std::span<const std::uint8_t> bytes, DWORD capacity, PUCHAR out,
                      DWORD* length) {
  if (capacity < bytes.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::copy(bytes.begin(), bytes.end(), out);
  *length = static_cast<DWORD>(bytes.size());
  return IFD_SUCCESS;
}

// The largest command APDU the reader is given: a short APDU (header, Lc, 255 bytes, Le).
constexpr std::uint32_t kMaxInput = 261;
// The readers name no vendor; this is the family the driver serves.
constexpr char kVendorName[] = "QVLIB";

// The attributes of SCardGetAttrib that the reader can tell. A QV7200 has no serial number
// query, so SCARD_ATTR_VENDOR_IFD_SERIAL_NO is not offered.
RESPONSECODE GetAttribute(Channel& channel, DWORD tag, PDWORD length, PUCHAR value) {
  switch (tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING:
      return PutBytes(channel.atr().view(), *length, value, length);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
      return PutBytes(NumberAttribute(channel.Protocol()), *length, value, length);
    case SCARD_ATTR_MAXINPUT:
      return PutBytes(NumberAttribute(kMaxInput), *length, value, length);
    case SCARD_ATTR_VENDOR_NAME:
      return PutBytes(StringAttribute(kVendorName), *length, value, length);
    case SCARD_ATTR_VENDOR_IFD_TYPE:
    case SCARD_ATTR_VENDOR_IFD_VERSION: {
      const std::optional<ReaderInfo> identity = channel.Identity();
      if (!identity) return IFD_COMMUNICATION_ERROR;
      if (tag == SCARD_ATTR_VENDOR_IFD_TYPE)
        return PutBytes(StringAttribute(IfdType(*identity)), *length, value, length);
      return PutBytes(NumberAttribute(IfdVersion(*identity)), *length, value, length);
    }
    default:
      return IFD_ERROR_TAG;
  }
}

// The reader functions of SCardControl (reader_functions.h has their codes).
RESPONSECODE Control(Channel& channel, DWORD code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, DWORD* returned) {
  switch (code) {
    case CM_IOCTL_GET_FEATURE_REQUEST:
      return PutBytes(FeatureList(), output.size(), output.data(), returned);
    case kControlTlvProperties: {
      const std::optional<ReaderInfo> identity = channel.Identity();
      if (!identity) return IFD_COMMUNICATION_ERROR;
      return PutBytes(TlvProperties(*identity), output.size(), output.data(), returned);
    }
    case kControlReaderInfo: {
      ReaderInfo info{};
      const Outcome outcome = channel.ReadReaderInfo(info);
      if (outcome != Outcome::kOk) return ResponseOf(outcome);
      const auto* record = reinterpret_cast<const std::uint8_t*>(&info);
      return PutBytes({record, sizeof info}, output.size(), output.data(), returned);
    }
    case kControlRfField:
      if (input.size() != 1 || input[0] > 1) return IFD_COMMUNICATION_ERROR;
      return ResponseOf(channel.SwitchField(input[0] == 1));
    default:
      return IFD_ERROR_NOT_SUPPORTED;
  }
}

// Runs an entry point's body: no exception crosses into pcscd's C code (a body allocates, and
// takes locks), it fails the call instead.
template <typename Body>
RESPONSECODE Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return IFD_COMMUNICATION_ERROR;
  }
}

RESPONSECODE PowerIcc(Channel& channel, DWORD action, PUCHAR atrOut, PDWORD atrLength) {
  if (atrLength != nullptr && action != IFD_POWER_UP && action != IFD_RESET) *atrLength = 0;
  switch (action) {
    case IFD_POWER_DOWN:
      channel.PowerDown();
      return IFD_SUCCESS;
    case IFD_POWER_UP:
    case IFD_RESET: {
      if (atrOut == nullptr || atrLength == nullptr) return IFD_COMMUNICATION_ERROR;
      Atr atr;
      const Outcome outcome = channel.PowerUp(atr);
      if (outcome != Outcome::kOk) {
        *atrLength = 0;
        return outcome == Outcome::kNoCard ? IFD_ERROR_POWER_ACTION : ResponseOf(outcome);
      }
      std::memcpy(atrOut, atr.bytes.data(), atr.length);
      *atrLength = static_cast<DWORD>(atr.length);
      return IFD_SUCCESS;
    }
    default:
      return IFD_NOT_SUPPORTED;
  }
}

RESPONSECODE PresenceOf(Channel& channel) {
  switch (channel.Presence()) {
    case Outcome::kOk:
      return IFD_ICC_PRESENT;
    case Outcome::kNoCard:
      return IFD_ICC_NOT_PRESENT;
    default:
      return IFD_COMMUNICATION_ERROR;  // the reader does not answer
  }
}

}  // namespace
}  // namespace qvifd

using qvifd::ChannelOf;
using qvifd::Guarded;

extern "C" {

// The device name is the reader's device path: "\\.\NAME" for a serial port, the driver
// socket's path for a USB reader.
__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannelByName(DWORD Lun,
                                                                            LPSTR DeviceName) {
  return Guarded([&] { return qvifd::OpenChannel(Lun, DeviceName); });
}

// Channel n opens the n-th QV7200 reader that the library's listing finds.
__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  return Guarded([&]() -> RESPONSECODE {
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
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  return Guarded([&]() -> RESPONSECODE {
    const std::size_t index = qvifd::ReaderIndex(Lun);
    if (index >= qvifd::kMaxReaders) return IFD_COMMUNICATION_ERROR;
    std::shared_ptr<qvifd::Channel> channel;
    {
      qvifd::ChannelTable& table = qvifd::Channels();
      std::lock_guard lock(table.mutex);
      channel = std::move(table.channels[index]);
    }
    return IFD_SUCCESS;  // the channel closes its reader as it goes
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag,
                                                                        PDWORD Length,
                                                                        PUCHAR Value) {
  return Guarded([&]() -> RESPONSECODE {
    if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
      case TAG_IFD_SLOTS_NUMBER:
        return qvifd::PutCapability<UCHAR>(1, Length, Value);
      case TAG_IFD_SIMULTANEOUS_ACCESS:
        return qvifd::PutCapability<UCHAR>(qvifd::kMaxReaders, Length, Value);
      // Readers are independent: each channel has a lock of its own.
      case TAG_IFD_THREAD_SAFE:
        return qvifd::PutCapability<UCHAR>(1, Length, Value);
      case TAG_IFD_SLOT_THREAD_SAFE:
        return qvifd::PutCapability<UCHAR>(0, Length, Value);
      default: {
        const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
        if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
        return qvifd::GetAttribute(*channel, Tag, Length, Value);
      }
    }
  });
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
  return Guarded([&]() -> RESPONSECODE {
    const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
    if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
    if (Protocol != SCARD_PROTOCOL_T1 && Protocol != SCARD_PROTOCOL_T0)
      return IFD_PROTOCOL_NOT_SUPPORTED;
    channel->SetProtocol(Protocol);
    return IFD_SUCCESS;
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action,
                                                                 PUCHAR Atr, PDWORD AtrLength) {
  return Guarded([&]() -> RESPONSECODE {
    const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
    if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
    return qvifd::PowerIcc(*channel, Action, Atr, AtrLength);
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHTransmitToICC(
    DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
    PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  return Guarded([&]() -> RESPONSECODE {
    const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
    if (channel == nullptr || TxBuffer == nullptr || RxBuffer == nullptr || RxLength == nullptr)
      return IFD_COMMUNICATION_ERROR;
    std::uint32_t length = static_cast<std::uint32_t>(*RxLength);
    *RxLength = 0;  // also when the exchange throws
    const qvifd::Outcome outcome = channel->Transmit({TxBuffer, TxLength}, RxBuffer, &length);
    if (outcome == qvifd::Outcome::kOk) *RxLength = length;
    if (RecvPci != nullptr) RecvPci->Protocol = SendPci.Protocol;
    return qvifd::ResponseOf(outcome);
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode,
                                                                PUCHAR TxBuffer, DWORD TxLength,
                                                                PUCHAR RxBuffer, DWORD RxLength,
                                                                LPDWORD pdwBytesReturned) {
  return Guarded([&]() -> RESPONSECODE {
    if (pdwBytesReturned == nullptr) return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
    if (channel == nullptr || (TxBuffer == nullptr && TxLength != 0) ||
        (RxBuffer == nullptr && RxLength != 0))
      return IFD_COMMUNICATION_ERROR;
    return qvifd::Control(*channel, dwControlCode, {TxBuffer, TxLength}, {RxBuffer, RxLength},
                          pdwBytesReturned);
  });
}

__attribute__((visibility("default"))) RESPONSECODE IFDHICCPresence(DWORD Lun) {
  return Guarded([&]() -> RESPONSECODE {
    const std::shared_ptr<qvifd::Channel> channel = ChannelOf(Lun);
    if (channel == nullptr) return IFD_COMMUNICATION_ERROR;
    return qvifd::PresenceOf(*channel);
  });
}

}  // extern "C"
