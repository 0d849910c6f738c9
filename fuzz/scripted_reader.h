// SPDX-License-Identifier: MIT
// What every library fuzzer shares: a reader opened on the fake platform, over the transport the
// input picks, whose answers to the next frames written are the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "fake/fake_platform.h"
#include "frame/library_entry.h"
#include "qvlib.h"

namespace qv::fuzz {

inline constexpr const char* kSerialPath = "\\\\.\\COM5";
inline constexpr const char* kUsbPath = "\\\\?\\usb#fuzz";

// Takes bytes off the front of the input; past its end every byte reads as 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : at_(data), left_(size) {}
  std::uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *at_++;
  }
  void Skip(std::size_t count) {
    count = std::min(count, left_);
    at_ += count;
    left_ -= count;
  }
  const std::uint8_t* rest() const { return at_; }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t* at_;
  std::size_t left_;
};

// The reader's answer made of `bytes`: on a COM port one stream; on USB messages, each of 1 to
// 64 bytes as its leading count byte says (the count byte itself is not sent).
inline fake::Reply ReplyOf(bool usb, const std::uint8_t* bytes, std::size_t size) {
  fake::Reply reply;
  if (!usb) {
    if (size > 0) reply.chunks.emplace_back(bytes, bytes + size);
    return reply;
  }
  while (size > 1) {
    const std::size_t chunk = std::min<std::size_t>(size - 1, 1 + (bytes[0] % 64));
    reply.chunks.emplace_back(bytes + 1, bytes + 1 + chunk);
    bytes += 1 + chunk;
    size -= 1 + chunk;
  }
  return reply;
}

// Opens a reader of `model` on a fresh fake platform. The next frames written get `replies`,
// one each in order; later ones get no answer at all. Null when the open failed.
inline QVReaderHandle OpenScriptedReader(const char* model, bool usb,
                                         std::deque<fake::Reply> replies) {
  fake::FakePlatform& fake = fake::FakePlatform::Get();
  fake.Reset();
  qv::OnProcessAttach();
  const char* path = usb ? kUsbPath : kSerialPath;
  fake.AddDevice(path, model);
  QVReaderHandle handle =
      std::string_view(model) == "QV8800" ? QV8800_OpenReader(path) : QV7200_OpenReader(path);
  if (handle == nullptr) return nullptr;
  fake::FakeDevice& device = fake.Device(path);
  device.script = std::move(replies);
  device.silent = true;
  return handle;
}

// The rest of `input` as replies to successive frames: each a count byte n and n bytes.
inline std::deque<fake::Reply> RepliesOf(bool usb, Input& input) {
  std::deque<fake::Reply> replies;
  while (input.left() > 0) {
    const std::size_t size = std::min<std::size_t>(input.Byte(), input.left());
    replies.push_back(ReplyOf(usb, input.rest(), size));
    input.Skip(size);
  }
  return replies;
}

// Stops the run with a crash the fuzzer reports, when a rule the library promises is broken.
inline void Require(bool promise) {
  if (!promise) std::abort();
}

// As OpenScriptedReader, with the rest of `input` as the reply to each of the next `answers`
// frames.
inline QVReaderHandle OpenAnsweringWithRest(const char* model, bool usb, const Input& input,
                                            int answers = 1) {
  const fake::Reply reply = ReplyOf(usb, input.rest(), input.left());
  return OpenScriptedReader(model, usb, std::deque<fake::Reply>(answers, reply));
}

}  // namespace qv::fuzz
