// SPDX-License-Identifier: MIT
// Every export against the bad arguments a careless caller passes: each must fail with its code
// (or, where the export promises it, succeed harmlessly), leave the last-error code as the
// export's rules say, and send nothing to a reader where no command is due.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "closing_fixture.h"

namespace qv::testing {
namespace {

// Two tables drive two tests: kHandleRows calls exports with good arguments on bad handles, and
// kArgumentRows calls them on a good handle with one argument wrong. The fixture opens, closes and
// connects readers and cards on fake devices, so that each row can be given a live or a dead
// handle. Before a row's call the test plants a marker in the last-error code and resets the
// variables below, which the lambdas share because they capture nothing. After it the test
// compares the result, the code and the bytes written, then clears the written bytes for the next
// row.
constexpr std::uint8_t kSearchTypeA = 16;
// Like kSearchTypeA, a key into a fake device's scriptByCommand: ConnectCard files the reply for
// listing under 16 and the reply for connecting under 20.
constexpr std::uint8_t kActivate = 20;

// What the last-error code holds before each call, so that "left unchanged" can be seen.
constexpr std::uint32_t kUntouched = 0x5EED;

// Which handle an export takes.
enum class Takes { kQV7200, kQV8800, kCard };

// One export called with good arguments apart from its handle.
struct HandleRow {
  const char* name;
  // Decides which family's or card's handles BadHandles builds for the row.
  Takes takes;
  std::function<std::uint32_t(void* handle)> call;
  // What a bad handle gets: 0 with SCARD_E_INVALID_HANDLE, unless the export promises otherwise.
  std::uint32_t result = 0;
  // The defaults let a row stop after its lambda. The QV7200_DisconnectCard row overrides both,
  // with 1 and kUntouched, because it must succeed without touching the code.
  std::uint32_t error = QV_SCARD_E_INVALID_HANDLE;
};

// One export called with a good handle of its family and one bad argument.
struct ArgumentRow {
  const char* name;
  // Picks the live handle passed to the lambda and, through PathOf, the device that gets a
  // scripted answer. Rows for opening, listing and freeing ignore the handle they are given.
  Takes takes;
  std::function<std::uint32_t(void* handle)> call;
  std::uint32_t result;     // 1, or 0 (a null handle for the opens)
  std::uint32_t error;      // the last-error code afterwards; kUntouched: not set
  // False makes the test demand that no device was written to. True only lifts that demand; it
  // does not prove that a command went out.
  bool sends;               // whether the call may reach the reader
  // Left empty, nothing is queued for the row. The serial number row supplies 16 bytes, so that
  // its null record is what makes the call fail.
  fake::Bytes answer = {};  // for one that does: the data of the reader's accepting reply
};

// The caller's variables, reset before each call.
std::uint8_t buffer[64];
// Goes in as the room in `buffer`, 64 bytes, and is passed by pointer, so an export may change it;
// hence the reset before each call.
std::uint32_t length;
std::uint8_t byteLength;   // a Mifare read's capacity
std::uint32_t blockBytes;  // an ISO 15693 write's data length
// Must not exceed the number of elements in `tags`, since an export takes it as the room there.
std::uint32_t count;       // inventory entries
ISO15693TagEntry tags[4];
std::int32_t value;
ReaderInfo info;
ReaderSerialNo serial;
// Some rows overwrite its type inside their lambda, so it is copied afresh from kTypeACard before
// each call.
CardInfo card;
CardProperties properties;
std::uint8_t slot;
const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::uint8_t cardSerial[4] = {1, 2, 3, 4};
// Also serves as the raw request of the ISO15693FreeRead and ISO15693FreeWrite rows, which pass 4
// of its 8 bytes.
const std::uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// A command of five bytes that is acceptable as a whole. The short-command rows pass the same
// array with a length of 3 or 0, so only the length is at fault.
const std::uint8_t apdu[5] = {0x00, 0xB0, 0x00, 0x00, 0x02};
// The same type and four serial bytes as the card that ConnectCard scripts on the fake reader. It
// stays constant so that `card` can be restored from it.
const CardInfo kTypeACard = {0x10, {0xA1, 0xA2, 0xA3, 0xA4}, 4};

// Keeps rows independent of each other: without it a length of 1 or a type of 0x70 left by one row
// would make a later row fail for the wrong reason. It runs before the lambda, so a row that needs
// another value assigns it inside its own lambda. The output records are left alone because no
// test looks at their contents.
void ResetCallerVariables() {
  length = sizeof buffer;
  byteLength = 16;
  blockBytes = 8;
  count = 4;
  value = 0;
  card = kTypeACard;
  slot = 1;
}

// Gives the ScanCard rows a callback that is not null, so that the handle stays the only bad
// argument.
void QVAPI IgnoreCard(void*, std::uint32_t) {}

// Turns a returned handle into the 1 or 0 that the tables compare, for readers and cards alike.
// The handle itself is dropped, which suits rows that expect null; a row that expected success
// would have no way to close what it opened.
std::uint32_t Opened(QVReaderHandle handle) {
  return handle == nullptr ? 0 : 1;
}

// Exports that take a reader handle, with arguments that would work on a good one.
const HandleRow kHandleRows[] = {
    {"QV7200_CloseReader", Takes::kQV7200, [](void* h) { return QV7200_CloseReader(h); }},
    {"QV7200_GetReaderInfo", Takes::kQV7200,
     [](void* h) { return QV7200_GetReaderInfo(h, &info); }},
    {"QV7200_EnterPowerDown", Takes::kQV7200, [](void* h) { return QV7200_EnterPowerDown(h); }},
    {"QV7200_SwitchRFField", Takes::kQV7200, [](void* h) { return QV7200_SwitchRFField(h, 1); }},
    {"QV7200_ScanCard", Takes::kQV7200,
     [](void* h) { return QV7200_ScanCard(h, 1, 2, IgnoreCard); }},
    {"QV7200_StopScanCard", Takes::kQV7200, [](void* h) { return QV7200_StopScanCard(h); }},
    {"QV7200_ListCard", Takes::kQV7200, [](void* h) { return QV7200_ListCard(h, 3, &card, 0); }},
    {"QV7200_HaltCard", Takes::kQV7200, [](void* h) { return QV7200_HaltCard(h, &card); }},
    {"QV7200_ConnectCard", Takes::kQV7200,
     [](void* h) { return Opened(QV7200_ConnectCard(h, &card, &slot)); }},
    {"QV7200_TransmitAPDU", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, apdu, sizeof apdu, buffer, &length); }},
    {"QV7200_QueryCardProperties", Takes::kCard,
     [](void* c) { return QV7200_QueryCardProperties(c, &properties); }},
    // Disconnecting always succeeds; a handle that is not a live card is ignored.
    {"QV7200_DisconnectCard", Takes::kCard, [](void* c) { return QV7200_DisconnectCard(c); }, 1,
     kUntouched},
    {"QV7200_MifareSaveKeyE2", Takes::kQV7200,
     [](void* h) { return QV7200_MifareSaveKeyE2(h, 0x60, 1, key); }},
    {"QV7200_MifareAuthKeyE2", Takes::kQV7200,
     [](void* h) { return QV7200_MifareAuthKeyE2(h, 0x60, 1, 4, cardSerial); }},
    {"QV7200_MifareAuthKey", Takes::kQV7200,
     [](void* h) { return QV7200_MifareAuthKey(h, 0x60, key, 4, cardSerial); }},
    {"QV7200_MifareRead", Takes::kQV7200,
     [](void* h) { return QV7200_MifareRead(h, 4, buffer, &byteLength); }},
    {"QV7200_MifareWrite", Takes::kQV7200,
     [](void* h) { return QV7200_MifareWrite(h, 4, buffer, 16); }},
    {"QV7200_MifareGetValue", Takes::kQV7200,
     [](void* h) { return QV7200_MifareGetValue(h, 4, &value); }},
    {"QV7200_MifareValueOper", Takes::kQV7200,
     [](void* h) { return QV7200_MifareValueOper(h, 0xC1, 4, 5, &value); }},
    {"QV7200_MifareInitValue", Takes::kQV7200,
     [](void* h) { return QV7200_MifareInitValue(h, 4, &value); }},
    {"QV7200_ListISO15693Tag", Takes::kQV7200,
     [](void* h) { return QV7200_ListISO15693Tag(h, 0, tags, &count); }},
    {"QV7200_ISO15693TagControl", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693TagControl(h, 0, uid, buffer, &length); }},
    {"QV7200_ISO15693DataControl", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693DataControl(h, 0, 2, uid, buffer, &length); }},
    {"QV7200_ISO15693Read", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Read(h, 0, 2, uid, 0, 2, buffer, &length); }},
    {"QV7200_ISO15693Write", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Write(h, 2, uid, 0, buffer, &blockBytes); }},
    {"QV7200_ISO15693FreeRead", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeRead(h, uid, 4, buffer, &length); }},
    {"QV7200_ISO15693FreeWrite", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeWrite(h, uid, 4, buffer, &length); }},
    {"QV8800_CloseReader", Takes::kQV8800, [](void* h) { return QV8800_CloseReader(h); }},
    {"QV8800_GetReaderInfo", Takes::kQV8800,
     [](void* h) { return QV8800_GetReaderInfo(h, &info); }},
    {"QV8800_GetReaderSerialNo", Takes::kQV8800,
     [](void* h) { return QV8800_GetReaderSerialNo(h, &serial); }},
    {"QV8800_EnterPowerDown", Takes::kQV8800, [](void* h) { return QV8800_EnterPowerDown(h); }},
    {"QV8800_SwitchRFField", Takes::kQV8800, [](void* h) { return QV8800_SwitchRFField(h, 1); }},
    {"QV8800_ScanCard", Takes::kQV8800,
     [](void* h) { return QV8800_ScanCard(h, 1, 2, IgnoreCard); }},
    {"QV8800_StopScanCard", Takes::kQV8800, [](void* h) { return QV8800_StopScanCard(h); }},
    {"QV8800_GetQtagFullBand", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagFullBand(h, buffer, &length); }},
    {"QV8800_GetQtagSingleBand", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagSingleBand(h, 3, buffer, &length); }},
    {"QV8800_GetScanResult", Takes::kQV8800,
     [](void* h) { return QV8800_GetScanResult(h, buffer, &length); }},
};

