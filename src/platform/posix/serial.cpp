// SPDX-License-Identifier: MIT
// Serial ports: the exclusive open of a terminal below /dev, and the DCB and COMMTIMEOUTS calls
// mapped to termios and modem-control ioctls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

static_assert(sizeof(termios) <= sizeof(CommState::native));

constexpr std::uint8_t kDtrControlEnable = 1;
constexpr std::uint8_t kRtsControlEnable = 1;
constexpr std::uint8_t kRtsControlHandshake = 2;
constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;
constexpr std::uint8_t kMarkParity = 3;
constexpr std::uint8_t kSpaceParity = 4;

struct BaudRate {
  std::uint32_t rate;
  speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},
    {150, B150},       {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
};

// A name with a ".." component could leave /dev.
bool HasParentComponent(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The device that a path below /dev resolves to (links followed), as a name below /dev. A link
// that leads out of /dev resolves to no port.
Error ResolveBelowDev(const std::string& path, std::string& name) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return ErrorFromErrno(errno);
  constexpr std::string_view kDev = "/dev/";
  const std::string_view full(resolved);
  if (full.substr(0, kDev.size()) != kDev) return kErrorFileNotFound;
  name = full.substr(kDev.size());
  return 0;
}

// The exclusive hold of an open terminal: the advisory lock that other programs of this kind
// take too, and TIOCEXCL, which makes the kernel refuse further opens.
Error HoldExclusively(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? kErrorAccessDenied : ErrorFromErrno(errno);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return ErrorFromErrno(errno);
  return 0;
}

Device* SerialDevice(Device* device) {
  return device != nullptr && device->serial ? device : nullptr;
}

// Modem lines: a pseudo-terminal has none, and a port without them ignores what is asked of them.
bool LacksModemLines(int error) {
  return error == ENOTTY || error == EINVAL;
}

Error SetModemLine(int fd, int line, bool on) {
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || LacksModemLines(errno)) return 0;
  return ErrorFromErrno(errno);
}

// The bits that a Windows port in binary mode does not have: no line editing, echo, signals,
// character mapping or software flow control of the tty's line discipline.
constexpr tcflag_t kCookedInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kCookedLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

bool IsRaw(const termios& t) {
  return (t.c_iflag & kCookedInput) == 0 && (t.c_lflag & kCookedLocal) == 0 &&
         (t.c_oflag & OPOST) == 0;
}

