#include <algorithm>
#include <cstring>

#include "link/commands.h"
#include "link/link.h"
#include "qvlib.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kFramePayloadMax = 255;
constexpr std::uint32_t kFrameHeader = 2;
constexpr std::uint32_t kUsbReadSize = 64;
constexpr std::uint32_t kUsbWaitMs = 2000;
// A reply of at most 256 data bytes never needs more frames than this, even one byte a frame; a
// reader that keeps announcing further frames beyond it has its reply ended there.
constexpr std::uint32_t kMaxReplyFrames = kLinkCapacity + 1;
constexpr std::uint32_t kPurgeAll = platform::kPurgeTxAbort | platform::kPurgeRxAbort |
                                    platform::kPurgeTxClear | platform::kPurgeRxClear;

// Holds the reader's link lock from a successful wait until the end of the scope.
class LinkLockHold {
 public:
  explicit LinkLockHold(platform::Event* lock)
      : lock_(lock), held_(platform::WaitForSingleObject(lock, platform::kInfinite) ==
                           platform::kWaitObject0) {}
  ~LinkLockHold() {
    if (held_) platform::SetEvent(lock_);
  }
  LinkLockHold(const LinkLockHold&) = delete;
  LinkLockHold& operator=(const LinkLockHold&) = delete;
  bool held() const { return held_; }

 private:
  platform::Event* lock_;
  bool held_;
};

// One exchange: the request frames out, the reply frames in, all in one frame buffer.
class Exchange {
 public:
  Exchange(Reader& reader, LinkResponse& response) : reader_(reader), response_(response) {}

  std::uint32_t Run(const LinkRequest& request) {
    std::uint32_t cursor = 0;
    // The payload array bounds what can be sent, whatever the caller put in `length`.
    std::uint32_t left = std::min(request.length, kLinkCapacity);
    for (;;) {
      if (std::uint32_t error = SendFrame(request, cursor, left)) return error;
      if (std::uint32_t error = GatherReply()) return error;
      // The reader asks for the next frame with status 127; any other status ends the request.
      if (left == 0 || response_.status != command::kSendNextFrame) return 0;
    }
  }

  std::uint32_t stored() const { return stored_; }

 private:
  std::uint32_t SendFrame(const LinkRequest& request, std::uint32_t& cursor, std::uint32_t& left) {
    std::uint8_t code = request.command;
    std::uint32_t count = left;
    if (left > kFramePayloadMax) {
      count = kFramePayloadMax;
      code |= command::kMoreFollows;
    }
    frame_[0] = code;
    frame_[1] = static_cast<std::uint8_t>(count);
    std::memcpy(frame_ + kFrameHeader, request.payload + cursor, count);
    cursor += count;
    left -= count;

    Prepare();
    std::uint32_t written = 0;
    const platform::Error issued =
        platform::WriteFile(reader_.device, frame_, count + kFrameHeader, &reader_.overlapped);
    if (std::uint32_t error = Complete(issued, written)) return error;
    return written == count + kFrameHeader ? 0 : QV_ERROR_WRITE_FAULT;
  }

  // Reads reply frames until one without the continuation bit, a failure, or a full response.
  std::uint32_t GatherReply() {
    for (std::uint32_t frames = 1;; ++frames) {
      capacityReached_ = false;
      const std::uint32_t error = reader_.isUsb ? GatherUsbFrame() : GatherSerialFrame();
      if (error != 0) return error;
      // A full response ends the reply on both transports; what the reader still sends of it is
      // discarded by the clearing step of the next exchange.
      if (capacityReached_ || frames == kMaxReplyFrames) return 0;
      if ((response_.status & command::kMoreFollows) == 0) return 0;
    }
  }

