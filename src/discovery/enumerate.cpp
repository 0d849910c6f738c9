#include "discovery/enumerate.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "qvlib.h"

namespace qv {
namespace {

constexpr std::uint32_t kPortNameCapacity = 256;
constexpr char kSerialPrefix[] = "\\\\.\\";
constexpr std::size_t kSerialPrefixLength = sizeof kSerialPrefix - 1;

// Characters before the first zero byte within the first `limit` bytes.
std::size_t BoundedLength(const char* text, std::size_t limit) {
  return static_cast<std::size_t>(std::find(text, text + limit, '\0') - text);
}

void ReleaseSet(platform::DeviceInfoSet* set) {
  if (set != nullptr) platform::SetupDiDestroyDeviceInfoList(set);
}

// Lists the driver's devices in enumeration order; the first that cannot be read ends the scan.
void ScanUsbDevices(ReaderList& list) {
  const platform::Guid& cls = platform::kReaderUsbInterfaceClass;
  platform::DeviceInfoSet* set = platform::SetupDiGetClassDevsA(cls);
  char path[ReaderList::kCapacity];
  for (std::uint32_t index = 0;; ++index) {
    const platform::Error error =
        platform::GetDeviceInterfacePath(set, cls, index, path, sizeof path);
    // A path longer than the whole list could never be listed: the list ends before it.
    if (error == platform::kErrorInsufficientBuffer) list.Close();
    if (error != 0 || !list.Append(path, BoundedLength(path, sizeof path))) break;
  }
  ReleaseSet(set);
}

// Reads the port's "PortName" into `name` (kPortNameCapacity + 1 bytes) and gives its length, or
// 0 when the port is not one that may be probed.
std::size_t ReadPortName(platform::DeviceInfoSet* set, std::uint32_t index, char* name) {
  std::memset(name, 0, kPortNameCapacity + 1);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (platform::QueryPortName(set, index, name, kPortNameCapacity, &type, &size) != 0) return 0;
  if (type != platform::kRegSz) return 0;
  // A string stored without its terminator ends where its data ends, and never beyond the area
  // that was read; the extra byte after the area stays zero.
  const std::size_t length =
      BoundedLength(name, size < kPortNameCapacity ? size : kPortNameCapacity);
  name[length] = '\0';
  return platform::IsSerialPortName(name, length) ? length : 0;
}

// The family's open succeeds on `path`; the reader is closed again at once.
bool ReaderAnswers(Family family, const char* path) {
  const bool qv8800 = family == Family::kQV8800;
  QVReaderHandle reader = qv8800 ? QV8800_OpenReader(path) : QV7200_OpenReader(path);
  if (reader == nullptr) return false;
  if (qv8800) {
    QV8800_CloseReader(reader);
  } else {
    QV7200_CloseReader(reader);
  }
  return true;
}

// Lists the serial ports, in enumeration order, on which a reader of `family` answers.
void ScanSerialPorts(Family family, ReaderList& list) {
  platform::DeviceInfoSet* set = platform::SetupDiGetClassDevsA(platform::kGuidDevinterfaceComport);
  char path[kSerialPrefixLength + kPortNameCapacity + 1];
  std::memcpy(path, kSerialPrefix, kSerialPrefixLength);
  for (std::uint32_t index = 0; platform::SetupDiEnumDeviceInfo(set, index) == 0; ++index) {
    const std::size_t nameLength = ReadPortName(set, index, path + kSerialPrefixLength);
    if (nameLength == 0) continue;
    const std::size_t pathLength = kSerialPrefixLength + nameLength;
    // A port that could not be listed is not probed: the probe costs a full open and close.
    if (!list.Fits(pathLength)) break;
    if (ReaderAnswers(family, path)) list.Append(path, pathLength);
  }
  ReleaseSet(set);
}

}  // namespace

void EnumerateReaders(Family family, ReaderList& list) {
  ScanUsbDevices(list);
  ScanSerialPorts(family, list);
}

}  // namespace qv
