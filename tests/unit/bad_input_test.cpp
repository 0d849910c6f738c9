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

// What the last-error code holds before each call, so that "left unchanged" can be seen.
constexpr std::uint32_t kUntouched = 0x5EED;

// Which handle an export takes.
enum class Takes { kQV7200, kQV8800 };

// One export called with good arguments apart from its handle.
struct HandleRow {
  const char* name;
  Takes takes;
  std::function<std::uint32_t(void* handle)> call;
};

// One export called with a good handle of its family and one bad argument.
struct ArgumentRow {
  const char* name;
  Takes takes;
  std::function<std::uint32_t(void* handle)> call;
  std::uint32_t result;     // 1, or 0 (a null handle for the opens)
  std::uint32_t error;      // the last-error code afterwards; kUntouched: not set
  bool sends;               // whether the call may reach the reader
  fake::Bytes answer = {};  // for one that does: the data of the reader's accepting reply
};

// The caller's variables, reset before each call.
std::uint8_t buffer[64];
std::uint32_t length;
std::uint8_t byteLength;   // a Mifare read's capacity
std::uint32_t blockBytes;  // an ISO 15693 write's data length
std::uint32_t count;       // inventory entries
ISO15693TagEntry tags[4];
std::int32_t value;
ReaderInfo info;
ReaderSerialNo serial;
const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::uint8_t cardSerial[4] = {1, 2, 3, 4};
const std::uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void ResetCallerVariables() {
  length = sizeof buffer;
  byteLength = 16;
  blockBytes = 8;
  count = 4;
  value = 0;
}

void QVAPI IgnoreCard(void*, std::uint32_t) {}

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

constexpr const char* kMissingPath = "\\\\.\\COM99";
constexpr const char* kFreeQV7200Path = "\\\\.\\COM5";  // a QV7200 that no one holds
constexpr const char* kLiveQV7200Path = "\\\\.\\COM3";
constexpr const char* kLiveQV8800Path = "\\\\.\\COM4";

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
       blockBytes = 0;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, &blockBytes);
     },
     0, kUntouched, false},
    {"QV7200_ISO15693Write part of a block", Takes::kQV7200,
     [](void* h) {
       blockBytes = 6;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, &blockBytes);
     },
     0, kUntouched, false},
    {"QV7200_ISO15693Write more than a request holds", Takes::kQV7200,
     [](void* h) {
       static std::uint8_t data[256];
       blockBytes = sizeof data;
       return QV7200_ISO15693Write(h, 0, nullptr, 0, data, &blockBytes);
     },
     0, QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693Write null length", Takes::kQV7200,
     [](void* h) { return QV7200_ISO15693Write(h, 0, nullptr, 0, buffer, nullptr); }, 0,
     QV_ERROR_INVALID_PARAMETER, false},
    {"QV7200_ISO15693FreeRead more than a request holds", Takes::kQV7200,
     [](void* h) {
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

class BadInputTest : public ClosingReaderTest {
 protected:
  void SetUp() override {
    ClosingReaderTest::SetUp();
    // A closed reader of each family, whose slot a live reader of the same family takes next.
    stale7200_ = OpenTracked("\\\\.\\COM1");
    stale8800_ = OpenTracked("\\\\.\\COM2", "QV8800");
    Close(stale7200_);
    Close(stale8800_);
    live7200_ = OpenTracked(kLiveQV7200Path);
    live8800_ = OpenTracked(kLiveQV8800Path, "QV8800");
    fake().AddDevice(kFreeQV7200Path);
    ClearWritten();
  }

  static void ClearWritten() {
    for (auto& [path, device] : fake().devices) device.written.clear();
  }

  static const char* PathOf(Takes takes) {
    return takes == Takes::kQV7200 ? kLiveQV7200Path : kLiveQV8800Path;
  }
  void* Live(Takes takes) const { return takes == Takes::kQV7200 ? live7200_ : live8800_; }
  void* Stale(Takes takes) const { return takes == Takes::kQV7200 ? stale7200_ : stale8800_; }
  void* OtherFamily(Takes takes) const { return takes == Takes::kQV7200 ? live8800_ : live7200_; }

  // Handles that must fail for an export taking `takes`, named for the trace.
  std::vector<std::pair<std::string, void*>> BadHandles(Takes takes) {
    const auto live = reinterpret_cast<std::uintptr_t>(Live(takes));
    return {
        {"null", nullptr},
        {"stale", Stale(takes)},
        {"other family", OtherFamily(takes)},
        {"forged: a small number", reinterpret_cast<void*>(std::uintptr_t{1})},
        {"forged: the address of a caller's object", &notAReader_},
        // Near a live handle: another slot, generation or address, never a reader.
        {"forged: a live handle with a bit flipped", reinterpret_cast<void*>(live ^ 0x1000)},
        {"forged: a live handle plus one", reinterpret_cast<void*>(live + 1)},
    };
  }

  QVReaderHandle stale7200_ = nullptr;
  QVReaderHandle stale8800_ = nullptr;
  QVReaderHandle live7200_ = nullptr;
  QVReaderHandle live8800_ = nullptr;
  std::uint64_t notAReader_[8] = {};
};

TEST_F(BadInputTest, EveryHandleExportRefusesBadHandlesAndSendsNothing) {
  for (const HandleRow& row : kHandleRows) {
    for (const auto& [what, handle] : BadHandles(row.takes)) {
      SCOPED_TRACE(std::string(row.name) + ", " + what + " handle");
      QVLIB_SetLastError(kUntouched);
      ResetCallerVariables();
      EXPECT_EQ(row.call(handle), 0u);
      EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
      EXPECT_TRUE(fake().AllWritten().empty());
      ClearWritten();
    }
  }
  // Nothing of it reached the live readers, which still answer and close.
  EXPECT_EQ(QV7200_EnterPowerDown(live7200_), 1u);
  EXPECT_EQ(QV8800_EnterPowerDown(live8800_), 1u);
}

TEST_F(BadInputTest, EveryExportRefusesBadArgumentsWithItsCode) {
  for (const ArgumentRow& row : kArgumentRows) {
    SCOPED_TRACE(row.name);
    if (!row.answer.empty()) {
      fake()
          .Device(PathOf(row.takes))
          .script.push_back(fake::SerialReply(fake::Frame(0, row.answer)));
    }
    QVLIB_SetLastError(kUntouched);
    ResetCallerVariables();
    EXPECT_EQ(row.call(Live(row.takes)), row.result);
    EXPECT_EQ(QVLIB_GetLastError(), row.error);
    if (!row.sends) {
      EXPECT_TRUE(fake().AllWritten().empty());
    }
    ClearWritten();
  }
  EXPECT_EQ(QV7200_EnterPowerDown(live7200_), 1u);
  EXPECT_EQ(QV8800_EnterPowerDown(live8800_), 1u);
}

}  // namespace
}  // namespace qv::testing
