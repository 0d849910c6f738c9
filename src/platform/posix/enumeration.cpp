// SPDX-License-Identifier: MIT
// Enumeration: the sockets that USB drivers registered in the driver directory, and the serial
// ports of /sys/class/tty with hardware behind them plus the drivers' virtual serial ports.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/objects.h"

namespace qv::platform {

// The members of one set: device paths of the USB class, or port names of the serial class.
struct DeviceInfoSet {
  Guid cls;
  std::vector<std::string> members;
};

namespace {

constexpr char kSerialPrefix[] = "\\\\.\\";
constexpr std::string_view kNotifySuffix = ".notify";
// PORT_UNKNOWN: a legacy ttyS entry that the kernel keeps with no UART behind it.
constexpr std::string_view kUnknownPortType = "0";

bool SameGuid(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// The names in a directory, sorted so that every enumeration gives the same order.
std::vector<std::string> SortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> UsbDevicePaths() {
  const std::string usb = DriverDirectory() + "/usb";
  std::vector<std::string> paths;
  for (const std::string& name : SortedEntries(usb)) {
    const std::string path = usb + "/" + name;
    struct stat info {};
    if (EndsWith(name, kNotifySuffix) || lstat(path.c_str(), &info) != 0 ||
        !S_ISSOCK(info.st_mode)) {
      continue;
    }
    paths.push_back(path);
  }
  return paths;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A tty with hardware behind it: sysfs links it to a device (virtual consoles, pseudo-terminals
// and the like have none), and a legacy ttyS entry must have a UART.
bool HasHardware(const std::string& name) {
  const std::string entry = "/sys/class/tty/" + name;
  if (access((entry + "/device").c_str(), F_OK) != 0) return false;
  if (name.rfind("ttyS", 0) == 0 && FirstLine(entry + "/type") == kUnknownPortType) return false;
  return true;
}

// The virtual serial ports of drivers: links in serial/ to terminals below /dev, named by their
// target below /dev.
std::vector<std::string> DriverSerialPorts() {
  const std::string serial = DriverDirectory() + "/serial";
  constexpr std::string_view kDev = "/dev/";
  std::vector<std::string> names;
  for (const std::string& name : SortedEntries(serial)) {
    char target[4096];
    const ssize_t length = readlink((serial + "/" + name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view linked(target, static_cast<std::size_t>(length));
    if (linked.substr(0, kDev.size()) == kDev && linked.size() > kDev.size()) {
      names.emplace_back(linked.substr(kDev.size()));
    }
  }
  return names;
}

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  for (const std::string& name : SortedEntries("/sys/class/tty")) {
    if (HasHardware(name)) names.push_back(name);
  }
  for (std::string& name : DriverSerialPorts()) names.push_back(std::move(name));
  return names;
}

}  // namespace

DeviceInfoSet* SetupDiGetClassDevsA(const Guid& cls) {
  auto* set = new (std::nothrow) DeviceInfoSet{cls, {}};
  if (set == nullptr) return nullptr;
  try {
    // A class that no driver of this system provides gives an empty set, as on Windows.
    if (SameGuid(cls, kReaderUsbInterfaceClass)) set->members = UsbDevicePaths();
    if (SameGuid(cls, kGuidDevinterfaceComport)) set->members = SerialPortNames();
  } catch (...) {  // no exception may leave the library: the set cannot be had
    delete set;
    return nullptr;
  }
  return set;
}

void SetupDiDestroyDeviceInfoList(DeviceInfoSet* set) {
  delete set;
}

Error GetDeviceInterfacePath(DeviceInfoSet* set, const Guid& cls, std::uint32_t index, char* path,
                             std::size_t capacity) {
  if (set == nullptr) return kErrorInvalidHandle;
  if (!SameGuid(set->cls, cls) || index >= set->members.size()) return kErrorNoMoreItems;
  const std::string& member = set->members[index];
  // A serial port's interface path is the path that opens it. Put together in place: the
  // listing path allocates nothing here, so nothing can throw.
  const std::size_t prefix = SameGuid(cls, kGuidDevinterfaceComport) ? sizeof kSerialPrefix - 1 : 0;
  if (prefix + member.size() + 1 > capacity) return kErrorInsufficientBuffer;
  std::memcpy(path, kSerialPrefix, prefix);
  std::memcpy(path + prefix, member.c_str(), member.size() + 1);
  return 0;
}

Error SetupDiEnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index) {
  if (set == nullptr) return kErrorInvalidHandle;
  return index < set->members.size() ? 0 : kErrorNoMoreItems;
}

Error QueryPortName(DeviceInfoSet* set, std::uint32_t index, char* value, std::uint32_t capacity,
                    std::uint32_t* type, std::uint32_t* size) {
  if (set == nullptr) return kErrorInvalidHandle;
  if (index >= set->members.size()) return kErrorNoMoreItems;
  // Only serial ports carry a "PortName" value.
  if (!SameGuid(set->cls, kGuidDevinterfaceComport)) return kErrorFileNotFound;
  const std::string& name = set->members[index];
  const auto needed = static_cast<std::uint32_t>(name.size() + 1);
  *type = kRegSz;
  *size = needed;
  if (needed > capacity) return kErrorMoreData;
  std::memcpy(value, name.c_str(), needed);
  return 0;
}

}  // namespace qv::platform
