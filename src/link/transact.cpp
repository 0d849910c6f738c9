// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <mutex>

#include "link/commands.h"
#include "link/link.h"
#include "link/link_io.h"
#include "link/resync.h"
#include "qvlib.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kFramePayloadMax = 255;
constexpr std::uint32_t kFrameHeader = 2;
constexpr std::uint32_t kUsbReadSize = 64;
static_assert(kFrameBufferSize >= kFrameHeader + kFramePayloadMax);
constexpr std::uint32_t kPurgeAll = platform::kPurgeTxAbort | platform::kPurgeRxAbort |
                                    platform::kPurgeTxClear | platform::kPurgeRxClear;

// Holds the reader's link lock from a successful wait until the end of the scope. The reader's
// turn is taken first: the event alone would let a thread that loops exchanges take the link
// again before a thread that waits for it has woken.
class LinkLockHold {
 public:
  explicit LinkLockHold(Reader& reader)
      : turn_(reader.linkTurn),
        lock_(reader.linkLock),
        held_(platform::WaitForSingleObject(lock_, platform::kInfinite) == platform::kWaitObject0) {
  }
  ~LinkLockHold() {
    if (held_) platform::SetEvent(lock_);
  }
  LinkLockHold(const LinkLockHold&) = delete;
  LinkLockHold& operator=(const LinkLockHold&) = delete;
  bool held() const { return held_; }

 private:
  std::lock_guard<TurnLock> turn_;
  platform::Event* lock_;
  bool held_;
};

// One exchange: the request frames out, the reply frames in, all in the reader's frame buffer.
class Exchange {
 public:
  Exchange(Reader& reader, const ReplyStore& reply) : reader_(reader), reply_(reply) {}

  std::uint32_t Run(const LinkRequest& request) {
    std::uint32_t cursor = 0;
    // The payload array bounds what can be sent, whatever the caller put in `length`.
    std::uint32_t left = std::min(request.length, kLinkCapacity);
    for (;;) {
      endedInStep_ = false;  // until the reply to this frame has been read to its end
      if (std::uint32_t error = SendFrame(request, cursor, left)) return error;
      if (std::uint32_t error = GatherReply()) return error;
      // The reader asks for the next frame with status 127; any other status ends the request.
      if (left == 0 || reply_.status != command::kSendNextFrame) return 0;
    }
  }

  std::uint32_t stored() const { return stored_; }
  // Whether the reply was read to its last frame, whole or cut: the reader has nothing more to
  // send for this exchange.
  bool endedInStep() const { return endedInStep_; }

 private:
  std::uint32_t SendFrame(const LinkRequest& request, std::uint32_t& cursor, std::uint32_t& left) {
    std::uint8_t code = request.command;
    std::uint32_t count = left;
    if (left > kFramePayloadMax) {
      count = kFramePayloadMax;
      code |= command::kMoreFollows;
    }
    std::uint8_t* frame = reader_.frame;
    frame[0] = code;
    frame[1] = static_cast<std::uint8_t>(count);
    std::memcpy(frame + kFrameHeader, request.payload + cursor, count);
    cursor += count;
    left -= count;

    std::uint32_t written = 0;
    const std::uint32_t error = WriteFrameBuffer(reader_, count + kFrameHeader, written);
    if (reader_.trace) reader_.trace->Sent(frame, count + kFrameHeader, written, error);
    if (error != 0) return error;
    return written == count + kFrameHeader ? 0 : QV_ERROR_WRITE_FAULT;
  }

  // Reads reply frames until one without the continuation bit, or a failure. A reply that does
  // not fit the store is cut there and reported as such, never as a whole reply. The frames of a
  // cut reply are still read to its last one: the reader has sent them already, and each says
  // how long it is, so reading them off leaves the link in step, which waiting for a quiet line
  // would only reach a second later.
  std::uint32_t GatherReply() {
    // A reply that fits the store never needs more frames than this, even one byte a frame; a
    // reader that keeps announcing further frames beyond it has its reply cut there.
    const std::uint32_t maxFrames = reply_.capacity + 1;
    for (std::uint32_t frames = 1;; ++frames) {
      const std::uint32_t error = GatherFrame();
      if (error != 0) return cut_ ? QV_ERROR_MORE_DATA : error;
      if ((reply_.status & command::kMoreFollows) == 0) break;
      if (frames == maxFrames || RestOfCutReplyOverdue()) return QV_ERROR_MORE_DATA;
    }
    endedInStep_ = true;
    return cut_ ? QV_ERROR_MORE_DATA : 0;
  }

  // A cut reply is read on for no longer than the line would be drained.
  bool RestOfCutReplyOverdue() const {
    return cut_ && platform::TimeGetTime() - cutAt_ >= kResyncLimitMs;
  }

