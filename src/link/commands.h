// SPDX-License-Identifier: MIT
// The reader's command codes (7-bit; bit 7 on the wire marks a request that continues).
#pragma once

#include <cstdint>

namespace qv::command {

inline constexpr std::uint8_t kReaderInfo = 0;
inline constexpr std::uint8_t kPowerDown = 1;
inline constexpr std::uint8_t kRfField = 2;
inline constexpr std::uint8_t kStartScan = 3;
inline constexpr std::uint8_t kStopScan = 4;
inline constexpr std::uint8_t kLoadCardState = 7;
inline constexpr std::uint8_t kReadCardState = 8;
inline constexpr std::uint8_t kSerialNumber = 12;
inline constexpr std::uint8_t kSearchTypeA = 16;
inline constexpr std::uint8_t kHaltTypeA = 17;
inline constexpr std::uint8_t kSearchTypeB = 18;
inline constexpr std::uint8_t kHaltTypeB = 19;
inline constexpr std::uint8_t kActivateCard = 20;
inline constexpr std::uint8_t kApduPiece = 21;
inline constexpr std::uint8_t kEndCardLink = 22;
inline constexpr std::uint8_t kMifareSaveKey = 23;
inline constexpr std::uint8_t kMifareAuthStoredKey = 24;
inline constexpr std::uint8_t kMifareAuthKey = 25;
inline constexpr std::uint8_t kMifareRead = 26;
inline constexpr std::uint8_t kMifareWrite = 27;
inline constexpr std::uint8_t kMifareValueOperation = 28;
inline constexpr std::uint8_t kMifareInitValue = 29;
inline constexpr std::uint8_t kIso15693Inventory = 48;
inline constexpr std::uint8_t kIso15693TagControl = 49;
inline constexpr std::uint8_t kIso15693DataControl = 50;
inline constexpr std::uint8_t kIso15693Read = 51;
inline constexpr std::uint8_t kIso15693Write = 52;
inline constexpr std::uint8_t kIso15693FreeWrite = 53;
inline constexpr std::uint8_t kIso15693FreeRead = 54;
inline constexpr std::uint8_t kQtagSingleBand = 64;
inline constexpr std::uint8_t kQtagFullBand = 65;
inline constexpr std::uint8_t kScanResult = 66;
inline constexpr std::uint8_t kSynchronise = 0x55;

inline constexpr std::uint8_t kMoreFollows = 0x80;  // request: more frames; reply: another frame
inline constexpr std::uint8_t kSendNextFrame = 127;  // reply status asking for the next frame
inline constexpr std::uint8_t kSyncPayload = 0xAA;

}  // namespace qv::command
