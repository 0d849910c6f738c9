// One reader as pcscd sees it: one slot, holding the first card the reader finds in its field.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "atr.h"
#include "pseudo_apdu.h"
#include "qvlib.h"

namespace qvifd {

// What a channel operation reports, in the handler's own terms (mapped to IFD codes by the
// entry points).
enum class Outcome { kOk, kNoCard, kCommunication, kBufferTooSmall, kNoDevice };

class Channel {
 public:
  ~Channel() { Close(); }

  // Opens the reader at `deviceName`: a serial port as /dev/NAME or \\.\NAME, or a USB driver
  // socket's path.
  Outcome Open(const char* deviceName);
  void Close();

  // Finds the first card with a wake-up request, connects an ISO 14443-4 card, and gives the
  // card's answer to reset.
  Outcome PowerUp(Atr& atr);
  void PowerDown();
  bool Present();
  const Atr& atr() const { return atr_; }

  // One command APDU to the card, or a class-FF command answered here. `response` holds the
  // capacity on entry and the response length on return.
  Outcome Transmit(std::span<const std::uint8_t> command, std::uint8_t* response,
                   std::uint32_t* responseLength);

 private:
  using Clock = std::chrono::steady_clock;

  bool StorageCard() const { return kind_ != CardKind::kIso14443_4; }
  bool ConnectedCardPresent();
  bool StorageCardPresent();
  std::optional<CardInfo> FindCard();
  void Forget();

  // The pseudo-APDUs; each answers with a status word and puts data into `out`.
  std::uint16_t Answer(const PseudoCommand& command, std::span<std::uint8_t> out,
                       std::size_t& stored);
  std::uint16_t Answer(const GetData& command, std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const LoadKey& command);
  std::uint16_t Answer(const Authenticate& command);
  std::uint16_t Answer(const ReadBinary& command, std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const UpdateBinary& command);
  Outcome TransmitToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                         std::uint32_t* responseLength);

  std::mutex mutex_;
  QVReaderHandle reader_ = nullptr;
  QVCardHandle card_ = nullptr;  // the connected ISO 14443-4 card
  bool powered_ = false;
  CardInfo info_{};
  CardKind kind_ = CardKind::kIso14443_4;
  Atr atr_;
  std::array<std::optional<MifareKey>, kVolatileKeySlots> keys_;
  Clock::time_point lastAnswer_{};  // the storage card's last successful command
};

}  // namespace qvifd
