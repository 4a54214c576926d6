// The stream pump: the ring's only reader. It sends every byte the capture
// thread writes, in order, straight from the ring, one send per contiguous
// stretch, until a send fails.
#include "common/console_lines.h"
#include "capture/audio_capture.h"
#include "net/server_connection.h"

namespace {

// A reader that has fallen behind the writer by more than the ring less a
// quarter of it would soon read bytes being overwritten: it skips ahead to
// live audio instead.
constexpr uint32_t kOverrunMarginDivisor = 4;

// The writer's total byte count at ring offset `position`, given a total
// loaded just before `position` was (so at most one lap behind it).
uint64_t StreamOffsetAt(uint32_t position, uint64_t earlierTotal, uint32_t ringBytes) {
  const uint32_t earlierPosition = static_cast<uint32_t>(earlierTotal % ringBytes);
  return earlierTotal + (position + ringBytes - earlierPosition) % ringBytes;
}

// The newest point at or before `writerTotal` that keeps the stream's
// alignment: a reader in the middle of a frame finishes that frame from the
// newest whole frame, so every later byte lands at its place in a frame.
uint64_t LiveEdgeFor(uint64_t readTotal, uint64_t writerTotal) {
  const uint64_t intoFrame = readTotal % kFrameBytes;
  return intoFrame == 0 ? writerTotal : writerTotal - kFrameBytes + intoFrame;
}

}  // namespace

HRESULT AudioCapture::StreamTo(const ServerConnection& connection) {
  const uint64_t startTotal = bytesWritten.load(std::memory_order_acquire);
  int32_t readPos = static_cast<int32_t>(writePos.load(std::memory_order_acquire));
  uint64_t readTotal = StreamOffsetAt(static_cast<uint32_t>(readPos), startTotal, ringBytes);
  const uint64_t overrunLimit = ringBytes - ringBytes / kOverrunMarginDivisor;

  for (;;) {
    // Loaded first: once the writer is seen gone, writePos below is final.
    const bool writerEnded = captureEnded.load(std::memory_order_acquire);
    const uint64_t writerTotal = bytesWritten.load(std::memory_order_acquire);
    if (writerTotal > readTotal && writerTotal - readTotal > overrunLimit) {
      readTotal = LiveEdgeFor(readTotal, writerTotal);
      readPos = static_cast<int32_t>(readTotal % ringBytes);
    }

    int32_t available = static_cast<int32_t>(writePos.load(std::memory_order_acquire)) - readPos;
    if (available < 0) available = static_cast<int32_t>(ringBytes) - readPos;
    if (available <= 0) {
      if (writerEnded) return captureResult.load();
      WaitForSingleObject(dataReady, INFINITE);
      continue;
    }

    const int sent = send(connection.socket, reinterpret_cast<const char*>(ring + readPos),
                          available, 0);
    if (sent == SOCKET_ERROR) {
      ConsoleLines::SendFailed(WSAGetLastError());
      return E_FAIL;
    }
    readPos += sent;
    readTotal += static_cast<uint64_t>(sent);
    if (readPos == static_cast<int32_t>(ringBytes)) readPos = 0;
  }
}
