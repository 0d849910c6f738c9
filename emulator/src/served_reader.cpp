// SPDX-License-Identifier: MIT
#include "served_reader.h"

#include <iostream>

namespace qvemu {

ServedReader::ServedReader(ReaderConfig config, Trace& trace)
    : name_(config.name), trace_(trace), reader_(std::move(config), trace) {}

ServedReader::~ServedReader() {
  unserve();
}

std::string ServedReader::devicePath(Transport transport) const {
  if (transport == Transport::kSerial) return pty_ ? pty_->devicePath() : "";
  return usb_ ? usb_->devicePath() : "";
}

std::string ServedReader::describe() const {
  std::string text = name_ + " " + familyName(reader_.family());
  if (pty_) text += " serial " + pty_->devicePath();
  if (usb_) text += " usb " + usb_->devicePath();
  return text;
}

void ServedReader::serve(const std::string& driverDirectory, unsigned baud) {
  {
    std::lock_guard lock(mutex());
    try {
      if (reader_.servesSerial()) {
        pty_ = std::make_unique<PtyTransport>(reader_, loop(), driverDirectory + "/serial", baud);
        pty_->onNewTerminal = [this](const std::string& path) {
          trace_.note(name_, "hung up; now on " + path);
          std::cerr << "qvemu: " << name_ << " hung up, now on serial: open " << path << "\n";
        };
      }
      if (reader_.servesUsb())
        usb_ = std::make_unique<DriverSocketTransport>(reader_, loop(), driverDirectory + "/usb");
    } catch (...) {
      removeTransports();
      throw;
    }
  }
  home_.start();
}

void ServedReader::unserve() {
  home_.stop();
  std::lock_guard lock(mutex());
  removeTransports();
}

void ServedReader::removeTransports() {
  pty_.reset();
  usb_.reset();
}

}  // namespace qvemu