void MakeRaw(termios& t) {
  t.c_iflag &= ~kCookedInput;
  t.c_lflag &= ~kCookedLocal;
  t.c_oflag &= ~OPOST;
  t.c_cflag |= CREAD | CLOCAL;  // receive, and ignore carrier: the reader has no modem lines
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

std::uint32_t RateOf(speed_t speed) {
  for (const BaudRate& entry : kBaudRates) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

std::uint8_t ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

std::uint8_t ParityOf(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return kNoParity;
  if ((cflag & CMSPAR) != 0) return (cflag & PARODD) != 0 ? kMarkParity : kSpaceParity;
  return (cflag & PARODD) != 0 ? kOddParity : kEvenParity;
}

Error ApplyLineSettings(const CommState& state, termios& t) {
  bool known = false;
  for (const BaudRate& entry : kBaudRates) {
    if (entry.rate == state.baudRate) {
      cfsetispeed(&t, entry.speed);
      cfsetospeed(&t, entry.speed);
      known = true;
    }
  }
  if (!known || state.byteSize < 5 || state.byteSize > 8 || state.parity > kSpaceParity ||
      state.stopBits > 2) {
    return kErrorInvalidParameter;
  }
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag = (t.c_cflag & ~CSIZE) | kSizes[state.byteSize - 5];
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  if (state.parity != kNoParity) t.c_cflag |= PARENB;
  if (state.parity == kOddParity || state.parity == kMarkParity) t.c_cflag |= PARODD;
  if (state.parity == kMarkParity || state.parity == kSpaceParity) t.c_cflag |= CMSPAR;
  // One and a half stop bits (1) exist only with 5 data bits, where CSTOPB gives them.
  if (state.stopBits == kOneStopBit) {
    t.c_cflag &= ~CSTOPB;
  } else {
    t.c_cflag |= CSTOPB;
  }
  if (state.fParity) {
    t.c_iflag |= INPCK;
  } else {
    t.c_iflag &= ~INPCK;
  }
  return 0;
}

Error ApplyFlowControl(const CommState& state, termios& t) {
  // Linux has no DSR flow control, DSR sensitivity, DTR handshake or null stripping: asking for
  // them fails, as a port refuses a setting it cannot give. fTXContinueOnXoff is Linux's only
  // behaviour (it keeps sending after its own XOFF) and is accepted either way.
  if (state.fOutxDsrFlow || state.fDsrSensitivity || state.fNull ||
      state.fDtrControl > kDtrControlEnable || state.fRtsControl > kRtsControlHandshake) {
    return kErrorInvalidParameter;
  }
  if (state.fOutxCtsFlow || state.fRtsControl == kRtsControlHandshake) {
    t.c_cflag |= CRTSCTS;
  } else {
    t.c_cflag &= ~CRTSCTS;
  }
  return 0;
}

}  // namespace

Error OpenSerialPort(const char* name, Device* device) {
  // Outside input must not reach arbitrary files: the name must be a terminal below /dev, of
  // whatever name (ttyUSB0, rfcomm0, pts/3). A malformed name is ERROR_INVALID_NAME; a name of
  // nothing that is a terminal there is ERROR_FILE_NOT_FOUND, as for a COM port that does not
  // exist. Only character devices are opened at all; isatty then tells a terminal.
  const std::string_view text(name);
  if (text.empty() || HasParentComponent(text)) return kErrorInvalidName;
  std::string resolved;
  if (Error error = ResolveBelowDev("/dev/" + std::string(text), resolved)) return error;
  if (!IsSerialPortName(resolved.c_str(), resolved.size())) return kErrorFileNotFound;
  struct stat info {};
  if (stat(("/dev/" + resolved).c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
    return kErrorFileNotFound;
  }

  const int fd = open(("/dev/" + resolved).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  Error error = isatty(fd) ? HoldExclusively(fd) : kErrorFileNotFound;
  if (error != 0) {
    close(fd);
    return error;
  }
  device->fd = fd;
  device->serial = true;
  return 0;
}

Error GetCommState(Device* device, CommState* state) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  termios t{};
  if (tcgetattr(port->fd, &t) != 0) return ErrorFromErrno(errno);
  int lines = 0;
  const bool haveLines = ioctl(port->fd, TIOCMGET, &lines) == 0;

  *state = CommState{};
  state->baudRate = RateOf(cfgetospeed(&t));
  state->byteSize = ByteSizeOf(t.c_cflag);
  state->parity = ParityOf(t.c_cflag);
  state->stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : kOneStopBit;
  state->fBinary = IsRaw(t);
  state->fParity = (t.c_iflag & INPCK) != 0;
  state->fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
  state->fDtrControl =
      haveLines && (lines & TIOCM_DTR) != 0 ? kDtrControlEnable : kDtrControlDisable;
  if ((t.c_cflag & CRTSCTS) != 0) {
    state->fRtsControl = kRtsControlHandshake;
  } else {
    state->fRtsControl =
        haveLines && (lines & TIOCM_RTS) != 0 ? kRtsControlEnable : kRtsControlDisable;
  }
  std::memcpy(state->native, &t, sizeof t);
  return 0;
}

Error SetCommState(Device* device, const CommState& state) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  termios t{};
  static constexpr unsigned char kNothing[sizeof(termios)] = {};
  // A record that never went through GetCommState carries no termios: start from the port's own.
  if (std::memcmp(state.native, kNothing, sizeof t) == 0) {
    if (tcgetattr(port->fd, &t) != 0) return ErrorFromErrno(errno);
  } else {
    std::memcpy(&t, state.native, sizeof t);
  }
  if (Error error = ApplyLineSettings(state, t)) return error;
  if (Error error = ApplyFlowControl(state, t)) return error;
  // fBinary FALSE is not a mode Windows supports; the line discipline is then left as it was.
  if (state.fBinary) MakeRaw(t);
  if (tcsetattr(port->fd, TCSANOW, &t) != 0) return ErrorFromErrno(errno);

  if (Error error = SetModemLine(port->fd, TIOCM_DTR, state.fDtrControl == kDtrControlEnable)) {
    return error;
  }
  if (state.fRtsControl == kRtsControlHandshake) return 0;  // the port drives RTS itself
  return SetModemLine(port->fd, TIOCM_RTS, state.fRtsControl == kRtsControlEnable);
}

Error GetCommTimeouts(Device* device, CommTimeouts* timeouts) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  std::lock_guard lock(port->mutex);
  *timeouts = port->timeouts;
  return 0;
}

Error SetCommTimeouts(Device* device, const CommTimeouts& timeouts) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  std::lock_guard lock(port->mutex);
  port->timeouts = timeouts;
  return 0;
}

Error ClearCommBreak(Device* device) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  if (ioctl(port->fd, TIOCCBRK) == 0 || LacksModemLines(errno)) return 0;
  return ErrorFromErrno(errno);
}

Error PurgeComm(Device* device, std::uint32_t flags) {
  Device* port = SerialDevice(device);
  if (port == nullptr) return device == nullptr ? kErrorInvalidHandle : kErrorInvalidFunction;
  // The abort flags have nothing to end: a serial operation runs to its end in its own call.
  const bool input = (flags & kPurgeRxClear) != 0;
  const bool output = (flags & kPurgeTxClear) != 0;
  if (!input && !output) return 0;
  const int queue = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
  if (tcflush(port->fd, queue) != 0) return ErrorFromErrno(errno);
  if (input) {
    std::lock_guard lock(port->mutex);
    port->inputEmpty = true;
    port->inputAt = port->inputEnd = 0;
  }
  return 0;
}

}  // namespace qv::platform