// SetUp adds no device under this path, so opening it must fail with 2 and write nothing.
constexpr const char* kMissingPath = "\\\\.\\COM99";
// SetUp adds this device but does not open it. The QV8800 open therefore gets as far as asking who
// it is, which is why that row has `sends` set while the row for a held device does not.
constexpr const char* kFreeQV7200Path = "\\\\.\\COM5";  // a QV7200 that no one holds
// Held by live7200_ for the whole test, so a second open of the same path must be refused with 5.
constexpr const char* kLiveQV7200Path = "\\\\.\\COM3";
constexpr const char* kLiveQV8800Path = "\\\\.\\COM4";

// Each row has one fault, and its code belongs to that export alone, so it cannot be copied from a
// similar row. A null UID in addressed mode gives QV_SCARD_E_INVALID_PARAMETER for ISO15693Read,
// but a null UID gives QV_ERROR_INVALID_PARAMETER for ISO15693TagControl, and null data for
// ISO15693Write leaves the code at kUntouched. No row may close a live handle, because the later
// rows still use it.
const ArgumentRow kArgumentRows[] = {
    // Opens: no path, an empty one, a device that is not there, one already held, a reader of
    // the other family (which answers, so its identity is asked for).
    {"QV7200_OpenReader null path", Takes::kQV7200,
     [](void*) { return Opened(QV7200_OpenReader(nullptr)); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},
    {"QV8800_OpenReader null path", Takes::kQV8800,
     [](void*) { return Opened(QV8800_OpenReader(nullptr)); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},
    {"QV7200_OpenReader empty path", Takes::kQV7200,
     [](void*) { return Opened(QV7200_OpenReader("")); }, 0, 2, false},
    {"QV7200_OpenReader missing device", Takes::kQV7200,
     [](void*) { return Opened(QV7200_OpenReader(kMissingPath)); }, 0, 2, false},
    {"QV7200_OpenReader held device", Takes::kQV7200,
     [](void*) { return Opened(QV7200_OpenReader(kLiveQV7200Path)); }, 0, 5, false},
    {"QV8800_OpenReader QV7200 device", Takes::kQV8800,
     [](void*) { return Opened(QV8800_OpenReader(kFreeQV7200Path)); }, 0, QV_ERROR_INVALID_HANDLE,
     true},

    // The list exports refuse null arguments before probing anything, and never set the code.
    {"QV7200_ListReaders null list", Takes::kQV7200,
     [](void*) { return QV7200_ListReaders(nullptr, &length); }, 0, kUntouched, false},
    {"QV7200_ListReaders null size", Takes::kQV7200,
     [](void*) { return QV7200_ListReaders(buffer, nullptr); }, 0, kUntouched, false},
    {"QV8800_ListReaders null list", Takes::kQV8800,
     [](void*) { return QV8800_ListReaders(nullptr, &length); }, 0, kUntouched, false},
    {"QV8800_ListReaders null size", Takes::kQV8800,
     [](void*) { return QV8800_ListReaders(buffer, nullptr); }, 0, kUntouched, false},
    {"QV7200_FreeMemory null", Takes::kQV7200, [](void*) { return QV7200_FreeMemory(nullptr); }, 1,
     kUntouched, false},
    {"QV8800_FreeMemory null", Takes::kQV8800, [](void*) { return QV8800_FreeMemory(nullptr); }, 1,
     kUntouched, false},

    // Null records are found out after the reader answered.
    {"QV7200_GetReaderInfo null record", Takes::kQV7200,
     [](void* h) { return QV7200_GetReaderInfo(h, nullptr); }, 0, QV_SEC_E_BUFFER_TOO_SMALL, true},
    {"QV8800_GetReaderInfo null record", Takes::kQV8800,
     [](void* h) { return QV8800_GetReaderInfo(h, nullptr); }, 0, QV_SEC_E_BUFFER_TOO_SMALL, true},
    {"QV8800_GetReaderSerialNo null record", Takes::kQV8800,
     [](void* h) { return QV8800_GetReaderSerialNo(h, nullptr); }, 0, QV_SEC_E_BUFFER_TOO_SMALL,
     true, fake::Bytes(16, 'S')},

    // The Qtag queries: no length, or a null buffer that claims room.
    {"QV8800_GetQtagFullBand null length", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagFullBand(h, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV8800_GetQtagFullBand null buffer", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagFullBand(h, nullptr, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV8800_GetQtagSingleBand null length", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagSingleBand(h, 3, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV8800_GetQtagSingleBand null buffer", Takes::kQV8800,
     [](void* h) { return QV8800_GetQtagSingleBand(h, 3, nullptr, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV8800_GetScanResult null length", Takes::kQV8800,
     [](void* h) { return QV8800_GetScanResult(h, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV8800_GetScanResult null buffer", Takes::kQV8800,
     [](void* h) { return QV8800_GetScanResult(h, nullptr, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},

    // ISO 14443: no record to fill or name the card, a card type that is not taken, slots past
    // the 15 a reader holds, and APDU buffers that are missing or too small.
    {"QV7200_ListCard null record", Takes::kQV7200,
     [](void* h) { return QV7200_ListCard(h, 3, nullptr, 0); }, 0, QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_HaltCard null record", Takes::kQV7200,
     [](void* h) { return QV7200_HaltCard(h, nullptr); }, 0, QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_HaltCard type not taken", Takes::kQV7200,
     [](void* h) {
       // Set after the reset and undone by the next one, so the following rows see type 0x10
       // again.
       card.type = 0x70;
       return QV7200_HaltCard(h, &card);
     },
     0, QV_SCARD_E_INVALID_TARGET, false},
    {"QV7200_ConnectCard null record", Takes::kQV7200,
     [](void* h) { return Opened(QV7200_ConnectCard(h, nullptr, &slot)); }, 0,
     QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_ConnectCard null slot", Takes::kQV7200,
     [](void* h) { return Opened(QV7200_ConnectCard(h, &card, nullptr)); }, 0,
     QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_ConnectCard slot 15", Takes::kQV7200,
     [](void* h) {
       // The first number out of range: with 15 slots counted from 0, the last good one is 14.
       slot = 15;
       return Opened(QV7200_ConnectCard(h, &card, &slot));
     },
     0, QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_ConnectCard slot 255", Takes::kQV7200,
     [](void* h) {
       // The largest value the type holds, to go with the boundary case of 15.
       slot = 255;
       return Opened(QV7200_ConnectCard(h, &card, &slot));
     },
     0, QV_SCARD_E_INVALID_VALUE, false},
    {"QV7200_ConnectCard type not taken", Takes::kQV7200,
     [](void* h) {
       // The slot is still 1 and the serial number still good, so the type alone must cause
       // QV_SCARD_E_INVALID_TARGET.
       card.type = 0x70;
       return Opened(QV7200_ConnectCard(h, &card, &slot));
     },
     0, QV_SCARD_E_INVALID_TARGET, false},
    {"QV7200_TransmitAPDU null command", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, nullptr, sizeof apdu, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_TransmitAPDU command of 3 bytes", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, apdu, 3, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_TransmitAPDU empty command", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, apdu, 0, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_TransmitAPDU null reply buffer", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, apdu, sizeof apdu, nullptr, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_TransmitAPDU null reply length", Takes::kCard,
     [](void* c) { return QV7200_TransmitAPDU(c, apdu, sizeof apdu, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_TransmitAPDU room for 1 byte", Takes::kCard,
     [](void* c) {
       // A card's reply to an APDU ends in two status bytes, so one byte cannot hold even the
       // shortest reply. The call must be refused before the command is sent, not after the card
       // has acted on it.
       length = 1;
       return QV7200_TransmitAPDU(c, apdu, sizeof apdu, buffer, &length);
     },
     0, QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_QueryCardProperties null record", Takes::kCard,
     [](void* c) { return QV7200_QueryCardProperties(c, nullptr); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},

    // Mifare: every pointer the command reads or writes.
    {"QV7200_MifareSaveKeyE2 null key", Takes::kQV7200,
     [](void* h) { return QV7200_MifareSaveKeyE2(h, 0x60, 1, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareAuthKeyE2 null serial", Takes::kQV7200,
     [](void* h) { return QV7200_MifareAuthKeyE2(h, 0x60, 1, 4, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareAuthKey null key", Takes::kQV7200,
     [](void* h) { return QV7200_MifareAuthKey(h, 0x60, nullptr, 4, cardSerial); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareAuthKey null serial", Takes::kQV7200,
     [](void* h) { return QV7200_MifareAuthKey(h, 0x60, key, 4, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareRead null length", Takes::kQV7200,
     [](void* h) { return QV7200_MifareRead(h, 4, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareRead null buffer", Takes::kQV7200,
     [](void* h) { return QV7200_MifareRead(h, 4, nullptr, &byteLength); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareWrite null data", Takes::kQV7200,
     [](void* h) { return QV7200_MifareWrite(h, 4, nullptr, 16); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},
    {"QV7200_MifareGetValue null value", Takes::kQV7200,
     [](void* h) { return QV7200_MifareGetValue(h, 4, nullptr); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},
    {"QV7200_MifareValueOper null value", Takes::kQV7200,
     [](void* h) { return QV7200_MifareValueOper(h, 0xC1, 4, 5, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_MifareInitValue null value", Takes::kQV7200,
     [](void* h) { return QV7200_MifareInitValue(h, 4, nullptr); }, 0, QV_ERROR_INVALID_PARAMETER,
     false},

    // ISO 15693: null pointers, a missing UID in addressed mode, lengths that are zero, not
    // whole blocks, or more than one request holds.
    {"QV7200_ListISO15693Tag null tags", Takes::kQV7200,
     [](void* h) { return QV7200_ListISO15693Tag(h, 0, nullptr, &count); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ListISO15693Tag null count", Takes::kQV7200,
     [](void* h) { return QV7200_ListISO15693Tag(h, 0, tags, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693TagControl null uid", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693TagControl(h, 0x101, nullptr, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693TagControl null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693TagControl(h, 0, uid, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693DataControl addressed, null uid", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693DataControl(h, 2, 2, nullptr, buffer, &length); }, 0,
     QV_SCARD_E_INVALID_PARAMETER, false},
    {"QV7200_ISO15693DataControl null input data", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693DataControl(h, 1, 0, nullptr, nullptr, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693DataControl null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693DataControl(h, 2, 0, nullptr, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Read addressed, null uid", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Read(h, 0, 2, nullptr, 0, 2, buffer, &length); }, 0,
     QV_SCARD_E_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Read null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Read(h, 0, 0, nullptr, 0, 2, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Write addressed, null uid", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Write(h, 2, nullptr, 0, buffer, &blockBytes); }, 0,
     QV_SCARD_E_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Write null data", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Write(h, 0, nullptr, 0, nullptr, &blockBytes); }, 0,
     kUntouched, false},
    {"QV7200_ISO15693Write no data", Takes::kQV7200,
     [](void* h) {
       // Zero passes a test for whole blocks, since it divides evenly, so it needs a row apart
       // from the one with 6 bytes. Both leave the last-error code alone.
       blockBytes = 0;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, &blockBytes);
     },
     0, kUntouched, false},
    {"QV7200_ISO15693Write part of a block", Takes::kQV7200,
     [](void* h) {
       // Not a whole number of blocks, unlike the 8 that ResetCallerVariables sets.
       blockBytes = 6;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, &blockBytes);
     },
     0, kUntouched, false},
    {"QV7200_ISO15693Write more than a request holds", Takes::kQV7200,
     [](void* h) {
       // An array of its own, because `buffer` has only 64 bytes and the claimed length should be
       // backed by real memory.
       static std::uint8_t data[256];
       // 256 bytes pass the checks for zero and for part of a block, which leaves the size of a
       // request as the reason to refuse. Unlike those two cases, this one must set the code.
       blockBytes = sizeof data;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, data, &blockBytes);
     },
     0, QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Write null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeRead more than a request holds", Takes::kQV7200,
     [](void* h) {
       // The low byte of 257 is 1, so a length cut to one byte before the check would look small
       // and be accepted. The FreeWrite row goes further and claims 0xFFFFFFFF bytes of the 8-byte
       // `uid`, so the length must be refused before the request is read.
       static const std::uint8_t request[257] = {};
       return QV7200_ISO15693FreeRead(h, request, sizeof request, buffer, &length);
     },
     0, QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeRead null request", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeRead(h, nullptr, 4, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeRead null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeRead(h, uid, 4, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeWrite more than a request holds", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeWrite(h, uid, 0xFFFFFFFF, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeWrite null request", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeWrite(h, nullptr, 4, buffer, &length); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeWrite null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693FreeWrite(h, uid, 4, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
};

// Holds a dead and a live handle for each reader family and for a card. The live ones must outlast
// every row of a table, since SetUp runs once per test and not once per row.
class BadInputTest : public ClosingReaderTest {
 protected:
  // The order matters: each stale handle has to be closed before its live counterpart is opened,
  // or the slot would not be free to be taken again and the stale case would be no harder than a
  // random number.
  void SetUp() override {
    ClosingReaderTest::SetUp();
    // A closed reader of each family, whose slot a live reader of the same family takes next.
    stale7200_ = OpenTracked("\\\\.\\COM1");
    // The second argument names the family for a QV8800; the calls without it open the readers
    // used here as QV7200.
    stale8800_ = OpenTracked("\\\\.\\COM2", "QV8800");
    Close(stale7200_);
    Close(stale8800_);
    live7200_ = OpenTracked(kLiveQV7200Path);
    live8800_ = OpenTracked(kLiveQV8800Path, "QV8800");
    fake().AddDevice(kFreeQV7200Path);
    // A disconnected card, whose slot a live card takes next.
    staleCard_ = ConnectCard();
    // Must come before the second ConnectCard, which asks for slot 1 again. The old handle is kept
    // on purpose, to be tried later as a stale one.
    QV7200_DisconnectCard(staleCard_);
    liveCard_ = ConnectCard();
    // Opening, closing and connecting may leave bytes recorded on the devices. Without this the
    // first row's check that nothing was sent could fail for the fixture's own commands.
    ClearWritten();
  }

  // Lists and connects a type A card on the live QV7200 under slot 1, with its link open.
  QVCardHandle ConnectCard() {
    // The device has to exist already, so SetUp opens live7200_ before it calls this method.
    fake::FakeDevice& device = fake().Device(kLiveQV7200Path);
    // Queues one reply for the listing: type 0x10, then the serial bytes A1 to A4. Each call of
    // this method adds its own pair of replies, and SetUp calls it twice.
    device.scriptByCommand[kSearchTypeA].push_back(
        fake::SerialReply(fake::Frame(0, {0x10, 0xA1, 0xA2, 0xA3, 0xA4})));
    // Both replies are queued before the library is called, so that each is ready when its command
    // arrives.
    device.scriptByCommand[kActivate].push_back(
        fake::SerialReply(fake::Frame(0, {0x10, 0x11, 1, 0x33, 32})));
    // Filled by QV7200_ListCard and handed on to QV7200_ConnectCard, so the card connected is the
    // one just listed.
    CardInfo listed{};
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a handle. The last-error code in the message tells why the
    // setup failed.
    EXPECT_EQ(QV7200_ListCard(live7200_, 1, &listed, 0), 1u) << QVLIB_GetLastError();
    // A local variable, since the shared `slot` is not set until ResetCallerVariables runs, which
    // is after SetUp.
    std::uint8_t cardSlot = 1;
    QVCardHandle connected = QV7200_ConnectCard(live7200_, &listed, &cardSlot);
    EXPECT_NE(connected, nullptr) << QVLIB_GetLastError();
    return connected;
  }

  // Empties only the record of what was sent; replies still queued on the devices stay there.
  static void ClearWritten() {
    for (auto& [path, device] : fake().devices) device.written.clear();
  }

  // A card counts as a QV7200 matter, since the fixture connects its cards on that reader.
  static const char* PathOf(Takes takes) {
    return takes == Takes::kQV8800 ? kLiveQV8800Path : kLiveQV7200Path;
  }
  // Returns void* so that readers and cards fit the one lambda signature of the tables.
  void* Live(Takes takes) const {
    return takes == Takes::kCard ? liveCard_ : takes == Takes::kQV7200 ? live7200_ : live8800_;
  }
  // Each of these had its slot taken over by the live handle of the same kind, so an export that
  // looked only at the slot would accept it and act on the wrong reader or card.
  void* Stale(Takes takes) const {
    return takes == Takes::kCard ? staleCard_ : takes == Takes::kQV7200 ? stale7200_ : stale8800_;
  }
  // A live reader of the other family (for a card export: of the family that has no cards).
  void* OtherFamily(Takes takes) const { return takes == Takes::kQV8800 ? live7200_ : live8800_; }
  // A live handle of the other kind: a card for a reader export, its reader for a card export.
  void* OtherKind(Takes takes) const { return takes == Takes::kCard ? live7200_ : liveCard_; }

  // Handles that must fail for an export taking `takes`, named for the trace.
  std::vector<std::pair<std::string, void*>> BadHandles(Takes takes) {
    // The near misses are computed on an integer because C++ has no arithmetic on void*. A live
    // value of 0x5000, for example, gives 0x4000 with the bit flipped and 0x5001 with one added.
    const auto live = reinterpret_cast<std::uintptr_t>(Live(takes));
    return {
        {"null", nullptr},
        {"stale", Stale(takes)},
        {"other family", OtherFamily(takes)},
        {"other kind", OtherKind(takes)},
        {"forged: a small number", reinterpret_cast<void*>(std::uintptr_t{1})},
        {"forged: the address of a caller's object", &notAReader_},
        // Near a live handle: another slot, generation or address, never a reader.
        {"forged: a live handle with a bit flipped", reinterpret_cast<void*>(live ^ 0x1000)},
        {"forged: a live handle plus one", reinterpret_cast<void*>(live + 1)},
    };
  }

  // Closed in SetUp but not set back to null, since its old value is what the stale case needs.
  QVReaderHandle stale7200_ = nullptr;
  QVReaderHandle stale8800_ = nullptr;
  QVReaderHandle live7200_ = nullptr;
  QVReaderHandle live8800_ = nullptr;
  // Disconnected in SetUp and kept for its value, like the closed readers.
  QVCardHandle staleCard_ = nullptr;
  QVCardHandle liveCard_ = nullptr;
  // Real memory of 64 zero bytes, so an export that read through the handle would find zeros
  // instead of crashing. It must be refused because the library never gave it out. It is not
  // const, so that its address converts to void*.
  std::uint64_t notAReader_[8] = {};
};

// Tries each row with all eight handles from BadHandles. A handle of the other family or kind is
// live, so only a check of what it refers to can turn it down; the remaining ones test whether it
// is live at all.
TEST_F(BadInputTest, EveryHandleExportRefusesBadHandlesAndSendsNothing) {
  for (const HandleRow& row : kHandleRows) {
    for (const auto& [what, handle] : BadHandles(row.takes)) {
      // Names the export and the kind of handle in a failure message, which the loops would
      // otherwise hide.
      SCOPED_TRACE(std::string(row.name) + ", " + what + " handle");
      // Has to be planted anew for each call, because the call before has usually left its own
      // code there. A result of kUntouched afterwards then shows that the export did not set one.
      QVLIB_SetLastError(kUntouched);
      ResetCallerVariables();
      EXPECT_EQ(row.call(handle), row.result);
      EXPECT_EQ(QVLIB_GetLastError(), row.error);
      // Looks at every device and not just the row's own, since a handle of the other family would
      // send its command to the other reader.
      EXPECT_TRUE(fake().AllWritten().empty());
      // Keeps one export that did write from making all the later ones fail too.
      ClearWritten();
    }
  }
  // Nothing of it reached the live readers, which still answer and close.
  EXPECT_EQ(QV7200_EnterPowerDown(live7200_), 1u);
  // A close that wrongly accepted a near or foreign handle might have shut a live reader without
  // failing its own row; a command that still succeeds on both readers rules that out.
  EXPECT_EQ(QV8800_EnterPowerDown(live8800_), 1u);
}

// Passes the live handle of the row's kind, so the handle cannot be the reason for a refusal and
// the code has to come from the bad argument.
TEST_F(BadInputTest, EveryExportRefusesBadArgumentsWithItsCode) {
  for (const ArgumentRow& row : kArgumentRows) {
    SCOPED_TRACE(row.name);
    if (!row.answer.empty()) {
      // Queued just before the row's own call, on the device behind the handle it will use, so
      // that the answer meets that row's command.
      fake()
          .Device(PathOf(row.takes))
          .script.push_back(fake::SerialReply(fake::Frame(0, row.answer)));
    }
    QVLIB_SetLastError(kUntouched);
    ResetCallerVariables();
    EXPECT_EQ(row.call(Live(row.takes)), row.result);
    // For a row that expects kUntouched this passes only if the export left the code alone, even
    // though it returned 0.
    EXPECT_EQ(QVLIB_GetLastError(), row.error);
    if (!row.sends) {
      EXPECT_TRUE(fake().AllWritten().empty());
    }
    // Needed after the rows that may send: their bytes would otherwise break the check for the
    // next row that must not.
    ClearWritten();
  }
  // Shows that the refused calls, including those the reader answered, left both readers open and
  // able to take a further command.
  EXPECT_EQ(QV7200_EnterPowerDown(live7200_), 1u);
  EXPECT_EQ(QV8800_EnterPowerDown(live8800_), 1u);
}

}  // namespace
}  // namespace qv::testing
