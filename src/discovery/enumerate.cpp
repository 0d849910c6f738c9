// SPDX-License-Identifier: MIT
#include "discovery/enumerate.h"

#include <algorithm>
#include <cstring>

#include "discovery/port_probes.h"
#include "platform/platform.h"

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

// The ports of one round of probes: paths in enumeration order, probed all at once.
class ProbeRound {
 public:
  bool IsFull() const { return count_ == kPortsProbedAtOnce; }
  bool IsEmpty() const { return count_ == 0; }
  // Bytes that the round's paths take in the list if every one of them answers.
  std::size_t WorstCaseBytes() const { return bytes_; }

  void Add(const char* path, std::size_t length) {
    std::memcpy(paths_[count_], path, length + 1);
    probes_[count_] = {paths_[count_], false, 0};
    lengths_[count_++] = length;
    bytes_ += length + 1;
  }

  // Probes the round's ports and appends those that answered, in enumeration order. Returns
  // the last-error code of the last port whose probe failed, or 0 when every port answered.
  std::uint32_t Run(Family family, ReaderList& list) {
    ProbePorts(family, probes_, count_);
    std::uint32_t lastFailure = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (probes_[i].answered) {
        list.Append(paths_[i], lengths_[i]);
      } else {
        lastFailure = probes_[i].openError;
      }
    }
    count_ = 0;
    bytes_ = 0;
    return lastFailure;
  }

 private:
  char paths_[kPortsProbedAtOnce][kSerialPrefixLength + kPortNameCapacity + 1];
  std::size_t lengths_[kPortsProbedAtOnce] = {};
  PortProbe probes_[kPortsProbedAtOnce];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Lists the serial ports, in enumeration order, on which a reader of `family` answers. Ports are
// probed in rounds, all of a round at once, so that silent ports wait out their time-outs
// together. A round takes only ports that would fit in the list even if every port before them
// answered: the ports probed, the list and the last-error code left behind are those of probing
// one port after the other.
void ScanSerialPorts(Family family, ReaderList& list) {
  platform::DeviceInfoSet* set = platform::SetupDiGetClassDevsA(platform::kGuidDevinterfaceComport);
  char path[kSerialPrefixLength + kPortNameCapacity + 1];
  std::memcpy(path, kSerialPrefix, kSerialPrefixLength);
  ProbeRound round;
  std::uint32_t lastFailure = 0;
  const auto runRound = [&] {
    if (const std::uint32_t failure = round.Run(family, list); failure != 0) lastFailure = failure;
  };
  for (std::uint32_t index = 0; platform::SetupDiEnumDeviceInfo(set, index) == 0; ++index) {
    const std::size_t nameLength = ReadPortName(set, index, path + kSerialPrefixLength);
    if (nameLength == 0) continue;
    const std::size_t pathLength = kSerialPrefixLength + nameLength;
    // Whether this port fits may depend on the round's outcome: then the round runs first.
    if (!round.IsEmpty() && !list.Fits(round.WorstCaseBytes() + pathLength)) runRound();
    // A port that could not be listed is not probed: the probe costs a full open and close.
    if (!list.Fits(pathLength)) break;
    round.Add(path, pathLength);
    if (round.IsFull()) runRound();
  }
  if (!round.IsEmpty()) runRound();
  ReleaseSet(set);
  // As after probes one by one, the calling thread holds the code of the last probe that failed.
  if (lastFailure != 0) platform::SetLastError(lastFailure);
}

}  // namespace

void EnumerateReaders(Family family, ReaderList& list) {
  ScanUsbDevices(list);
  ScanSerialPorts(family, list);
}

}  // namespace qv