  std::uint32_t GatherSerialFrame() {
    std::uint32_t count = 0;
    if (std::uint32_t error = Read(kFrameHeader, count)) return error;
    if (count < kFrameHeader) return QV_ERROR_READ_FAULT;
    response_.status = frame_[0];
    const std::uint32_t announced = frame_[1];
    if (announced == 0) return 0;

    const std::uint32_t error = Read(announced, count);
    Store(frame_, std::min(count, announced));  // what came is kept, even when it came short
    if (error != 0) return error;
    return count < announced ? QV_ERROR_READ_FAULT : 0;
  }

  std::uint32_t GatherUsbFrame() {
    std::uint32_t count = 0;
    if (std::uint32_t error = Read(kUsbReadSize, count)) return error;
    if (count < kFrameHeader) return QV_ERROR_READ_FAULT;
    response_.status = frame_[0];
    const std::uint32_t announced = frame_[1];
    if (announced == 0 || count == kFrameHeader) return 0;

    // Bytes beyond the announced length are not the reader's data: they are cut off, so that a
    // misbehaving driver cannot keep the frame from completing.
    std::uint32_t received = std::min(count - kFrameHeader, announced);
    if (!Store(frame_ + kFrameHeader, received)) return 0;
    while (received < announced) {
      if (std::uint32_t error = Read(kUsbReadSize, count)) return error;
      if (count == 0) return QV_ERROR_READ_FAULT;
      const std::uint32_t take = std::min(count, announced - received);
      if (!Store(frame_, take)) return 0;
      received += take;
    }
    return 0;
  }

  // Appends data bytes to the response; a read that would pass the capacity is not stored.
  bool Store(const std::uint8_t* bytes, std::uint32_t count) {
    if (stored_ + count > kLinkCapacity) {
      capacityReached_ = true;
      return false;
    }
    std::memcpy(response_.data + stored_, bytes, count);
    stored_ += count;
    return true;
  }

  std::uint32_t Read(std::uint32_t size, std::uint32_t& count) {
    Prepare();
    const platform::Error issued =
        platform::ReadFile(reader_.device, frame_, size, &reader_.overlapped);
    return Complete(issued, count);
  }

  void Prepare() {
    platform::ResetEvent(reader_.overlapped.event);
    reader_.overlapped.offset = 0;
    reader_.overlapped.offsetHigh = 0;
  }

  // Finishes an issued write or read. On USB a wait of 2000 ms bounds it; an operation that
  // outlives the wait is cancelled and finished here, so that it never writes into the frame
  // buffer or the reader's overlapped record after the exchange has moved on.
  std::uint32_t Complete(platform::Error issued, std::uint32_t& count) {
    count = 0;
    if (issued != 0 && issued != platform::kErrorIoPending) return issued;
    if (reader_.isUsb) {
      const std::uint32_t wait = platform::WaitForSingleObject(reader_.overlapped.event, kUsbWaitMs);
      if (wait != platform::kWaitObject0) {
        CancelPending();
        return wait;
      }
    }
    return platform::GetOverlappedResult(reader_.device, &reader_.overlapped, &count, true);
  }

  void CancelPending() {
    platform::CancelIo(reader_.device);
    std::uint32_t ignored = 0;
    platform::GetOverlappedResult(reader_.device, &reader_.overlapped, &ignored, true);
  }

  Reader& reader_;
  LinkResponse& response_;
  std::uint32_t stored_ = 0;
  bool capacityReached_ = false;
  std::uint8_t frame_[kFrameHeader + kFramePayloadMax] = {};
};

}  // namespace

std::uint32_t Transact(Reader& reader, const LinkRequest& request, LinkResponse& response) {
  LinkLockHold lock(reader.linkLock);
  if (!lock.held()) return QV_ERROR_SHARING_VIOLATION;

  const platform::Error cleared = reader.isUsb ? platform::FlushFileBuffers(reader.device)
                                               : platform::PurgeComm(reader.device, kPurgeAll);
  if (cleared != 0) return cleared;

  Exchange exchange(reader, response);
  const std::uint32_t result = exchange.Run(request);
  response.length = exchange.stored();
  return result;
}

}  // namespace qv