  // One reply frame, traced as a whole: its header, the data bytes it added to the response and
  // the number it dropped past the capacity.
  std::uint32_t GatherFrame() {
    const std::uint32_t frameStart = stored_;
    headerCount_ = 0;
    dropped_ = 0;
    const std::uint32_t error = reader_.isUsb ? GatherUsbFrame() : GatherSerialFrame();
    if (reader_.trace) {
      reader_.trace->Received(header_, headerCount_, reply_.data + frameStart, stored_ - frameStart,
                              dropped_, error);
    }
    return error;
  }

  // Keeps the header bytes that a frame's first read brought; false when they are not both there.
  bool TakeHeader(std::uint32_t count) {
    headerCount_ = std::min(count, kFrameHeader);
    std::memcpy(header_, reader_.frame, headerCount_);
    if (count < kFrameHeader) return false;
    reply_.status = header_[0];
    return true;
  }

  std::uint32_t GatherSerialFrame() {
    std::uint32_t count = 0;
    if (std::uint32_t error = Read(kFrameHeader, count)) return error;
    if (!TakeHeader(count)) return QV_ERROR_READ_FAULT;
    const std::uint32_t announced = header_[1];
    if (announced == 0) return 0;

    const std::uint32_t error = Read(announced, count);
    Store(reader_.frame, std::min(count, announced));  // what came is kept, even when short
    if (error != 0) return error;
    return count < announced ? QV_ERROR_READ_FAULT : 0;
  }

  std::uint32_t GatherUsbFrame() {
    std::uint32_t count = 0;
    if (std::uint32_t error = Read(kUsbReadSize, count)) return error;
    if (!TakeHeader(count)) return QV_ERROR_READ_FAULT;
    const std::uint32_t announced = header_[1];
    if (announced == 0 || count == kFrameHeader) return 0;

    // Bytes beyond the announced length are not the reader's data: they are cut off, so that a
    // misbehaving driver cannot keep the frame from completing.
    std::uint32_t received = std::min(count - kFrameHeader, announced);
    Store(reader_.frame + kFrameHeader, received);
    while (received < announced) {
      if (std::uint32_t error = Read(kUsbReadSize, count)) return error;
      if (count == 0) return QV_ERROR_READ_FAULT;
      const std::uint32_t take = std::min(count, announced - received);
      Store(reader_.frame, take);
      received += take;
    }
    return 0;
  }

  // Appends a read's data bytes to the reply. The first read that would pass the capacity cuts
  // the reply: it and every later one are dropped, so what is stored is the reply's start.
  void Store(const std::uint8_t* bytes, std::uint32_t count) {
    if (!cut_ && stored_ + count > reply_.capacity) {
      cut_ = true;
      cutAt_ = platform::TimeGetTime();
    }
    if (cut_) {
      dropped_ += count;
      return;
    }
    std::memcpy(reply_.data + stored_, bytes, count);
    stored_ += count;
  }

  std::uint32_t Read(std::uint32_t size, std::uint32_t& count) {
    return ReadFrameBuffer(reader_, size, kUsbWaitMs, count);
  }

  Reader& reader_;
  const ReplyStore& reply_;
  std::uint32_t stored_ = 0;
  bool cut_ = false;
  std::uint32_t cutAt_ = 0;    // the time of the cut
  std::uint32_t dropped_ = 0;  // data bytes of the frame being gathered dropped past the capacity
  bool endedInStep_ = false;
  std::uint8_t header_[kFrameHeader] = {};  // of the frame being gathered
  std::uint32_t headerCount_ = 0;
};

// Readies the link for a new exchange: a cancelled operation must have completed, the device is
// cleared, and after a failed or cut exchange the reader's leftovers are drained first.
std::uint32_t ReadyLink(Reader& reader) {
  if (!OutstandingIoFinished(reader)) return QV_ERROR_IO_INCOMPLETE;
  const platform::Error cleared = reader.isUsb ? platform::FlushFileBuffers(reader.device)
                                               : platform::PurgeComm(reader.device, kPurgeAll);
  if (cleared != 0) return cleared;
  if (!reader.linkOutOfStep) return 0;
  if (std::uint32_t error = DrainUntilQuiet(reader)) return error;
  reader.linkOutOfStep = false;
  return 0;
}

}  // namespace

std::uint32_t TransactInto(Reader& reader, const LinkRequest& request, const ReplyStore& reply) {
  LinkLockHold lock(reader);
  if (!lock.held()) return QV_ERROR_SHARING_VIOLATION;

  if (std::uint32_t error = ReadyLink(reader)) return error;

  Exchange exchange(reader, reply);
  const std::uint32_t result = exchange.Run(request);
  reply.length = exchange.stored();
  // Whatever of this exchange the reader still sends must not be taken for the next reply.
  if (result != 0 && !exchange.endedInStep()) reader.linkOutOfStep = true;
  return result;
}

}  // namespace qv
